// Packets sent in trains (UDP segmentation) and read in batches, whole trains at a time (receive
// offload), must still make byte-exact streams: with the offloads on and forced off, on many
// streams at once in both directions, and across a path that loses datagrams.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <mutex>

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
// each direction (none when `nth` is 0) and notes the size of each datagram it passes on. Its
// socket takes datagrams one by one, so trains sent to it arrive split and a lost datagram may be
// any packet of a train. The socket is used on its own strand only.
class LossyRelay {
public:
  LossyRelay(asio::any_io_executor executor, udp::endpoint host, int nth)
      : strand_(asio::make_strand(executor)),
        socket_(std::make_shared<udp::socket>(strand_, udp::endpoint(asio::ip::address_v4::loopback(), 0))),
        address_(socket_->local_endpoint()) {
    asio::co_spawn(strand_, forward(socket_, host, nth, passed_), asio::detached);
  }
  ~LossyRelay() { close(); }

  udp::endpoint address() const { return address_; }
  struct Passed {
    bool to_client = false;
    size_t size = 0;
  };
  // The datagrams passed on so far, in order.
  std::vector<Passed> passed() const {
    std::lock_guard lock(passed_->mutex);
    return passed_->datagrams;
  }
  void close() {
    asio::post(strand_, [socket = socket_] {
      boost::system::error_code ignored;
      socket->close(ignored);
    });
  }

private:
  struct Log {
    std::mutex mutex;
    std::vector<Passed> datagrams;
  };
  static asio::awaitable<void> forward(std::shared_ptr<udp::socket> socket, udp::endpoint host,
                                       int nth, std::shared_ptr<Log> passed) {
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
      if (nth > 0 && ++seen[from_host ? 1 : 0] % uint64_t(nth) == 0) continue;
      {
        std::lock_guard lock(passed->mutex);
        passed->datagrams.push_back({from_host, n});
      }
      boost::system::error_code ignored;
      socket->send_to(asio::buffer(buffer.data(), n), from_host ? *client : host, 0, ignored);
    }
  }

  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<udp::socket> socket_;
  udp::endpoint address_;
  std::shared_ptr<Log> passed_ = std::make_shared<Log>();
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

// In an exchange of requests and their answers (a key and its echo), the host's first datagram
// after a request is the answer, carrying the request's acknowledgement: never an ACK sent alone
// just before it, one more send on the way of every answer.
TEST(QuicBatching, AnswerCarriesTheAcknowledgementOfItsRequest) {
  run([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // Long enough for a slow machine to answer within it, below the delayed-ACK allowance.
    auto peers = co_await make_peers([](quic::ServerConfig& server, quic::ClientConfig& client) {
      server.transport.answer_wait = 20ms;
      client.transport.answer_wait = 20ms;
    });
    asio::co_spawn(executor, echo_server(peers.server), asio::detached);
    LossyRelay relay(executor, peers.server_address(), 0);
    auto connection = co_await dial(peers.client, relay.address(), peers.client_config);
    EXPECT_TRUE(connection.ok()) << (connection ? "" : connection.error().report());
    // Requests and answers are far larger than a packet that holds only an ACK.
    constexpr size_t kRequest = 300;
    constexpr int kExchanges = 20;
    // Counted after a few exchanges: the first go out with what follows the handshake (new
    // connection ids, its confirmation).
    constexpr int kWarmUp = 3;
    size_t counted_from = 0;
    if (connection) {
      auto stream = co_await connection->open_stream();
      EXPECT_TRUE(stream.ok());
      for (int i = 0; stream && i < kWarmUp + kExchanges; ++i) {
        if (i == kWarmUp) {
          co_await sleep_for(50ms);
          counted_from = relay.passed().size();
        }
        const std::string request = pattern(kRequest, i);
        EXPECT_TRUE((co_await stream->write(bytes(request))).ok());
        std::string answer(kRequest, '\0');
        std::span<uint8_t> into(reinterpret_cast<uint8_t*>(answer.data()), answer.size());
        EXPECT_TRUE((co_await stream->read_exact(into)).ok());
        EXPECT_EQ(answer, request);
        // Long enough for the delayed ACKs to go (alone) between exchanges.
        co_await sleep_for(5ms);
      }
    }
    peers.server.close(4, "server shutdown");
    peers.client.close(4, "done");
    relay.close();
    int requests = 0, answered_first = 0;
    auto passed = relay.passed();
    for (size_t i = counted_from; i < passed.size(); ++i) {
      if (passed[i].to_client || passed[i].size < kRequest) continue;
      ++requests;
      auto next = std::find_if(passed.begin() + i + 1, passed.end(),
                               [](const auto& d) { return d.to_client; });
      answered_first += next != passed.end() && next->size > kRequest;
    }
    EXPECT_EQ(requests, kExchanges);
    EXPECT_EQ(answered_first, kExchanges);
  });
}

} // namespace
} // namespace quic_test
