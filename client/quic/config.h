#pragma once
// What both ends of a QUIC connection of the shared-terminal protocol agree on before dialling:
// TLS 1.3 credentials and policy, the application protocol name, and the transport settings.
//
// A configuration is a cheap value: the TLS part is immutable and shared by every connection made
// with it; the transport part is plain data a caller may adjust before handing it to an endpoint.

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/tls/certificates.h"
#include "core/error/result.h"

namespace quic {

// The application protocol name of the shared-terminal protocol.
inline constexpr std::string_view kAlpn = "calloverdine/4";
// Bidirectional streams a client may have open at once on the host.
inline constexpr uint32_t kStreamLimit = 258;

struct TransportConfig {
  // Bidirectional streams the peer may open at once; a stream ended frees its place.
  uint64_t max_streams_bidi = 0;
  // Unidirectional streams the peer may open at once (HTTP/3's control and QPACK streams).
  uint64_t max_streams_uni = 0;
  // The largest DATAGRAM frame the peer may send; 0 refuses datagrams.
  uint64_t max_datagram_frame_size = 0;
  // Bytes of received datagrams kept until the application takes them; later ones are dropped.
  uint64_t datagram_buffer = 64 * 1024;
  // Receive window of each stream and of the whole connection, credited as the application reads.
  uint64_t stream_window = 0;
  uint64_t connection_window = 0;
  // Stream bytes written and not yet acknowledged, whole connection; writers wait beyond it.
  uint64_t send_window = 0;
  std::chrono::milliseconds idle_timeout{30000};
  // A PING after this much quiet on the connection; zero turns keep-alive off.
  std::chrono::milliseconds keep_alive{10000};
  // The same for a peer on this machine, when it differs: there the kernel tells at once that a
  // packet found no socket at the peer's port, so a ping learns soon that the peer's program
  // ended. Across a network that word is not trusted, and pinging sooner buys nothing.
  std::optional<std::chrono::milliseconds> loopback_keep_alive;
  // How long the acknowledgement of a lone packet of stream data waits for an answer to carry
  // it, when nothing else is to be sent; zero acknowledges at once. Below the peer's allowance
  // for a delayed ACK (25 ms).
  std::chrono::microseconds answer_wait{2000};

  // The keep-alive of a connection with `peer`.
  std::chrono::milliseconds keep_alive_for(const boost::asio::ip::address& peer) const;
};

// The host's transport settings for `stream_limit` bidirectional streams per connection.
TransportConfig transport_config(uint32_t stream_limit);
// A client's transport settings: it accepts no stream the host opens.
TransportConfig client_transport_config();

namespace detail {
struct ServerTls;
struct ClientTls;
} // namespace detail

struct ServerConfig {
  std::shared_ptr<const detail::ServerTls> tls;
  TransportConfig transport;
  // New connections a second (a burst of as many allowed) past which a client's address is
  // validated before any TLS work: an Initial without a token of this endpoint is answered with a
  // Retry that keeps no state, and only the client that sends it back from the same address is
  // offered. None: never; 0: always.
  std::optional<uint32_t> retry_above;
};

struct ClientConfig {
  std::shared_ptr<const detail::ClientTls> tls;
  TransportConfig transport;
};

// The host's configuration from its certificate chain and private key (`tls::load_certified_key`).
// TLS 1.3 only, no client certificate, exactly one ALPN name, no early data.
// Error: "configure server certificate and key" over GnuTLS's reason.
core::Result<ServerConfig> server_config(const tls::CertifiedKey& certified_key,
                                         std::string_view alpn, uint32_t stream_limit);

// A client configuration that trusts only the certificates of a PEM text (other sections skipped).
// Errors: those of `tls::certificates_to_trust`.
core::Result<ClientConfig> client_config_from_pem(std::string_view pem, std::string_view alpn);
// A client configuration that trusts only the given DER certificates: the host's certificate must
// chain to one of them, be valid now and name the host the caller dials. An empty `alpn` offers no
// ALPN at all (only tests want that).
// Error: "add trusted certificate" over GnuTLS's reason.
core::Result<ClientConfig> client_config_trusting(std::vector<tls::Der> certificates,
                                                  std::string_view alpn);

} // namespace quic
