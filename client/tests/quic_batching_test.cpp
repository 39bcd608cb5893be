// Packets sent in trains (UDP segmentation) and read in batches, whole trains at a time (receive
// offload), must still make byte-exact streams: with the offloads on and forced off, on many
// streams at once in both directions, and across a path that loses datagrams.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>

#include "client/tests/support/quic_harness.h"

namespace quic_test {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kPerStream = 512 * 1024;
#else
constexpr size_t kPerStream = 4 * 1024 * 1024;
#endif
constexpr int kStreams = 8;

// Opens `streams` streams at once; each sends `size` bytes (its own pattern) in large writes while
// the echo host sends them back. True when every stream got back exactly what it sent.
asio::awaitable<bool> exchange_on_many_streams(quic::Connection& connection, int streams,
                                               size_t size) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::unique_ptr<Spawned<bool>>> exchanges;
  for (int i = 0; i < streams; ++i) {
    exchanges.push_back(std::make_unique<Spawned<bool>>(
        executor, [](quic::Connection connection, size_t size, int i) -> asio::awaitable<bool> {
          auto stream = co_await connection.open_stream();
          if (!stream) co_return false;
          const std::string data = pattern(size, 100 + i);
          Spawned<core::Status> writer(
              co_await asio::this_coro::executor,
              [](quic::Stream& stream, const std::string& data) -> asio::awaitable<core::Status> {
                constexpr size_t kChunk = 200 * 1024;
                for (size_t at = 0; at < data.size(); at += kChunk) {
                  auto written = co_await stream.write(bytes(std::string_view(data).substr(at, kChunk)));
                  if (!written) co_return written;
                }
                co_return co_await stream.finish();
              }(*stream, data));
          auto echoed = co_await read_to_end(*stream);
          bool written = (co_await writer.join()).ok();
          EXPECT_TRUE(echoed.ok()) << (echoed ? "" : echoed.error().report());
          co_return written && echoed.ok() && *echoed == data;
        }(connection, size, i)));
  }
  int intact = 0;
  for (auto& exchange : exchanges) intact += co_await exchange->join();
  co_return intact == streams;
}

class QuicBatching : public ::testing::TestWithParam<bool> {};

TEST_P(QuicBatching, ManyLargeStreamsBothWaysArriveExact) {
  const bool offload = GetParam();
  run(
      [offload]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto peers = co_await make_peers([](quic::ServerConfig& server, quic::ClientConfig& client) {
          // Windows wide enough that many trains are in flight at once.
          client.transport.stream_window = client.transport.connection_window = 4 * 1024 * 1024;
          server.transport.send_window = 4 * 1024 * 1024;
        });
        peers.server.set_offload(offload);
        peers.client.set_offload(offload);
        asio::co_spawn(executor, echo_server(peers.server), asio::detached);
        auto connection = co_await dial(peers.client, peers.server_address(), peers.client_config);
        EXPECT_TRUE(connection.ok()) << (connection ? "" : connection.error().report());
        if (!connection) co_return;
        EXPECT_TRUE(co_await exchange_on_many_streams(*connection, kStreams, kPerStream));
        peers.server.close(4, "server shutdown");
      },
      2);
}

INSTANTIATE_TEST_SUITE_P(OffloadOnAndOff, QuicBatching, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Offload" : "NoOffload"; });

// A UDP relay on 127.0.0.1 between one client and the host that drops every `nth` datagram in
// each direction. Its socket takes datagrams one by one, so trains sent to it arrive split and
// a lost datagram may be any packet of a train. The socket is used on its own strand only.
class LossyRelay {
public:
  LossyRelay(asio::any_io_executor executor, udp::endpoint host, int nth)
      : strand_(asio::make_strand(executor)),
        socket_(std::make_shared<udp::socket>(strand_, udp::endpoint(asio::ip::address_v4::loopback(), 0))),
        address_(socket_->local_endpoint()) {
    asio::co_spawn(strand_, forward(socket_, host, nth), asio::detached);
  }
  ~LossyRelay() { close(); }

  udp::endpoint address() const { return address_; }
  void close() {
    asio::post(strand_, [socket = socket_] {
      boost::system::error_code ignored;
      socket->close(ignored);
    });
  }

private:
  static asio::awaitable<void> forward(std::shared_ptr<udp::socket> socket, udp::endpoint host,
                                       int nth) {
    std::vector<uint8_t> buffer(64 * 1024);
    std::optional<udp::endpoint> client;
    std::array<uint64_t, 2> seen{}; // to the host, to the client
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await socket->async_receive_from(asio::buffer(buffer), from,
                                                         asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !socket->is_open()) co_return;
      if (ec) continue;
      const bool from_host = from == host;
      if (!from_host) client = from;
      if (from_host && !client) continue;
      if (++seen[from_host ? 1 : 0] % uint64_t(nth) == 0) continue;
      boost::system::error_code ignored;
      socket->send_to(asio::buffer(buffer.data(), n), from_host ? *client : host, 0, ignored);
    }
  }

  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<udp::socket> socket_;
  udp::endpoint address_;
};

TEST(QuicBatching, LossyPathStillDeliversEveryStream) {
  run(
      []() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto peers = co_await make_peers();
        asio::co_spawn(executor, echo_server(peers.server), asio::detached);
        LossyRelay relay(executor, peers.server_address(), 10);
        auto connection = co_await dial(peers.client, relay.address(), peers.client_config);
        EXPECT_TRUE(connection.ok()) << (connection ? "" : connection.error().report());
        if (connection) {
          EXPECT_TRUE(co_await exchange_on_many_streams(*connection, kStreams, 256 * 1024));
        }
        peers.server.close(4, "server shutdown");
        peers.client.close(4, "done");
        relay.close();
      },
      2);
}

} // namespace
} // namespace quic_test
