// Small messages answered one at a time: the answer carries the acknowledgement of the message it
// answers, so each message costs one datagram each way; and bytes a reader takes without ever
// answering are still acknowledged, so the sender's wait for that ends.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "client/tests/support/quic_harness.h"

namespace quic_test {
namespace {

constexpr int kMessages = 200;

TEST(QuicRoundTrip, AnswersCarryTheAcknowledgements) {
  run([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto peers = co_await make_peers();
    asio::co_spawn(executor, echo_server(peers.server), asio::detached);
    Relay relay(executor, peers.server_address(), 0);
    auto connection = co_await dial(peers.client, relay.address(), peers.client_config);
    EXPECT_TRUE(connection.ok()) << (connection ? "" : connection.error().report());
    if (connection) {
      auto stream = co_await connection->open_stream();
      EXPECT_TRUE(stream.ok());
      if (stream) {
        const uint64_t to_client = relay.to_client(), to_host = relay.to_host();
        const std::string data = pattern(64 * kMessages, 7);
        int echoed = 0;
        std::vector<uint8_t> reply(64);
        for (int i = 0; i < kMessages; ++i) {
          auto message = bytes(data).subspan(size_t(i) * 64, 64);
          if (!co_await stream->write(message) || !co_await stream->read_exact(reply)) break;
          echoed += std::equal(reply.begin(), reply.end(), message.begin());
        }
        EXPECT_EQ(echoed, kMessages);
        // An acknowledgement sent on its own would make two datagrams per message; the margin
        // leaves room for the odd one a timer sends on a slow machine.
        EXPECT_LT(relay.to_client() - to_client, uint64_t(kMessages) * 3 / 2);
        EXPECT_LT(relay.to_host() - to_host, uint64_t(kMessages) * 3 / 2);
      }
    }
    peers.server.close(4, "server shutdown");
    peers.client.close(4, "done");
    relay.close();
  });
}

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
