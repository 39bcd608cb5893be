#pragma once
// Browser connections between their first packet and the answer to their session request: the
// QUIC and TLS handshake, HTTP/3 set-up and the extended CONNECT. Each costs the endpoint a TLS
// session and a connection's buffers before anything shows that a browser is there, and a crowd
// that answers Retry tokens can start as many as it sends, so they have a bound of their own, far
// below the sessions waiting for their HELLO: at most `per_peer` from one peer address (an IPv6
// peer counted by its /64) and `total` in all.
//
// A newcomer whose address holds its whole share waits. Past the whole bound, it takes the place
// of the oldest handshake of the address holding the most, when that address holds more than the
// newcomer's, or when that handshake has stalled (still going after `stalled`): a crowd of
// addresses pushes out each other's handshakes, never that of an address holding fewer, and a
// browser's handshake takes a few round trips, far less than `stalled`. An address the host
// vouches for (`http::VouchedPeers`: it holds a session whose HELLO was accepted, or a signed-in
// connection) goes before strangers: its newcomer takes the oldest handshake of the busiest
// stranger, and a stranger never takes its handshake's place. A newcomer that waits is not
// refused: its connection is left undecided and the browser's next Initial asks again. A
// displaced handshake's signal is cancelled, which ends it.

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "apps/server/gateway/browser_transport/peer_places.h"
#include "apps/server/gateway/http/vouched_peers.h"
#include "core/async/cancellation.h"

namespace gateway::browser_transport {

// A handshake's place (`Place`) leaves when the session request is answered or the connection
// ends.
class Handshakes : public PeerPlaces {
public:
  static constexpr std::size_t kHandshakes = 128;
  static constexpr std::size_t kPerPeer = 4;
  static constexpr std::chrono::milliseconds kStalled{1000};

  struct Settings {
    std::size_t total = kHandshakes;
    std::size_t per_peer = kPerPeer;
    std::chrono::milliseconds stalled = kStalled;
  };

  Handshakes();
  explicit Handshakes(Settings settings, std::function<Clock::time_point()> now = Clock::now,
                      std::shared_ptr<http::VouchedPeers> vouched = nullptr);

  // A place for a handshake of `peer` that cancelling `end` ends, making room first; none when
  // no handshake in the way may be taken.
  std::optional<Place> enter(const boost::asio::ip::address &peer,
                             core::async::CancellationToken end);

private:
  std::chrono::milliseconds stalled_;
  std::shared_ptr<http::VouchedPeers> vouched_;
};

} // namespace gateway::browser_transport
