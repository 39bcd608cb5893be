#pragma once
// The browser transport's WebTransport endpoint as far as the gateway needs it today: the checked
// settings, a fresh self-signed certificate whose SHA-256 digest browsers are told, and the bound
// UDP socket. Browser sessions over HTTP/3 are not served yet: the endpoint's loop reads and
// drops every datagram, so a browser's attempt fails and it falls back.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "apps/server/gateway/browser_hosts/browser_hosts.h"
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

class BrowserTransport {
public:
  // Errors, in check order: "a valid browser authentication token is required", "max browser
  // clients must be between 1 and 1024", "at least one browser origin is required", "generate
  // browser WebTransport certificate" and "bind browser HTTP/3 endpoint" over their causes.
  static core::Result<std::unique_ptr<BrowserTransport>> bind(boost::asio::any_io_executor executor,
                                                              BrowserTransportConfig config,
                                                              browser_hosts::BrowserHosts hosts);
  ~BrowserTransport();

  SocketAddress local_addr() const { return local_addr_; }
  const CertificateHash &certificate_hash() const { return certificate_hash_; }

  // Cancels the endpoint and waits for its loop to end.
  boost::asio::awaitable<core::Status> shutdown();

private:
  struct Loop;
  BrowserTransport() = default;

  SocketAddress local_addr_;
  CertificateHash certificate_hash_{};
  core::async::CancellationToken cancel_;
  std::shared_ptr<Loop> loop_;
};

// A self-signed ECDSA P-256 certificate for "localhost", 127.0.0.1 and ::1, valid from now for 14
// days.
core::Result<tls::SelfSigned> browser_certificate();

} // namespace gateway::browser_transport
