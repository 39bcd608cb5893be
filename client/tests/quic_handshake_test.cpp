// Handshakes between a host endpoint and a client endpoint on 127.0.0.1: the pinned certificate
// passes, a wrong certificate, name or application protocol is refused, and so is a connection
// that admission turns away before any TLS work; past its rate a host validates addresses first.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>

#include "client/shared_client/client.h"
#include "client/tests/support/quic_harness.h"

namespace quic_test {
namespace {

using ::testing::HasSubstr;

std::vector<uint8_t> der_of(const std::string& pem) {
  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                    unsigned(pem.size())};
  gnutls_x509_crt_import(crt, &in, GNUTLS_X509_FMT_PEM);
  gnutls_datum_t out{};
  gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &out);
  std::vector<uint8_t> der(out.data, out.data + out.size);
  gnutls_free(out.data);
  gnutls_x509_crt_deinit(crt);
  return der;
}

TEST(QuicHandshake, PinnedCertificateConnectsAndEchoes) {
  run([]() -> asio::awaitable<void> {
    auto peers = co_await make_peers();
    asio::co_spawn(co_await asio::this_coro::executor, echo_server(peers.server), asio::detached);

    auto connection = co_await dial(peers.client, peers.server_address(), peers.client_config);
    EXPECT_TRUE(connection.ok()) << connection.error().report();
    if (!connection) co_return;
    EXPECT_EQ(connection->peer_certificates(),
              std::vector<std::vector<uint8_t>>{der_of(peers.certificate.cert_chain_pem)});

    auto stream = co_await connection->open_stream();
    EXPECT_TRUE(stream.ok());
    EXPECT_TRUE(co_await stream->write(bytes("hello over quic")));
    EXPECT_TRUE(co_await stream->finish());
    auto echoed = co_await read_to_end(*stream);
    EXPECT_TRUE(echoed.ok());
    EXPECT_EQ(*echoed, "hello over quic");
    peers.server.close(4, "server shutdown");
  });
}

TEST(QuicHandshake, ServerNameIsTheOneGivenAtConnect) {
  run([]() -> asio::awaitable<void> {
    auto peers = co_await make_peers();
    asio::co_spawn(co_await asio::this_coro::executor, echo_server(peers.server), asio::detached);

    // The caller's text is changed (as a temporary would be destroyed) before the handshake
    // checks the certificate's name.
    std::string name = "localhost";
    auto connection = peers.client.connect(peers.server_address(), name, peers.client_config);
    name.assign("otherhost");
    EXPECT_TRUE(connection.ok());
    if (!connection) co_return;
    auto handshake = co_await connection->handshake();
    EXPECT_TRUE(handshake.ok()) << handshake.error().report();
    peers.server.close(4, "server shutdown");
  });
}

// A connection holds the credentials it was made with, though every copy of its configuration is
// gone before its handshake checks the host's certificate against them.
TEST(QuicHandshake, AConnectionKeepsTheCredentialsItWasMadeWith) {
  run([]() -> asio::awaitable<void> {
    auto peers = co_await make_peers();
    asio::co_spawn(co_await asio::this_coro::executor, echo_server(peers.server), asio::detached);

    auto config = std::exchange(peers.client_config, {});
    auto connection = peers.client.connect(peers.server_address(), "localhost", config);
    config = {};
    EXPECT_TRUE(connection.ok());
    if (!connection) co_return;
    auto handshake = co_await connection->handshake();
    EXPECT_TRUE(handshake.ok()) << handshake.error().report();
    peers.server.close(4, "server shutdown");
  });
}

struct Refusal {
  const char* name;
  std::function<void(Peers&, quic::ClientConfig&, std::string&)> arrange;
  const char* client_error;
};

class QuicRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(QuicRefusal, HandshakeFailsOnBothSides) {
  run([]() -> asio::awaitable<void> {
    auto peers = co_await make_peers();
    quic::ClientConfig config = peers.client_config;
    std::string name = "localhost";
    GetParam().arrange(peers, config, name);

    Spawned accepted(co_await asio::this_coro::executor, accept_connection(peers.server));
    auto connection = co_await dial(peers.client, peers.server_address(), config, name);
    EXPECT_FALSE(connection.ok());
    if (!connection) {
      EXPECT_THAT(connection.error().message(), HasSubstr(GetParam().client_error));
    }
    auto server_side = co_await accepted.join();
    EXPECT_FALSE(server_side.ok());
  });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuicRefusal,
    ::testing::Values(
        Refusal{"WrongCertificate",
                [](Peers&, quic::ClientConfig& config, std::string&) {
                  auto other = make_test_certificate();
                  config = *quic::client_config_from_pem(other.cert_chain_pem, quic::kAlpn);
                },
                "certificate was refused"},
        Refusal{"WrongName",
                [](Peers&, quic::ClientConfig&, std::string& name) { name = "elsewhere"; },
                "does not match"},
        Refusal{"WrongAlpn",
                [](Peers& peers, quic::ClientConfig& config, std::string&) {
                  config = *quic::client_config_from_pem(peers.certificate.cert_chain_pem, "other/1");
                },
                "application protocol"},
        Refusal{"NoAlpn",
                [](Peers& peers, quic::ClientConfig& config, std::string&) {
                  config = *quic::client_config_from_pem(peers.certificate.cert_chain_pem, "");
                },
                "application protocol"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QuicHandshake, RefusedIncomingClosesBeforeTls) {
  run([]() -> asio::awaitable<void> {
    auto peers = co_await make_peers();
    auto connection = peers.client.connect(peers.server_address(), "localhost", peers.client_config);
    EXPECT_TRUE(connection.ok());
    auto incoming = co_await peers.server.accept();
    EXPECT_TRUE(incoming.ok());
    incoming->refuse();
    auto handshake = co_await connection->handshake();
    EXPECT_FALSE(handshake.ok());
    auto info = co_await connection->closed();
    EXPECT_EQ(info.origin, quic::CloseInfo::Origin::Peer);
    EXPECT_FALSE(info.application);
    EXPECT_EQ(info.code, 0x2u); // CONNECTION_REFUSED
  });
}

// A host that is starting (or restarting on its port) binds it a moment after a client began:
// the kernel's word that the client's first packets found no socket there ends that attempt at
// once, and the client tries again until the host answers.
TEST(QuicHandshake, AClientKeepsTryingAPortWhereNothingListensYet) {
  run([]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    auto peers = co_await make_peers();
    udp::endpoint later;
    {
      udp::socket taken(executor, udp::endpoint(asio::ip::address_v4::loopback(), 0));
      later = taken.local_endpoint();
    }
    // One attempt alone ends at the kernel's word, as soon as its first packet is refused.
    auto alone = co_await dial(peers.client, later, peers.client_config);
    EXPECT_FALSE(alone.ok());
    const auto* closed = alone ? nullptr : alone.error().find<quic::CloseInfo>();
    EXPECT_TRUE(closed && closed->origin == quic::CloseInfo::Origin::Gone)
        << (alone ? "" : alone.error().report());

    Spawned dialled(executor, shared_client::shake_hands(peers.client, later, "localhost",
                                                         peers.client_config, 30s));
    // The first attempts meet the closed port, and their refusals are taken, before the host
    // binds.
    co_await sleep_for(300ms);
    udp::socket socket(executor, later);
    auto host = quic::Endpoint::server(executor, std::move(socket), peers.server_config);
    EXPECT_TRUE(host.ok());
    if (!host) co_return;
    Spawned accepted(executor, accept_connection(*host));
    auto connection = co_await dialled.join();
    EXPECT_TRUE(connection.ok()) << connection.error().report();
    // A client that gave up leaves the host waiting: its close ends the wait.
    if (!connection) host->close(4, "server shutdown");
    auto served = co_await accepted.join();
    EXPECT_EQ(served.ok(), connection.ok());
    host->close(4, "server shutdown");
  });
}

// What a relay between a client and a host that validates every address saw: the host's Retry
// packets, and the host's answer when the client's Initial with the token was first replayed from
// another port.
struct RetrySeen {
  int retries = 0;
  std::optional<std::vector<uint8_t>> answer_to_replay;
};

// Carries datagrams between the client and `server` through `middle` until `middle` closes.
asio::awaitable<RetrySeen> relay(udp::socket& middle, udp::socket& replay, udp::endpoint server) {
  using asio::as_tuple;
  using asio::use_awaitable;
  RetrySeen seen;
  udp::endpoint client;
  bool replayed = false;
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    udp::endpoint from;
    auto [error, size] =
        co_await middle.async_receive_from(asio::buffer(buffer), from, as_tuple(use_awaitable));
    if (error) break;
    const auto packet = asio::buffer(buffer.data(), size);
    if (from == server) {
      // A long header of type 3.
      if (size > 0 && (buffer[0] & 0xb0) == 0xb0) ++seen.retries;
      co_await middle.async_send_to(packet, client, as_tuple(use_awaitable));
      continue;
    }
    client = from;
    if (seen.retries > 0 && !replayed) {
      // The first Initial that carries the token, from an address the token was not given to.
      replayed = true;
      co_await replay.async_send_to(packet, server, as_tuple(use_awaitable));
      std::vector<uint8_t> answer(65536);
      auto [answer_error, answer_size] =
          co_await replay.async_receive_from(asio::buffer(answer), from, as_tuple(use_awaitable));
      if (!answer_error)
        seen.answer_to_replay.emplace(answer.begin(), answer.begin() + answer_size);
    }
    co_await middle.async_send_to(packet, server, as_tuple(use_awaitable));
  }
  co_return seen;
}

