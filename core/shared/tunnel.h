#pragma once
// Small records that clients send: where a port tunnel leads, which host a browser asks the
// gateway to open, and where a new terminal is placed.

#include <cstdint>
#include <string>
#include <vector>

#include "core/workspace/block_layout.h"

// The socket address type is only named here: Asio's networking headers cost seconds of every
// translation unit that reads this file (most commands and events do), and only the tunnel server
// and the tests use the addresses. Those include <boost/asio/ip/tcp.hpp> themselves.
namespace boost::asio::ip {
template <typename InternetProtocol> class basic_endpoint;
class tcp;
} // namespace boost::asio::ip

namespace core::shared {

// The place a port tunnel should lead to, as the client named it.
struct TunnelTarget {
  std::string host;
  std::uint16_t port = 0;

  bool operator==(const TunnelTarget&) const = default;

  // The addresses a tunnel may connect to: only the host's own loopback, never a resolved name.
  // localhost names give 127.0.0.1 then ::1; 0.0.0.0 gives 127.0.0.1; 127.x.y.z gives itself;
  // :: and ::1 give ::1; anything else gives nothing.
  std::vector<boost::asio::ip::basic_endpoint<boost::asio::ip::tcp>> loopback_addresses() const;
};

// What a browser in connect mode asks the gateway to open. `grant` is a credential: no printer,
// log line or error text of this record shows it.
struct ConnectRequest {
  std::string address;
  std::string server_name;
  std::string certificate_pem;
  std::string grant;

  bool operator==(const ConnectRequest&) const = default;
  // For logs: every field but the grant, which shows as <redacted>.
  std::string debug_string() const;
};

// Beside which terminal a new one goes, and in which direction the split runs.
struct SplitPlacement {
  std::uint64_t target = 0;
  workspace::SplitDirection direction = workspace::SplitDirection::Horizontal;

  bool operator==(const SplitPlacement&) const = default;
};

} // namespace core::shared
