/*
 * Bounds the sessions still waiting for their HELLO. PeerPlaces keeps the table and its lock;
 * `enter` adds only the rule for a full table, and `admission` moves a session from its pending
 * place to a permit of the client limit.
 */
#include "apps/server/gateway/browser_transport/pending_sessions.h"

#include <algorithm>
#include <utility>

namespace gateway::browser_transport {

PendingSessions::PendingSessions() : PendingSessions(Settings{}) {}

PendingSessions::PendingSessions(Settings settings, std::function<Clock::time_point()> now)
    : PeerPlaces(settings.total, settings.per_peer, PastShare::takes_own_oldest, std::move(now)),
      grace_(settings.grace) {}

std::optional<PendingSessions::Place> PendingSessions::enter(const boost::asio::ip::address &peer,
                                                             core::async::CancellationToken end) {
  // Places stand in line from their entry, in order of arrival; only those whose grace is over
  // may go to another address.
  return PeerPlaces::enter(peer, std::move(end),
                           [this](const Shares &, const Entry &newcomer, const Entry &holder) {
                             // With a grace of 2000 ms, a holder that entered 1999 ms before the
                             // newcomer stays; at 2000 ms it may go.
                             return newcomer.entered - holder.entered >= grace_;
                           });
}

std::function<bool()> admission(core::async::Semaphore &limit,
                                std::shared_ptr<PendingSessions::Place> place,
                                std::optional<core::async::Semaphore::Permit> &permit) {
  // `limit` and `permit` are captured by reference, so both must outlive the returned function.
  return [&limit, place = std::move(place), &permit] {
    permit = limit.try_acquire();
    if (!permit) return false;
    place->leave();
    return true;
  };
}

std::chrono::seconds PendingSessions::retry_after() const {
  // Rounds up and never gives zero: 2001 ms becomes 3 s, and 0 ms becomes 1 s.
  return std::max(std::chrono::ceil<std::chrono::seconds>(grace_), std::chrono::seconds(1));
}

} // namespace gateway::browser_transport
