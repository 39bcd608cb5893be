#include "client/quic/config.h"

#include <gnutls/x509.h>

#include "client/quic/tls_session.h"

namespace quic {
namespace {

gnutls_datum_t datum(std::string_view text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
          static_cast<unsigned>(text.size())};
}

core::Result<std::vector<std::vector<uint8_t>>> pem_certificates(std::string_view pem) {
  gnutls_x509_crt_t* certs = nullptr;
  unsigned count = 0;
  gnutls_datum_t text = datum(pem);
  int rv = gnutls_x509_crt_list_import2(&certs, &count, &text, GNUTLS_X509_FMT_PEM, 0);
  if (rv == GNUTLS_E_NO_CERTIFICATE_FOUND || (rv == 0 && count == 0)) {
    return core::make_error("no PEM certificate to trust");
  }
  if (rv < 0) return detail::gnutls_error(rv).context("parse PEM certificate");
  std::vector<std::vector<uint8_t>> out;
  core::Status status;
  for (unsigned i = 0; i < count; ++i) {
    gnutls_datum_t der{};
    if (status.ok()) {
      if (int e = gnutls_x509_crt_export2(certs[i], GNUTLS_X509_FMT_DER, &der); e != 0) {
        status = detail::gnutls_error(e).context("parse PEM certificate");
      } else {
        out.emplace_back(der.data, der.data + der.size);
        gnutls_free(der.data);
      }
    }
    gnutls_x509_crt_deinit(certs[i]);
  }
  gnutls_free(certs);
  if (!status) return std::move(status).error();
  return out;
}

} // namespace

TransportConfig transport_config(uint32_t stream_limit) {
  return TransportConfig{
      .max_streams_bidi = stream_limit,
      .stream_window = 32 * 1024,
      // At least 1 MiB, so that a few streams whose readers stall (tunnels to a program that
      // does not read) cannot hold the whole connection's credit and freeze typing.
      .connection_window = 1024 * 1024,
      .send_window = 1024 * 1024,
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

core::Result<ServerConfig> server_config_from_pem(std::string_view cert_chain_pem,
                                                  std::string_view key_pem, std::string_view alpn,
                                                  uint32_t stream_limit) {
  auto tls = std::make_shared<detail::ServerTls>();
  TRY(detail::init_policy(*tls, alpn));
  gnutls_datum_t cert = datum(cert_chain_pem);
  gnutls_datum_t key = datum(key_pem);
  if (int rv = gnutls_certificate_set_x509_key_mem2(tls->credentials, &cert, &key,
                                                    GNUTLS_X509_FMT_PEM, nullptr, 0);
      rv < 0) {
    return detail::gnutls_error(rv).context("configure server certificate and key");
  }
  return ServerConfig{std::move(tls), transport_config(stream_limit)};
}

core::Result<ClientConfig> client_config_from_pem(std::string_view pem, std::string_view alpn) {
  auto certificates = TRY(pem_certificates(pem));
  return client_config_trusting(std::move(certificates), alpn);
}

core::Result<ClientConfig> client_config_trusting(std::vector<std::vector<uint8_t>> certificates,
                                                  std::string_view alpn) {
  auto tls = std::make_shared<detail::ClientTls>();
  TRY(detail::init_policy(*tls, alpn));
  for (auto& der : certificates) {
    gnutls_datum_t d{der.data(), static_cast<unsigned>(der.size())};
    if (int rv = gnutls_certificate_set_x509_trust_mem(tls->credentials, &d, GNUTLS_X509_FMT_DER);
        rv < 0) {
      return detail::gnutls_error(rv).context("add trusted certificate");
    }
  }
  return ClientConfig{std::move(tls), client_transport_config()};
}

} // namespace quic
