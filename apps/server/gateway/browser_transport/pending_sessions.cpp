#include "apps/server/gateway/browser_transport/pending_sessions.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace gateway::browser_transport {
namespace {

PendingSessions::Settings bounded(PendingSessions::Settings settings) {
  settings.total = std::max<std::size_t>(settings.total, 1);
  settings.per_peer = std::clamp<std::size_t>(settings.per_peer, 1, settings.total);
  return settings;
}

} // namespace

PendingSessions::PendingSessions() : PendingSessions(Settings{}) {}

PendingSessions::PendingSessions(Settings settings, std::function<Clock::time_point()> now)
    : table_(std::make_shared<Table>(bounded(settings))), now_(std::move(now)) {}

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
    table_->shares.leave(id_);
  }
  table_.reset();
}

std::optional<PendingSessions::Place>
PendingSessions::enter(const boost::asio::ip::address &peer, core::async::CancellationToken end) {
  const Clock::time_point now = now_();
  std::optional<Shares::Entered> entered;
  {
    std::lock_guard lock(table_->mutex);
    const std::chrono::milliseconds grace = table_->settings.grace;
    entered = table_->shares.enter(peer, Entry{std::move(end), now},
                                   [&](const Entry &entry) { return now - entry.entered >= grace; });
  }
  if (!entered) return std::nullopt;
  // Outside the lock: the ended session may wake at once.
  if (entered->displaced) entered->displaced->end.cancel();
  return Place(table_, entered->id);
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
  return table_->shares.size();
}

std::chrono::seconds PendingSessions::retry_after() const {
  return std::max(std::chrono::ceil<std::chrono::seconds>(table_->settings.grace),
                  std::chrono::seconds(1));
}

} // namespace gateway::browser_transport
