// How QUIC connections end on 127.0.0.1: close codes and reasons reach the peer, an idle
// connection times out, keep-alive holds a quiet one open, and a peer that falls silent is dropped.
// A quiet connection sleeps until its next real deadline instead of waking all the time.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "client/tests/support/quic_harness.h"

namespace quic_test {
namespace {

struct CloseCase {
  uint64_t code;
  const char* reason;
};

class QuicCloseCode : public ::testing::TestWithParam<CloseCase> {};

TEST_P(QuicCloseCode, ReachesTheClientWithItsReason) {
  run([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto peers = co_await make_peers();
    Spawned accepted(executor, accept_connection(peers.server));
    auto client = co_await dial(peers.client, peers.server_address(), peers.client_config);
    auto host = co_await accepted.join();
    EXPECT_TRUE(client.ok() && host.ok());
    if (!client || !host) co_return;
    auto stream = co_await client->open_stream();
    EXPECT_TRUE(stream.ok());
    if (!stream) co_return;
    Spawned pending_read(executor, read_to_end(*stream));

    host->close(GetParam().code, GetParam().reason);
    auto info = co_await client->closed();
    EXPECT_EQ(info.origin, quic::CloseInfo::Origin::Peer);
    EXPECT_TRUE(info.application);
    EXPECT_EQ(info.code, GetParam().code);
    EXPECT_EQ(info.reason, GetParam().reason);

    // Waiting operations end with the same close.
    auto read = co_await pending_read.join();
    EXPECT_FALSE(read.ok());
    const auto* carried = read.ok() ? nullptr : read.error().find<quic::CloseInfo>();
    EXPECT_TRUE(carried && carried->code == GetParam().code);
    auto later = co_await client->open_stream();
    EXPECT_FALSE(later.ok());
  });
}

INSTANTIATE_TEST_SUITE_P(NativeService, QuicCloseCode,
                         ::testing::Values(CloseCase{0, "client detached"},
                                           CloseCase{1, "shared session ended"},
                                           CloseCase{2, "client slot given to a newer client"},
                                           CloseCase{4, "server shutdown"},
                                           CloseCase{5, "server upgrade"}));

asio::awaitable<void> read_until_closed(quic::Stream stream) { (void)co_await read_to_end(stream); }

// A loop that is stopped and destroyed while its endpoints still hold connections (a program or
// a test that ends without closing them, or whose closes never ran) lets go of everything they
// held: an endpoint and its connections hold each other until the loop runs a connection's last
// steps, which a destroyed loop never does.
TEST(QuicClose, ALoopEndedWithConnectionsOpenLetsGoOfThem) {
  std::weak_ptr<const void> unacknowledged;
  {
    asio::io_context context;
    bool opened = false;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          auto executor = co_await asio::this_coro::executor;
          auto peers = co_await make_peers();
          Spawned accepted(executor, accept_connection(peers.server));
          auto client = co_await dial(peers.client, peers.server_address(), peers.client_config);
          auto host = co_await accepted.join();
          EXPECT_TRUE(client.ok() && host.ok());
          if (!client || !host) co_return;
          auto stream = co_await client->open_stream();
          EXPECT_TRUE(stream.ok());
          if (!stream) co_return;
          // Kept by reference until the host acknowledges them, which it never gets to.
          const auto bytes = std::make_shared<const std::string>(64 * 1024, 'x');
          unacknowledged = bytes;
          const auto taken = co_await stream->write_now(bytes, quic_test::bytes(*bytes));
          EXPECT_TRUE(taken.ok() && *taken > 0);
          // A read that waits on the connection, as the HTTP/3 layer's do.
          asio::co_spawn(executor, read_until_closed(std::move(*stream)), asio::detached);
          opened = true;
          context.stop();
        },
        asio::detached);
    context.run_for(std::chrono::seconds(30));
    ASSERT_TRUE(opened);
    EXPECT_FALSE(unacknowledged.expired());
  }
  EXPECT_TRUE(unacknowledged.expired());
}

