#pragma once
// The browser transport's WebTransport endpoint: one UDP socket speaking QUIC with TLS 1.3 and
// HTTP/3 ("h3"), with a fresh self-signed certificate whose SHA-256 digest browsers are told. Its
// accept loop serves at most `max_clients` connections at once, each in a task of its own
// (`serve_webtransport`), and refuses the rest before any handshake (CONNECTION_REFUSED).
// When new connections come faster than `kValidateAbove` a second, a browser first proves its
// address with a Retry: a flood of Initials then costs a token each, never a handshake, and
// keeps nothing.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "apps/server/gateway/browser_hosts/browser_hosts.h"
#include "apps/server/gateway/http/vouched_peers.h"
#include "client/quic/config.h"
#include "client/tls/dev_cert.h"
#include "core/async/cancellation.h"
#include "core/error/result.h"

namespace gateway::browser_transport {

using web_account::SocketAddress;

struct BrowserTransportConfig {
  SocketAddress listen;
  std::string token;
  std::vector<std::string> origins;
  std::size_t max_clients = 0;
};

using CertificateHash = std::array<std::uint8_t, 32>;

inline constexpr std::uint32_t kValidateAbove = 64;

// The endpoint's connections in admission (their handshakes, then the sessions waiting for
// their HELLO), shared by the accept loop and its connection tasks.
struct Arrivals;

class BrowserTransport {
public:
  // Errors, in check order: "a valid browser authentication token is required", "max browser
  // clients must be between 1 and 1024", "at least one browser origin is required", "generate
  // browser WebTransport certificate" over its cause, and "bind browser HTTP/3 endpoint" over its
  // cause, or as one line "bind browser HTTP/3 endpoint on {address}: {the system's words}..."
  // when the UDP port cannot be bound (`daemon::cannot_listen`).
  // Local sessions do their file and process work on `blocking`. An accepted session vouches
  // for its address in `vouched` (a table of its own when none is given): its next handshakes
  // go before strangers'.
  static core::Result<std::unique_ptr<BrowserTransport>>
  bind(boost::asio::any_io_executor executor, BrowserTransportConfig config,
       browser_hosts::BrowserHosts hosts, boost::asio::any_io_executor blocking,
       std::shared_ptr<http::VouchedPeers> vouched = nullptr);
  ~BrowserTransport();

  SocketAddress local_addr() const { return local_addr_; }
  const CertificateHash &certificate_hash() const { return certificate_hash_; }
  // The certificate itself (DER), for clients that trust it by its bytes.
  const std::string &certificate_der() const { return certificate_der_; }
  // Connections between their first packet and the answer to their session request.
  std::size_t handshakes_in_flight() const;

  // Cancels every session, closes the endpoint ("browser service stopped") and waits until the
  // accept loop and its connection tasks have ended.
  boost::asio::awaitable<core::Status> shutdown();

private:
  struct Loop;
  BrowserTransport() = default;

  SocketAddress local_addr_;
  CertificateHash certificate_hash_{};
  std::string certificate_der_;
  core::async::CancellationToken cancel_;
  std::shared_ptr<Loop> loop_;
  std::shared_ptr<Arrivals> arrivals_;
};

// The first client id; each admitted connection takes the next.
inline constexpr std::uint64_t kFirstBrowserClientId = std::uint64_t{1} << 32;

// The endpoint's QUIC settings: 30 s idle time-out, keep-alive every 10 s, 4 bidirectional and 8
// unidirectional streams, 512 KiB per stream and 1 MiB per connection both ways, datagrams up to
// a 64 KiB buffer.
quic::TransportConfig browser_transport_settings();

// A self-signed ECDSA P-256 certificate for "localhost", 127.0.0.1 and ::1, valid from now for 14
// days.
core::Result<tls::SelfSigned> browser_certificate();

} // namespace gateway::browser_transport
