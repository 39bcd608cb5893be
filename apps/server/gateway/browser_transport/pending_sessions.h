#pragma once
// Browser sessions whose HELLO has not yet been accepted. Anyone who can reach the gateway may
// open one, so they have a bound of their own, apart from the client limit that only accepted
// sessions take: at most `per_peer` from one peer address (an IPv6 peer counted by its /64) and
// `total` in all. A place costs little (the session's connection is bounded elsewhere), so the
// table is large.
//
// Which session makes room for a newcomer:
// - past its address's share, that address's oldest: an address only ever displaces itself;
// - past the whole bound, the oldest of the address holding the most, among the sessions whose
//   HELLO grace is over. A session still within its grace is never ended for another address,
//   so a browser that sends its HELLO soon after its upgrade is served however many addresses
//   churn upgrades; when every place is within its grace, the newcomer is refused instead.
// An ended session's signal is cancelled, which ends it quietly.

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "apps/server/gateway/browser_transport/peer_places.h"
#include "core/async/cancellation.h"
#include "core/async/semaphore.h"

namespace gateway::browser_transport {

// A session's place (`Place`) leaves when its HELLO is accepted or it ends.
class PendingSessions : public PeerPlaces {
public:
  static constexpr std::size_t kSessions = 1024;
  static constexpr std::size_t kPerPeer = 8;
  // Twice the second a browser takes at most from its upgrade to its HELLO, counted from the
  // place's entry (before the upgrade's answer is even sent).
  static constexpr std::chrono::milliseconds kHelloGrace{2000};

  struct Settings {
    std::size_t total = kSessions;
    std::size_t per_peer = kPerPeer;
    std::chrono::milliseconds grace = kHelloGrace;
  };

  PendingSessions();
  explicit PendingSessions(Settings settings, std::function<Clock::time_point()> now = Clock::now);

  // Takes a place for a session of `peer` that cancelling `end` ends, making room first; none
  // when no place may be taken (every one in the way is within its grace).
  std::optional<Place> enter(const boost::asio::ip::address &peer,
                             core::async::CancellationToken end);
  // How long a refused newcomer should wait before it asks again.
  std::chrono::seconds retry_after() const;

private:
  std::chrono::milliseconds grace_;
};

// A session's admission once its HELLO is accepted (`BrowserSession::admit`): it takes a permit
// of the client limit into `permit`, where it stays until the session has ended, and leaves its
// pending place; without a free permit it is refused and keeps its place until it ends.
std::function<bool()> admission(core::async::Semaphore &limit,
                                std::shared_ptr<PendingSessions::Place> place,
                                std::optional<core::async::Semaphore::Permit> &permit);

} // namespace gateway::browser_transport
