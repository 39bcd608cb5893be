#include "apps/server/gateway/browser_transport/pending_sessions.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "apps/server/gateway/http/peer.h"

namespace gateway::browser_transport {
PendingSessions::PendingSessions(std::size_t total, std::size_t per_peer)
    : table_(std::make_shared<Table>()) {
  table_->total = std::max<std::size_t>(total, 1);
  table_->per_peer = std::clamp<std::size_t>(per_peer, 1, table_->total);
}

PendingSessions::Place::Place(Place &&other) noexcept
    : table_(std::move(other.table_)), id_(std::exchange(other.id_, 0)) {}

PendingSessions::Place &PendingSessions::Place::operator=(Place &&other) noexcept {
  if (this != &other) {
    leave();
    table_ = std::move(other.table_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void PendingSessions::Place::leave() {
  if (!table_) return;
  {
    std::lock_guard lock(table_->mutex);
    table_->entries.erase(id_);
  }
  table_.reset();
}

PendingSessions::Place PendingSessions::enter(const boost::asio::ip::address &address,
                                              core::async::CancellationToken end) {
  const boost::asio::ip::address peer = http::peer_key(address);
  std::optional<core::async::CancellationToken> ended;
  std::uint64_t id;
  {
    std::lock_guard lock(table_->mutex);
    auto &entries = table_->entries;
    // Per address: how many places it holds and its oldest.
    std::map<boost::asio::ip::address, std::pair<std::size_t, std::uint64_t>> held;
    for (const auto &[entry_id, entry] : entries) {
      ++held.try_emplace(entry.peer, 0, entry_id).first->second.first;
    }
    std::optional<std::uint64_t> evicted;
    if (const auto own = held.find(peer); own != held.end() && own->second.first >= table_->per_peer) {
      evicted = own->second.second;
    } else if (entries.size() >= table_->total) {
      // The busiest address; among equals, the one whose oldest came first.
      const auto busiest = std::max_element(held.begin(), held.end(), [](const auto &a, const auto &b) {
        return a.second.first != b.second.first ? a.second.first < b.second.first
                                                : a.second.second > b.second.second;
      });
      evicted = busiest->second.second;
    }
    if (evicted) {
      const auto found = entries.find(*evicted);
      ended = found->second.end;
      entries.erase(found);
    }
    id = table_->next_id++;
    entries.emplace(id, Entry{peer, std::move(end)});
  }
  // Outside the lock: the ended session may wake at once.
  if (ended) ended->cancel();
  return Place(table_, id);
}

std::function<bool()> admission(core::async::Semaphore &limit,
                                std::shared_ptr<PendingSessions::Place> place,
                                std::optional<core::async::Semaphore::Permit> &permit) {
  return [&limit, place = std::move(place), &permit] {
    permit = limit.try_acquire();
    if (!permit) return false;
    place->leave();
    return true;
  };
}

std::size_t PendingSessions::size() const {
  std::lock_guard lock(table_->mutex);
  return table_->entries.size();
}

} // namespace gateway::browser_transport
