#pragma once
// A socket address as the command line and the discovery file write it: "127.0.0.1:9999" or
// "[::1]:9999" (an IPv6 scope id inside the brackets after a percent sign). IP literals only: a
// host name is never resolved.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error/error.h"

namespace terminal_host::daemon {

struct SocketAddress {
  boost::asio::ip::address ip;
  std::uint16_t port = 0;

  std::string to_string() const;
  boost::asio::ip::udp::endpoint udp() const { return {ip, port}; }
  boost::asio::ip::tcp::endpoint tcp() const { return {ip, port}; }
  static SocketAddress from(const boost::asio::ip::udp::endpoint &endpoint) {
    return {endpoint.address(), endpoint.port()};
  }
  bool operator==(const SocketAddress &) const = default;
};

std::optional<SocketAddress> parse_socket_address(std::string_view text);

// 127.0.0.0/8, or exactly ::1 (an IPv4-mapped address is not loopback here).
bool is_loopback(const boost::asio::ip::address &ip);

// What a start fails with when a listener on `address` ("TCP" or "UDP", which `option` named)
// cannot be bound, as one line: `doing` on the address, the system's own words for the cause and,
// for a port in use, the way out: "bind browser HTTP service on 127.0.0.1:8091: Address already
// in use; stop what holds it, or give another address with --web-listen". With `doing` empty the
// line starts with the system's words, and the way out names the address: "Address already in
// use; stop what holds UDP 127.0.0.1:9999, or give another address with --listen". The system's
// error stays findable in it.
core::Error cannot_listen(std::string_view doing, std::string_view protocol,
                          const SocketAddress &address, std::string_view option,
                          std::error_code error);

} // namespace terminal_host::daemon
