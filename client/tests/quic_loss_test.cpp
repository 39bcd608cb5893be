// A lossy path between the endpoints (datagrams dropped on the way out of both): the handshake,
// many streams and a bulk transfer still deliver everything, in order.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "client/tests/support/quic_harness.h"

namespace quic_test {
namespace {

class QuicLoss : public ::testing::TestWithParam<double> {};

TEST_P(QuicLoss, DeliversEverything) {
  run([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto peers = co_await make_peers();
    peers.server.set_packet_loss(GetParam());
    peers.client.set_packet_loss(GetParam());
    asio::co_spawn(executor, echo_server(peers.server), asio::detached);
    auto connection = co_await dial(peers.client, peers.server_address(), peers.client_config);
    EXPECT_TRUE(connection.ok()) << (connection ? "" : connection.error().report());
    if (!connection) co_return;

    // Small exchanges on many streams and one bulk transfer, all at once.
    std::vector<std::unique_ptr<Spawned<bool>>> exchanges;
    for (int i = 0; i < 33; ++i) {
      size_t size = i == 0 ? 2 * 1024 * 1024 : 100 + 37 * i;
      exchanges.push_back(std::make_unique<Spawned<bool>>(
          executor, [](quic::Connection connection, size_t size, int i) -> asio::awaitable<bool> {
            auto stream = co_await connection.open_stream();
            if (!stream) co_return false;
            const std::string data = pattern(size, i);
            Spawned<core::Status> writer(
                co_await asio::this_coro::executor,
                [](quic::Stream& stream, const std::string& data) -> asio::awaitable<core::Status> {
                  if (auto status = co_await stream.write(bytes(data)); !status) co_return status;
                  co_return co_await stream.finish();
                }(*stream, data));
            auto echoed = co_await read_to_end(*stream);
            bool written = (co_await writer.join()).ok();
            co_return written && echoed.ok() && *echoed == data;
          }(*connection, size, i)));
    }
    int delivered = 0;
    for (auto& exchange : exchanges) delivered += co_await exchange->join();
    EXPECT_EQ(delivered, 33);
    peers.server.close(4, "server shutdown");
  });
}

INSTANTIATE_TEST_SUITE_P(OnePercentAndTen, QuicLoss, ::testing::Values(0.01, 0.10));

} // namespace
} // namespace quic_test
