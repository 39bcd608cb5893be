/*
 * Reduces an address to its counting key, unmapping IPv4 first, since clearing bytes 8 to 15 of
 * mapped addresses would merge them all into one.
 */
#include "apps/server/gateway/http/peer.h"

namespace gateway::http {

boost::asio::ip::address peer_key(const boost::asio::ip::address &address) {
  namespace ip = boost::asio::ip;
  if (address.is_v4()) return address;
  const ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6);
  ip::address_v6::bytes_type bytes = v6.to_bytes();
  for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
  return ip::address_v6(bytes);
}

} // namespace gateway::http