TEST(QuicClose, EndpointCloseReachesEveryConnection) {
  run([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto peers = co_await make_peers();
    Spawned first(executor, accept_connection(peers.server));
    auto a = co_await dial(peers.client, peers.server_address(), peers.client_config);
    auto host_a = co_await first.join();
    Spawned second(executor, accept_connection(peers.server));
    auto b = co_await dial(peers.client, peers.server_address(), peers.client_config);
    auto host_b = co_await second.join();
    EXPECT_TRUE(a.ok() && b.ok() && host_a.ok() && host_b.ok());
    if (!a || !b) co_return;

    peers.server.close(4, "server shutdown");
    for (auto* connection : {&*a, &*b}) {
      auto info = co_await connection->closed();
      EXPECT_EQ(info.origin, quic::CloseInfo::Origin::Peer);
      EXPECT_EQ(info.code, 4u);
      EXPECT_EQ(info.reason, "server shutdown");
    }
    EXPECT_TRUE(co_await peers.server.wait_idle());
    auto refused = co_await peers.server.accept();
    EXPECT_FALSE(refused.ok());
  });
}

TEST(QuicClose, ClientCloseReachesTheHost) {
  run([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto peers = co_await make_peers();
    Spawned accepted(executor, accept_connection(peers.server));
    auto client = co_await dial(peers.client, peers.server_address(), peers.client_config);
    auto host = co_await accepted.join();
    EXPECT_TRUE(client.ok() && host.ok());
    if (!client || !host) co_return;
    client->close(0, "client disconnected");
    auto info = co_await host->closed();
    EXPECT_EQ(info.origin, quic::CloseInfo::Origin::Peer);
    EXPECT_EQ(info.code, 0u);
    EXPECT_EQ(info.reason, "client disconnected");
  });
}

void short_timeouts(quic::ServerConfig& server, quic::ClientConfig& client,
                    std::chrono::milliseconds keep_alive, std::chrono::milliseconds idle) {
  server.transport.idle_timeout = client.transport.idle_timeout = idle;
  server.transport.keep_alive = 0ms;
  server.transport.loopback_keep_alive.reset();
  client.transport.keep_alive = keep_alive;
}

TEST(QuicClose, QuietConnectionTimesOutWithoutKeepAlive) {
  run([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto peers = co_await make_peers([](auto& s, auto& c) { short_timeouts(s, c, 0ms, 400ms); });
    Spawned accepted(executor, accept_connection(peers.server));
    auto client = co_await dial(peers.client, peers.server_address(), peers.client_config);
    auto host = co_await accepted.join();
    EXPECT_TRUE(client.ok() && host.ok());
    if (!client || !host) co_return;
    auto info = co_await within(60s, client->closed());
    EXPECT_TRUE(info.has_value() && info->origin == quic::CloseInfo::Origin::Idle);
    auto host_info = co_await within(60s, host->closed());
    EXPECT_TRUE(host_info.has_value() && host_info->origin == quic::CloseInfo::Origin::Idle);
  });
}

TEST(QuicClose, KeepAliveHoldsAQuietConnectionUntilThePeerFallsSilent) {
  run([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // The idle timeout is long beside the keep-alive, so that a busy machine that runs the
    // test late cannot let the connection idle out between two keep-alives.
    auto peers = co_await make_peers([](auto& s, auto& c) { short_timeouts(s, c, 100ms, 2000ms); });
    asio::co_spawn(executor, echo_server(peers.server), asio::detached);
    auto client = co_await dial(peers.client, peers.server_address(), peers.client_config);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;

    // Nothing but keep-alive for several idle timeouts: still open, and still working.
    auto early = co_await within(5000ms, client->closed());
    EXPECT_FALSE(early.has_value());
    auto stream = co_await client->open_stream();
    EXPECT_TRUE(stream.ok());
    if (!stream) co_return;
    EXPECT_TRUE(co_await stream->write(bytes("still here")));
    EXPECT_TRUE(co_await stream->finish());
    auto echoed = co_await read_to_end(*stream);
    EXPECT_TRUE(echoed.ok() && *echoed == "still here");

    // The client falls silent: the connection times out.
    peers.client.set_packet_loss(1.0);
    auto info = co_await within(60s, client->closed());
    EXPECT_TRUE(info.has_value() && info->origin == quic::CloseInfo::Origin::Idle);
    peers.server.close(4, "server shutdown");
  });
}

