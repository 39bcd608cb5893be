#include "apps/server/gateway/browser_transport/handshakes.h"

#include <algorithm>
#include <utility>

namespace gateway::browser_transport {
namespace {

Handshakes::Settings bounded(Handshakes::Settings settings) {
  settings.total = std::max<std::size_t>(settings.total, 1);
  settings.per_peer = std::clamp<std::size_t>(settings.per_peer, 1, settings.total);
  return settings;
}

} // namespace

Handshakes::Handshakes() : Handshakes(Settings{}) {}

Handshakes::Handshakes(Settings settings, std::function<Clock::time_point()> now)
    : table_(std::make_shared<Table>(bounded(settings))), now_(std::move(now)) {}

Handshakes::Place::Place(Place &&other) noexcept
    : table_(std::move(other.table_)), id_(std::exchange(other.id_, 0)) {}

Handshakes::Place &Handshakes::Place::operator=(Place &&other) noexcept {
  if (this != &other) {
    leave();
    table_ = std::move(other.table_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Handshakes::Place::leave() {
  if (!table_) return;
  {
    std::lock_guard lock(table_->mutex);
    table_->shares.leave(id_);
  }
  table_.reset();
}

std::optional<Handshakes::Place> Handshakes::enter(const boost::asio::ip::address &peer,
                                                   core::async::CancellationToken end) {
  const Clock::time_point now = now_();
  std::optional<Shares::Entered> entered;
  {
    std::lock_guard lock(table_->mutex);
    const Shares &shares = table_->shares;
    const std::size_t newcomer_holds = shares.held(peer);
    if (newcomer_holds >= table_->settings.per_peer) return std::nullopt;
    const std::chrono::milliseconds stalled = table_->settings.stalled;
    entered = table_->shares.enter(peer, Entry{std::move(end), peer, now}, [&](const Entry &entry) {
      return shares.held(entry.peer) > newcomer_holds || now - entry.entered >= stalled;
    });
  }
  if (!entered) return std::nullopt;
  // Outside the lock: the displaced handshake may wake at once.
  if (entered->displaced) entered->displaced->end.cancel();
  return Place(table_, entered->id);
}

std::size_t Handshakes::size() const {
  std::lock_guard lock(table_->mutex);
  return table_->shares.size();
}

} // namespace gateway::browser_transport
