#pragma once
// Whether a Host or Origin value names this machine, and the small reading of an origin both the
// gateway's guard and its start rely on.

#include <optional>
#include <string>
#include <string_view>

namespace gateway::browser_transport {

// An absolute address split into its parts, without judging them.
struct AbsoluteAddress {
  std::string_view scheme;
  std::string_view authority;
  std::string_view path;
  bool has_query = false;
};

// "scheme://authority[path][?query]"; none when there is no "scheme://", the scheme holds other
// than letters, digits, "+", "-" and ".", or a fragment or a byte outside visible ASCII appears.
std::optional<AbsoluteAddress> parse_absolute(std::string_view text);

// "localhost" in any case, 127.0.0.0/8 (dotted decimal, no leading zeros) or "[::1]", with or
// without a port; never with user information.
bool is_loopback_host(std::string_view host);

// An http or https origin without path (or "/") and query whose authority is a loopback host.
bool is_loopback_origin(std::string_view origin);

} // namespace gateway::browser_transport