// A peer on this machine whose program ends takes no more packets at its port: the host learns
// it at the next packet it sends there (a keep-alive here), long before the idle timeout, and its
// other connections go on.
TEST(QuicClose, APeerOnThisMachineWhosePortClosesIsGoneAtTheNextPacket) {
  run([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto peers = co_await make_peers([](auto& s, auto& c) {
      s.transport.idle_timeout = c.transport.idle_timeout = 120000ms;
      s.transport.loopback_keep_alive = 100ms;
      c.transport.keep_alive = 0ms;
    });
    auto leaving =
        quic::Endpoint::client(executor, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    EXPECT_TRUE(leaving.ok());
    if (!leaving) co_return;
    std::vector<quic::Connection> clients, hosts;
    for (quic::Endpoint* client : {&*leaving, &peers.client}) {
      Spawned accepted(executor, accept_connection(peers.server));
      auto dialled = co_await dial(*client, peers.server_address(), peers.client_config);
      auto host = co_await accepted.join();
      EXPECT_TRUE(dialled.ok() && host.ok());
      if (!dialled || !host) co_return;
      clients.push_back(std::move(*dialled));
      hosts.push_back(std::move(*host));
    }

    leaving->vanish();
    auto info = co_await within(30s, hosts[0].closed());
    EXPECT_TRUE(info.has_value() && info->origin == quic::CloseInfo::Origin::Gone)
        << (info ? info->describe() : "still open");
    EXPECT_FALSE((co_await hosts[1].close_info()).has_value());
    auto stream = co_await clients[1].open_stream();
    EXPECT_TRUE(stream.ok());
    peers.server.close(4, "server shutdown");
  });
}

TEST(QuicClose, AQuietConnectionSleepsUntilItsNextDeadline) {
  run([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // Keep-alive and idle timeout far beyond the span watched: nothing is due within it.
    auto peers = co_await make_peers([](auto& s, auto& c) {
      short_timeouts(s, c, 60000ms, 120000ms);
    });
    Spawned accepted(executor, accept_connection(peers.server));
    auto client = co_await dial(peers.client, peers.server_address(), peers.client_config);
    auto host = co_await accepted.join();
    EXPECT_TRUE(client.ok() && host.ok());
    if (!client || !host) co_return;

    // Traffic both ways first, so that every sending and pacing state has been through use; the
    // stream stays open with a read waiting, as a window following a terminal keeps it.
    const std::string payload = pattern(4 * 1024 * 1024, 7);
    // The host keeps its stream open (dropping it would reset it).
    Spawned echoed(executor, [](quic::Connection host,
                                size_t size) -> asio::awaitable<std::optional<quic::Stream>> {
      auto stream = co_await host.accept_stream();
      if (!stream) co_return std::nullopt;
      std::vector<uint8_t> got(size);
      if (!co_await stream->read_exact(got) || !co_await stream->write(got)) co_return std::nullopt;
      co_return std::move(*stream);
    }(*host, payload.size()));
    auto stream = co_await client->open_stream();
    EXPECT_TRUE(stream.ok());
    if (!stream) co_return;
    EXPECT_TRUE(co_await stream->write(bytes(payload)));
    std::vector<uint8_t> back(payload.size());
    EXPECT_TRUE(co_await stream->read_exact(back));
    EXPECT_TRUE(std::equal(back.begin(), back.end(), payload.begin(), payload.end(),
                           [](uint8_t a, char b) { return a == uint8_t(b); }));
    auto host_stream = co_await echoed.join();
    EXPECT_TRUE(host_stream.has_value());
    Spawned pending(executor, [](quic::Stream& stream) -> asio::awaitable<bool> {
      std::array<uint8_t, 1> one{};
      co_return (co_await stream.read(one)).ok();
    }(*stream));
    // Acknowledgements and the handshake's leftovers settle.
    co_await sleep_for(500ms);

    // Two seconds of quiet: a timer that re-armed at once after each expiry (the 1 ms floor under
    // a deadline that stays in the past) would fire about 2000 times here; only a late leftover
    // of the exchange may still show.
    std::array<quic::Connection*, 2> sides{&*client, &*host};
    std::array<uint64_t, 2> before{};
    for (size_t i = 0; i < sides.size(); ++i) before[i] = co_await sides[i]->timer_wakeups();
    co_await sleep_for(2000ms);
    for (size_t i = 0; i < sides.size(); ++i) {
      uint64_t woken = co_await sides[i]->timer_wakeups() - before[i];
      EXPECT_LE(woken, 5u) << (i == 0 ? "client" : "host");
    }
    EXPECT_FALSE((co_await client->close_info()).has_value());
    peers.server.close(4, "server shutdown");
  });
}

} // namespace
} // namespace quic_test
