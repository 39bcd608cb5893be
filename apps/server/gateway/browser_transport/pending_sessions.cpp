#include "apps/server/gateway/browser_transport/pending_sessions.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "apps/server/gateway/http/peer.h"

namespace gateway::browser_transport {
namespace {

// What a newcomer needs before it takes a place.
struct Room {
  bool refused = false;
  // The place it ends, if any.
  std::optional<std::uint64_t> ended;
};

// The rule of the table (see the header): `entries` in order of arrival, `settled` telling
// whether a place's grace is over.
template <class Entries, class Settled>
Room make_room(const Entries &entries, const boost::asio::ip::address &peer, std::size_t total,
               std::size_t per_peer, Settled settled) {
  struct Held {
    std::size_t places = 0;
    std::optional<std::uint64_t> oldest;
    std::optional<std::uint64_t> oldest_settled;
  };
  std::map<boost::asio::ip::address, Held> held;
  for (const auto &[id, entry] : entries) {
    Held &of = held[entry.peer];
    ++of.places;
    if (!of.oldest) of.oldest = id;
    if (!of.oldest_settled && settled(entry)) of.oldest_settled = id;
  }
  if (const auto own = held.find(peer); own != held.end() && own->second.places >= per_peer) {
    return {false, own->second.oldest};
  }
  if (entries.size() < total) return {};
  // The address holding the most among those with a settled place; among equals, the one whose
  // settled place came first.
  const Held *busiest = nullptr;
  for (const auto &[address, of] : held) {
    if (!of.oldest_settled) continue;
    if (busiest == nullptr || of.places > busiest->places ||
        (of.places == busiest->places && *of.oldest_settled < *busiest->oldest_settled)) {
      busiest = &of;
    }
  }
  if (busiest == nullptr) return {true, std::nullopt};
  return {false, busiest->oldest_settled};
}

} // namespace

PendingSessions::PendingSessions() : PendingSessions(Settings{}) {}

PendingSessions::PendingSessions(Settings settings, std::function<Clock::time_point()> now)
    : table_(std::make_shared<Table>()), now_(std::move(now)) {
  settings.total = std::max<std::size_t>(settings.total, 1);
  settings.per_peer = std::clamp<std::size_t>(settings.per_peer, 1, settings.total);
  table_->settings = settings;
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

std::optional<PendingSessions::Place>
PendingSessions::enter(const boost::asio::ip::address &address,
                       core::async::CancellationToken end) {
  const boost::asio::ip::address peer = http::peer_key(address);
  const Clock::time_point now = now_();
  std::optional<core::async::CancellationToken> ended;
  std::uint64_t id;
  {
    std::lock_guard lock(table_->mutex);
    auto &entries = table_->entries;
    const Settings &settings = table_->settings;
    const Room room =
        make_room(entries, peer, settings.total, settings.per_peer,
                  [&](const Entry &entry) { return now - entry.entered >= settings.grace; });
    if (room.refused) return std::nullopt;
    if (room.ended) {
      const auto found = entries.find(*room.ended);
      ended = found->second.end;
      entries.erase(found);
    }
    id = table_->next_id++;
    entries.emplace(id, Entry{peer, std::move(end), now});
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

std::chrono::seconds PendingSessions::retry_after() const {
  return std::max(std::chrono::ceil<std::chrono::seconds>(table_->settings.grace),
                  std::chrono::seconds(1));
}

} // namespace gateway::browser_transport
