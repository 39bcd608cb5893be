#pragma once
// Whom a share belongs to: one IPv4 address is one peer, but one IPv6 peer is handed a whole /64
// and can change the lower half of its address at will, so every address of a /64 counts as one.

#include <boost/asio/ip/address.hpp>

namespace gateway::http {

// The key that per-peer counts (connections, sign-in failures, pending sign-ins) use for an
// address: an IPv4 address (also one mapped into IPv6) as it is, an IPv6 address with its lower
// 64 bits cleared.
boost::asio::ip::address peer_key(const boost::asio::ip::address &address);

} // namespace gateway::http
