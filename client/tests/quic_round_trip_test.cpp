// Bytes a reader takes without ever answering are still acknowledged, so the sender's wait for
// that ends: acknowledgements do not wait on an answer that never comes.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "client/tests/support/quic_harness.h"

namespace quic_test {
namespace {

TEST(QuicRoundTrip, BytesReadWithoutAnAnswerAreAcknowledged) {
  run([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto peers = co_await make_peers();
    // The host reads everything and never writes.
    asio::co_spawn(
        executor,
        [](quic::Endpoint server) -> asio::awaitable<void> {
          auto connection = co_await accept_connection(server);
          if (!connection) co_return;
          auto stream = co_await connection->accept_stream();
          if (stream) (void)co_await read_to_end(*stream);
          (void)co_await connection->closed();
        }(peers.server),
        asio::detached);
    auto connection = co_await dial(peers.client, peers.server_address(), peers.client_config);
    EXPECT_TRUE(connection.ok()) << (connection ? "" : connection.error().report());
    if (connection) {
      auto stream = co_await connection->open_stream();
      EXPECT_TRUE(stream.ok());
      if (stream) {
        for (int i = 0; i < 3; ++i) {
          EXPECT_TRUE((co_await stream->write(bytes(pattern(64, i)))).ok());
          auto acknowledged = co_await within(30s, stream->acknowledged());
          EXPECT_TRUE(acknowledged.has_value()) << "message " << i << " was never acknowledged";
          if (!acknowledged) break;
          EXPECT_TRUE(acknowledged->ok());
        }
      }
      connection->close(0, "done");
    }
    peers.server.close(4, "server shutdown");
  });
}

} // namespace
} // namespace quic_test