TEST(QuicHandshake, PastItsRateTheHostValidatesTheAddressWithARetryFirst) {
  run([]() -> asio::awaitable<void> {
    // A rate of none: every new connection is validated.
    auto peers = co_await make_peers(
        [](quic::ServerConfig& server, quic::ClientConfig&) { server.retry_above = 0; });
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, echo_server(peers.server), asio::detached);
    const udp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    udp::socket middle(executor, loopback);
    udp::socket replay(executor, loopback);
    Spawned relayed(executor, relay(middle, replay, peers.server_address()));

    auto connection = co_await dial(peers.client, middle.local_endpoint(), peers.client_config);
    EXPECT_TRUE(connection.ok()) << connection.error().report();
    if (connection) {
      auto stream = co_await connection->open_stream();
      EXPECT_TRUE(stream.ok());
      EXPECT_TRUE(co_await stream->write(bytes("through a retry")));
      EXPECT_TRUE(co_await stream->finish());
      auto echoed = co_await read_to_end(*stream);
      EXPECT_EQ(echoed.value_or(""), "through a retry");
    }
    middle.close();
    const RetrySeen seen = co_await relayed.join();
    EXPECT_EQ(seen.retries, 1);
    // From another port the token is refused at once: one small Initial (the close), where a
    // handshake would have begun with the host's certificate.
    const std::vector<uint8_t> answer = seen.answer_to_replay.value_or(std::vector<uint8_t>{});
    EXPECT_FALSE(answer.empty());
    if (!answer.empty()) EXPECT_EQ(answer[0] & 0xb0, 0x80) << "a long header of type Initial";
    EXPECT_LT(answer.size(), 200u);
    peers.server.close(4, "server shutdown");
  });
}

// The host pings a quiet window on this machine every 2 s, where the kernel's word that its port
// takes no packets ends a window whose program ended; a window across a network, and every host a
// client dials, at the usual 10 s. A connection takes the interval for where its peer is.
TEST(QuicConfig, TheKeepAliveFollowsWhereThePeerIs) {
  const quic::TransportConfig host = quic::transport_config(quic::kStreamLimit);
  const quic::TransportConfig client = quic::client_transport_config();
  const struct {
    const char* peer;
    std::chrono::milliseconds host;
  } cases[] = {
      {"127.0.0.1", 2000ms},        {"127.3.4.5", 2000ms},        {"::1", 2000ms},
      {"::ffff:127.0.0.1", 2000ms}, {"10.0.0.5", 10000ms},        {"192.168.1.20", 10000ms},
      {"2001:db8::7", 10000ms},     {"::ffff:10.0.0.5", 10000ms},
  };
  for (const auto& c : cases) {
    const auto peer = asio::ip::make_address(c.peer);
    EXPECT_EQ(host.keep_alive_for(peer), c.host) << c.peer;
    EXPECT_EQ(client.keep_alive_for(peer), 10000ms) << c.peer;
  }

  run([]() -> asio::awaitable<void> {
    auto peers = co_await make_peers();
    Spawned accepted(co_await asio::this_coro::executor, accept_connection(peers.server));
    auto window = co_await dial(peers.client, peers.server_address(), peers.client_config);
    auto host = co_await accepted.join();
    EXPECT_TRUE(window.ok() && host.ok());
    if (!window || !host) co_return;
    EXPECT_EQ(host->keep_alive(), 2000ms);
    EXPECT_EQ(window->keep_alive(), 10000ms);
    peers.server.close(4, "server shutdown");
  });
}

TEST(QuicConfig, RefusesUnusableCertificatesAndKeys) {
  auto certificate = make_test_certificate();
  auto other = make_test_certificate();

  auto empty = quic::client_config_from_pem("", quic::kAlpn);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "no PEM certificate to trust");

  auto not_der = quic::client_config_trusting({{1, 2, 3}}, quic::kAlpn);
  ASSERT_FALSE(not_der.ok());
  EXPECT_EQ(not_der.error().message(), "add trusted certificate");

  auto mismatched = quic::server_config({certificate.cert_chain_pem, other.key_pem}, quic::kAlpn,
                                        quic::kStreamLimit);
  ASSERT_FALSE(mismatched.ok());
  EXPECT_EQ(mismatched.error().message(), "configure server certificate and key");

  auto good = quic::server_config(certificate, quic::kAlpn, quic::kStreamLimit);
  ASSERT_TRUE(good.ok()) << good.error().report();
  EXPECT_EQ(good->transport.max_streams_bidi, 258u);
  EXPECT_EQ(good->transport.stream_window, 32u * 1024);
  EXPECT_GE(good->transport.connection_window, 1024u * 1024);
}

} // namespace
} // namespace quic_test
