#pragma once
// Browser sessions whose HELLO has not yet been accepted. Anyone who can reach the gateway may
// open one, so they have a small bound of their own, apart from the client limit that only
// accepted sessions take: at most `per_peer` from one peer address (an IPv6 peer counted by its
// /64) and `total` in all. A newcomer does not wait and is not refused: past its address's
// share it ends that address's oldest session, and past the whole bound the oldest session of
// the address holding the most, so a few addresses that open sessions and stay silent cannot
// keep anyone else out. An ended session's signal is cancelled, which ends it quietly.

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/async/cancellation.h"
#include "core/async/semaphore.h"

namespace gateway::browser_transport {

class PendingSessions {
  struct Table;

public:
  static constexpr std::size_t kSessions = 64;
  static constexpr std::size_t kPerPeer = 8;

  explicit PendingSessions(std::size_t total = kSessions, std::size_t per_peer = kPerPeer);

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

  // Takes a place for a session of `peer` that cancelling `end` ends, making room first.
  Place enter(const boost::asio::ip::address &peer, core::async::CancellationToken end);
  // How many sessions hold a place now.
  std::size_t size() const;

private:
  struct Entry {
    boost::asio::ip::address peer;
    core::async::CancellationToken end;
  };
  struct Table {
    std::size_t total;
    std::size_t per_peer;
    mutable std::mutex mutex;
    std::uint64_t next_id = 1;
    // In order of arrival: the first entry of an address is its oldest.
    std::map<std::uint64_t, Entry> entries;
  };

  std::shared_ptr<Table> table_;
};

// A session's admission once its HELLO is accepted (`BrowserSession::admit`): it takes a permit
// of the client limit into `permit`, where it stays until the session has ended, and leaves its
// pending place; without a free permit it is refused and keeps its place until it ends.
std::function<bool()> admission(core::async::Semaphore &limit,
                                std::shared_ptr<PendingSessions::Place> place,
                                std::optional<core::async::Semaphore::Permit> &permit);

} // namespace gateway::browser_transport
