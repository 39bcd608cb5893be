#pragma once
// The TLS side of a QUIC connection: shared credentials and policy, and the GnuTLS session each
// connection drives through ngtcp2's crypto helper.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/tls/gnutls_handles.h"
#include "core/error/result.h"

namespace quic::detail {

struct SessionDeleter {
  void operator()(gnutls_session_t session) const { gnutls_deinit(session); }
};
using TlsSession = std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, SessionDeleter>;

// Read-only after construction: one instance serves every connection of its endpoint, from any
// thread.
struct TlsPolicy {
  TlsPolicy() = default;
  TlsPolicy(const TlsPolicy&) = delete;
  TlsPolicy& operator=(const TlsPolicy&) = delete;
  ~TlsPolicy();

  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_priority_t priority = nullptr;
  std::string alpn;
};

struct ServerTls : TlsPolicy {};
struct ClientTls : TlsPolicy {};

// Allocates the credentials and the TLS 1.3 priority of a policy.
core::Status init_policy(TlsPolicy& policy, std::string_view alpn);

// A server session for one incoming connection; `ref` leads GnuTLS back to the connection.
core::Result<TlsSession> server_session(const ServerTls& tls, ngtcp2_crypto_conn_ref* ref);
// A client session that checks the host's certificate against `server_name`, which must outlive
// the session (GnuTLS keeps a pointer to it).
core::Result<TlsSession> client_session(const ClientTls& tls, ngtcp2_crypto_conn_ref* ref,
                                        const std::string& server_name);

// Whether the session agreed on exactly the policy's ALPN name.
bool alpn_agreed(gnutls_session_t session, std::string_view alpn);
// The DER certificates the peer presented, its own first.
std::vector<std::vector<uint8_t>> peer_certificates(gnutls_session_t session);

} // namespace quic::detail
