/*
 * Works out which loopback endpoints a tunnel's host stands for, from its text alone and without
 * any name lookup, and formats connect requests with the grant hidden. The host is trimmed and
 * lowercased, then tried as a localhost name, as dotted IPv4 and last as IPv6. An empty list means
 * that the host is not a form of loopback.
 */
#include "core/shared/tunnel.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>

#include "core/text/escape.h"

namespace core::shared {

namespace {

namespace ip = boost::asio::ip;

// Dotted decimal: four numbers 0..255 of one to three digits without leading zeros. Returns the
// address and how many bytes it took, or nothing when the text does not begin with one.
std::optional<std::pair<ip::address_v4, std::size_t>> ipv4_prefix(std::string_view text) {
  ip::address_v4::bytes_type bytes{};
  std::size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    const std::size_t start = at;
    unsigned value = 0;
    // At most three digits are taken, so value stays below 1000 and cannot overflow before the
    // range test.
    while (at < text.size() && at - start < 3 && text[at] >= '0' && text[at] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
      ++at;
    }
    const std::size_t digits = at - start;
    // A lone 0 passes; 00 and 01 do not.
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    bytes[part] = static_cast<unsigned char>(value);
  }
  return std::pair{ip::address_v4(bytes), at};
}

} // namespace

std::vector<ip::tcp::endpoint> TunnelTarget::loopback_addresses() const {
  std::string name = host;
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return {};
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (name == "localhost" || (name.size() >= 10 && name.ends_with(".localhost"))) {
    return {{ip::address_v4::loopback(), port}, {ip::address_v6::loopback(), port}};
  }
  std::string_view text = name;
  while (!text.empty() && text.front() == '[') text.remove_prefix(1);
  while (!text.empty() && text.back() == ']') text.remove_suffix(1);

  if (const auto v4 = ipv4_prefix(text)) {
    if (v4->second != text.size()) return {};
    const ip::address_v4 address = v4->first;
    if (address.is_unspecified()) return {{ip::address_v4::loopback(), port}};
    if (address.to_bytes()[0] == 127) return {{address, port}};
    return {};
  }
  // A zone suffix names an interface, never this host's loopback.
  if (text.find('%') != std::string_view::npos) return {};
  boost::system::error_code ec;
  // The error_code overload reports bad text through ec instead of throwing.
  const ip::address_v6 v6 = ip::make_address_v6(std::string(text), ec);
  if (ec) return {};
  if (v6.is_unspecified() || v6.is_loopback()) return {{ip::address_v6::loopback(), port}};
  return {};
}

std::string ConnectRequest::debug_string() const {
  return "ConnectRequest { address: " + debug_quote(address) +
         ", server_name: " + debug_quote(server_name) +
         ", certificate_pem: " + debug_quote(certificate_pem) + ", grant: <redacted> }";
}

} // namespace core::shared
