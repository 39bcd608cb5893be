/*
 * Sets up the GnuTLS sessions that ngtcp2 drives for QUIC, many of them sharing one policy of
 * credentials, TLS 1.3 priorities and ALPN name. init_policy fills the policy first;
 * server_session and client_session then both take the common settings from new_session and add
 * what their own side needs. After a handshake, alpn_agreed and peer_certificates read its
 * outcome. A session points at the policy's credentials and at the connection reference without
 * owning them, so both must outlive it.
 */
#include "client/quic/tls_session.h"

#include <arpa/inet.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>

namespace quic::detail {
namespace {

// TLS 1.3 only; the suites and groups in order of preference. QUIC forbids the middlebox
// compatibility records, so that mode is off.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:"
    "-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
    "%DISABLE_TLS13_COMPAT_MODE";

// GnuTLS's mandatory-ALPN flag only refuses a ClientHello whose ALPN list misses ours; one that
// carries no ALPN extension at all would pass. Refuse it here, once the hello is parsed.
int require_alpn(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  gnutls_datum_t selected;
  // A non-zero return ends the handshake. Without an ALPN name in the policy nothing is ever
  // selected, so a server policy needs one or every client is turned away.
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) {
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  return 0;
}

// Borrows the text instead of copying it, so the string must stay alive and unchanged while the
// datum is in use.
gnutls_datum_t datum(const std::string& text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
          static_cast<unsigned>(text.size())};
}

core::Result<TlsSession> new_session(const TlsPolicy& policy, unsigned flags,
                                     ngtcp2_crypto_conn_ref* ref, bool server) {
  gnutls_session_t raw = nullptr;
  // No session tickets and no early data: every connection makes a full handshake.
  if (int rv = gnutls_init(&raw, flags | GNUTLS_NO_TICKETS | GNUTLS_NO_END_OF_EARLY_DATA);
      rv != 0) {
    return tls::gnutls_error(rv).context("start a TLS session");
  }
  // Owned from here on, so each early return below frees the session.
  TlsSession session(raw);
  int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(raw)
                  : ngtcp2_crypto_gnutls_configure_client_session(raw);
  if (rv != 0) return core::make_error("configure the TLS session for QUIC");
  if (rv = gnutls_priority_set(raw, policy.priority); rv != 0) {
    return tls::gnutls_error(rv).context("set the TLS priorities");
  }
  if (rv = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, policy.credentials); rv != 0) {
    return tls::gnutls_error(rv).context("set the TLS credentials");
  }
  if (!policy.alpn.empty()) {
    gnutls_datum_t alpn = datum(policy.alpn);
    if (rv = gnutls_alpn_set_protocols(raw, &alpn, 1, GNUTLS_ALPN_MANDATORY); rv != 0) {
      return tls::gnutls_error(rv).context("set the ALPN protocol");
    }
  }
  // ngtcp2's callbacks receive only the GnuTLS session and find their connection through this
  // pointer, so it must be set before the handshake starts.
  gnutls_session_set_ptr(raw, ref);
  return session;
}

bool is_ip_address(const std::string& name) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

} // namespace

TlsPolicy::~TlsPolicy() {
  // init_policy can fail between its two allocations, so either handle may still be null here.
  if (priority) gnutls_priority_deinit(priority);
  if (credentials) gnutls_certificate_free_credentials(credentials);
}

core::Status init_policy(TlsPolicy& policy, std::string_view alpn) {
  if (int rv = gnutls_certificate_allocate_credentials(&policy.credentials); rv != 0) {
    return tls::gnutls_error(rv);
  }
  const char* where = nullptr;
  if (int rv = gnutls_priority_init(&policy.priority, kPriority, &where); rv != 0) {
    return tls::gnutls_error(rv).context("set up the TLS 1.3 priorities");
  }
  policy.alpn = std::string(alpn);
  return core::ok();
}

core::Result<TlsSession> server_session(const ServerTls& tls, ngtcp2_crypto_conn_ref* ref) {
  auto session = TRY(new_session(tls, GNUTLS_SERVER, ref, true));
  gnutls_handshake_set_hook_function(session.get(), GNUTLS_HANDSHAKE_CLIENT_HELLO,
                                     GNUTLS_HOOK_POST, require_alpn);
  // The server asks for no client certificate, so peer_certificates returns an empty list on this
  // side.
  gnutls_certificate_server_set_request(session.get(), GNUTLS_CERT_IGNORE);
  return session;
}

core::Result<TlsSession> client_session(const ClientTls& tls, ngtcp2_crypto_conn_ref* ref,
                                        const std::string& server_name) {
  auto session = TRY(new_session(tls, GNUTLS_CLIENT, ref, false));
  // The server name extension carries DNS names only, so an address is left out of it; the
  // certificate check below uses the name either way.
  if (!is_ip_address(server_name)) {
    if (int rv = gnutls_server_name_set(session.get(), GNUTLS_NAME_DNS, server_name.data(),
                                        server_name.size());
        rv != 0) {
      return tls::gnutls_error(rv).context("set the TLS server name");
    }
  }
  // Checks the chain against the pinned roots, the validity period and the name, during the
  // handshake.
  gnutls_session_set_verify_cert(session.get(), server_name.c_str(), 0);
  return session;
}

bool alpn_agreed(gnutls_session_t session, std::string_view alpn) {
  gnutls_datum_t selected;
  if (gnutls_alpn_get_selected_protocol(session, &selected) != 0) return false;
  return std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) == alpn;
}

std::vector<std::vector<uint8_t>> peer_certificates(gnutls_session_t session) {
  unsigned count = 0;
  const gnutls_datum_t* list = gnutls_certificate_get_peers(session, &count);
  std::vector<std::vector<uint8_t>> out;
  // The list is null when the peer sent no certificate, which gives an empty result. The bytes are
  // copied because GnuTLS owns the list.
  for (unsigned i = 0; list && i < count; ++i) {
    out.emplace_back(list[i].data, list[i].data + list[i].size);
  }
  return out;
}

} // namespace quic::detail
