// Handshakes between a host endpoint and a client endpoint on 127.0.0.1: the pinned certificate
// passes, a wrong certificate, name or application protocol is refused, and so is a connection
// that admission turns away before any TLS work.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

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
