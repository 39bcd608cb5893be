#include "apps/server/gateway/browser_transport/peer_places.h"

#include <algorithm>
#include <utility>

namespace gateway::browser_transport {

PeerPlaces::Table::Table(std::size_t total, std::size_t per_peer, PastShare past_share)
    : per_peer(per_peer), past_share(past_share),
      // A newcomer that waits past its share is kept out by `enter` itself: its peer's share is
      // then not the table's to keep, which would end a place of its own peer that is still
      // going.
      shares({total, past_share == PastShare::waits ? total : per_peer}) {}

PeerPlaces::PeerPlaces(std::size_t total, std::size_t per_peer, PastShare past_share,
                       std::function<Clock::time_point()> now)
    : now_(std::move(now)) {
  total = std::max<std::size_t>(total, 1);
  table_ = std::make_shared<Table>(total, std::clamp<std::size_t>(per_peer, 1, total), past_share);
}

PeerPlaces::Place::Place(Place &&other) noexcept
    : table_(std::move(other.table_)), id_(std::exchange(other.id_, 0)) {}

PeerPlaces::Place &PeerPlaces::Place::operator=(Place &&other) noexcept {
  if (this != &other) {
    leave();
    table_ = std::move(other.table_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void PeerPlaces::Place::leave() {
  if (!table_) return;
  {
    std::lock_guard lock(table_->mutex);
    table_->shares.leave(id_);
  }
  table_.reset();
}

std::optional<PeerPlaces::Place> PeerPlaces::settle(std::optional<Shares::Entered> entered) {
  if (!entered) return std::nullopt;
  if (entered->displaced) entered->displaced->end.cancel();
  return Place(table_, entered->id);
}

std::size_t PeerPlaces::size() const {
  std::lock_guard lock(table_->mutex);
  return table_->shares.size();
}

} // namespace gateway::browser_transport
