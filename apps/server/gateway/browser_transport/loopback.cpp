/*
 * Decides from the text alone whether a Host or Origin value names this machine; no name is looked
 * up. An origin is split by parse_absolute, then is_loopback_origin checks the parts and hands the
 * authority to is_loopback_host, which cuts off the port with host_of before it compares the host.
 * The parts are views into the caller's text, so that text must outlive them.
 */
#include "apps/server/gateway/browser_transport/loopback.h"

#include <arpa/inet.h>

#include <cstring>

namespace gateway::browser_transport {
namespace {

// Only `a` is lowered, so `b` must already be in lower case: "HTTP" as `b` would match nothing.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// Empty text counts as all digits. host_of relies on this when there is no port, while
// loopback_ipv4 has to refuse an empty part itself.
bool all_digits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The host part of an authority ("host[:port]"), brackets kept; none when it does not parse.
std::optional<std::string_view> host_of(std::string_view authority) {
  if (authority.empty()) return std::nullopt;
  for (const char c : authority) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') {
      return std::nullopt;
    }
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    const std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      // With a second colon and no brackets, host and port cannot be told apart, so "::1" is
      // refused and "[::1]" is needed.
      if (authority.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  }
  if (!all_digits(port) || port.size() > 5) return std::nullopt;
  return host;
}

bool loopback_ipv4(std::string_view text) {
  int parts = 0;
  int first = -1;
  while (parts < 4) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (part.empty() || part.size() > 3 || !all_digits(part)) return false;
    if (part.size() > 1 && part.front() == '0') return false;
    int value = 0;
    for (const char c : part)
      value = value * 10 + (c - '0');
    if (value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    // The text has run out: "127.1" stops here with two parts, and the count below refuses it.
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 4 && text.find('.') == std::string_view::npos && first == 127;
}

bool loopback_ipv6(std::string_view text) {
  if (text.empty() || text.size() > 45 || text.find('%') != std::string_view::npos) return false;
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string copy(text);
  in6_addr address{};
  if (::inet_pton(AF_INET6, copy.c_str(), &address) != 1) return false;
  return std::memcmp(&address, &in6addr_loopback, sizeof address) == 0;
}

} // namespace

std::optional<AbsoluteAddress> parse_absolute(std::string_view text) {
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || c == '#') return std::nullopt;
  }
  AbsoluteAddress out;
  out.scheme = text.substr(0, sep);
  for (const char c : out.scheme) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!allowed) return std::nullopt;
  }
  std::string_view rest = text.substr(sep + 3);
  const std::size_t end = rest.find_first_of("/?");
  out.authority = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  const std::size_t mark = rest.find('?');
  out.path = rest.substr(0, mark);
  out.has_query = mark != std::string_view::npos;
  return out;
}

bool is_loopback_host(std::string_view text) {
  const auto host = host_of(text);
  if (!host) return false;
  if (equals_ignoring_case(*host, "localhost")) return true;
  std::string_view bare = *host;
  while (bare.starts_with('['))
    bare.remove_prefix(1);
  while (bare.ends_with(']'))
    bare.remove_suffix(1);
  if (host->starts_with('[')) return loopback_ipv6(bare);
  return loopback_ipv4(bare);
}

bool is_loopback_origin(std::string_view text) {
  const auto origin = parse_absolute(text);
  if (!origin) return false;
  if (!equals_ignoring_case(origin->scheme, "http") &&
      !equals_ignoring_case(origin->scheme, "https"))
    return false;
  if (!(origin->path.empty() || origin->path == "/") || origin->has_query) return false;
  return !origin->authority.empty() && is_loopback_host(origin->authority);
}

} // namespace gateway::browser_transport
