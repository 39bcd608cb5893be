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
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "apps/server/gateway/http/peer_shares.h"
#include "core/async/cancellation.h"
#include "core/async/semaphore.h"

namespace gateway::browser_transport {

class PendingSessions {
  struct Table;

public:
  using Clock = std::chrono::steady_clock;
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

  // A session's place in the table; it leaves when its HELLO is accepted or it ends.
  class Place {
  public:
    Place() = default;
    Place(Place &&other) noexcept;
    Place &operator=(Place &&other) noexcept;
    ~Place() { leave(); }
    void leave();

  private:
    friend class PendingSessions;
    Place(std::shared_ptr<Table> table, std::uint64_t id) : table_(std::move(table)), id_(id) {}
    std::shared_ptr<Table> table_;
    std::uint64_t id_ = 0;
  };

  // Takes a place for a session of `peer` that cancelling `end` ends, making room first; none
  // when no place may be taken (every one in the way is within its grace).
  std::optional<Place> enter(const boost::asio::ip::address &peer,
                             core::async::CancellationToken end);
  // How many sessions hold a place now.
  std::size_t size() const;
  // How long a refused newcomer should wait before it asks again.
  std::chrono::seconds retry_after() const;

private:
  struct Entry {
    core::async::CancellationToken end;
    Clock::time_point entered;
  };
  // Places stand in line from their entry, in order of arrival; only those whose grace is over
  // may go to another address.
  using Shares = http::PeerShares<Entry>;
  struct Table {
    explicit Table(const Settings &settings)
        : settings(settings),
          shares({settings.total, settings.per_peer}, Shares::Crowded::busiest_peer) {}
    const Settings settings;
    mutable std::mutex mutex;
    Shares shares;
  };

  std::shared_ptr<Table> table_;
  std::function<Clock::time_point()> now_;
};

// A session's admission once its HELLO is accepted (`BrowserSession::admit`): it takes a permit
// of the client limit into `permit`, where it stays until the session has ended, and leaves its
// pending place; without a free permit it is refused and keeps its place until it ends.
std::function<bool()> admission(core::async::Semaphore &limit,
                                std::shared_ptr<PendingSessions::Place> place,
                                std::optional<core::async::Semaphore::Permit> &permit);

} // namespace gateway::browser_transport
