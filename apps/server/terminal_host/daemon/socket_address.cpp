/*
 * Converts an IP address and port to text and back, and words the error for an address that cannot
 * be bound. Brackets decide the family in both directions: the writer puts them around IPv6 only,
 * and the parser reads a bracketed host as IPv6 and any other as IPv4. Malformed text gives an
 * empty result without a reason.
 */
#include "apps/server/terminal_host/daemon/socket_address.h"

#include <fmt/format.h>

#include <charconv>

namespace terminal_host::daemon {

namespace ip = boost::asio::ip;

std::string SocketAddress::to_string() const {
  if (ip.is_v6()) {
    // The scope id as its number: an interface's name is this machine's alone.
    ip::address_v6 v6 = ip.to_v6();
    const auto scope = v6.scope_id();
    // Cleared so that `v6.to_string()` adds no scope of its own. fe80::1 with scope 3 and port 80
    // becomes "[fe80::1%3]:80".
    v6.scope_id(0);
    if (scope == 0) return fmt::format("[{}]:{}", v6.to_string(), port);
    return fmt::format("[{}%{}]:{}", v6.to_string(), scope, port);
  }
  return fmt::format("{}:{}", ip.to_string(), port);
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  // The last colon is the separator, since IPv6 has colons of its own: "[::1]:9999" splits into
  // "[::1]" and "9999".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  // Five digits cannot overflow `unsigned`, so the range check below sees the true number: 70000
  // is parsed, then refused. Leading zeros count too, so "000080" is refused.
  if (port_text.empty() || port_text.size() > 5) return std::nullopt;
  unsigned port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return std::nullopt;
  }

  boost::system::error_code error;
  ip::address address;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    address = ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), error);
  } else {
    // An unbracketed "::1:80" ends up here with the host "::1" and fails as IPv4.
    address = ip::make_address_v4(std::string(host), error);
  }
  if (error) return std::nullopt;
  return SocketAddress{address, static_cast<std::uint16_t>(port)};
}

bool is_loopback(const ip::address &address) {
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  // The scope id takes part in this comparison, so ::1 with a nonzero scope does not match.
  return address.to_v6() == ip::address_v6::loopback();
}

core::Error cannot_listen(std::string_view doing, std::string_view protocol,
                          const SocketAddress &address, std::string_view option,
                          std::error_code error) {
  const std::string said = error.message();
  const std::string at = address.to_string();
  std::string line;
  // Comparing with `std::errc` goes by meaning, so the error's category need not be the generic
  // one.
  if (error == std::errc::address_in_use) {
    line = doing.empty()
               ? fmt::format("{}; stop what holds {} {}, or give another address with {}", said,
                             protocol, at, option)
               : fmt::format("{} on {}: {}; stop what holds it, or give another address with {}",
                             doing, at, said, option);
  } else {
    line = doing.empty() ? fmt::format("{} ({} {} {})", said, option, protocol, at)
                         : fmt::format("{} on {}: {} ({})", doing, at, said, option);
  }
  return core::Error::with_payload(error, std::move(line));
}

} // namespace terminal_host::daemon
