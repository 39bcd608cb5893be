#include "client/quic/config.h"

#include "client/framing/shared_wire.h"
#include "client/quic/tls_session.h"
#include "client/tls/gnutls_handles.h"

namespace quic {
namespace {

gnutls_datum_t datum(std::string_view text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
          static_cast<unsigned>(text.size())};
}

} // namespace

std::chrono::milliseconds
TransportConfig::keep_alive_for(const boost::asio::ip::address& peer) const {
  if (loopback_keep_alive && framing::shared_wire::Link::to(peer).loopback) {
    return *loopback_keep_alive;
  }
  return keep_alive;
}

TransportConfig transport_config(uint32_t stream_limit) {
  return TransportConfig{
      .max_streams_bidi = stream_limit,
      .stream_window = 32 * 1024,
      // At least 1 MiB, so that a few streams whose readers stall (tunnels to a program that
      // does not read) cannot hold the whole connection's credit and freeze typing.
      .connection_window = 1024 * 1024,
      .send_window = 1024 * 1024,
      // A quiet window on this machine is pinged often: one whose program ended is then learned
      // gone within this much (endpoint_state.cpp), and what it left under way ends. Other
      // windows keep the usual pace.
      .loopback_keep_alive = std::chrono::milliseconds(2000),
  };
}

TransportConfig client_transport_config() {
  return TransportConfig{
      .max_streams_bidi = 0,
      .stream_window = 512 * 1024,
      .connection_window = 128 * 1024,
      .send_window = 64 * 1024,
  };
}

core::Result<ServerConfig> server_config(const tls::CertifiedKey& certified_key,
                                         std::string_view alpn, uint32_t stream_limit) {
  auto server = std::make_shared<detail::ServerTls>();
  TRY(detail::init_policy(*server, alpn));
  gnutls_datum_t cert = datum(certified_key.cert_chain_pem);
  gnutls_datum_t key = datum(certified_key.key_pem);
  if (int rv = gnutls_certificate_set_x509_key_mem2(server->credentials, &cert, &key,
                                                    GNUTLS_X509_FMT_PEM, nullptr, 0);
      rv < 0) {
    return tls::gnutls_error(rv).context("configure server certificate and key");
  }
  return ServerConfig{std::move(server), transport_config(stream_limit), std::nullopt};
}

core::Result<ClientConfig> client_config_from_pem(std::string_view pem, std::string_view alpn) {
  return client_config_trusting(TRY(tls::certificates_to_trust(pem)), alpn);
}

core::Result<ClientConfig> client_config_trusting(std::vector<tls::Der> certificates,
                                                  std::string_view alpn) {
  auto client = std::make_shared<detail::ClientTls>();
  TRY(detail::init_policy(*client, alpn));
  for (auto& der : certificates) {
    gnutls_datum_t d{der.data(), static_cast<unsigned>(der.size())};
    if (int rv = gnutls_certificate_set_x509_trust_mem(client->credentials, &d,
                                                       GNUTLS_X509_FMT_DER);
        rv < 0) {
      return tls::gnutls_error(rv).context("add trusted certificate");
    }
  }
  return ClientConfig{std::move(client), client_transport_config()};
}

} // namespace quic
