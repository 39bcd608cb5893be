/*
 * Tracks places under one mutex: an arrival sits in a queue, oldest first, until admission turns
 * it into a bare count. Move-only handles return their place on destruction and share ownership of
 * the table, which therefore outlives them. Waiting plus admitted never exceeds the capacity,
 * since displacement swaps one arrival for another.
 */
#include "apps/server/terminal_host/shared_server/slots.h"

#include <algorithm>

namespace terminal_host::shared_server {

std::shared_ptr<Slots> Slots::make(std::size_t capacity, Clock::duration admission_grace,
                                   std::function<Clock::time_point()> now) {
  return std::shared_ptr<Slots>(new Slots(capacity, admission_grace, std::move(now)));
}

std::optional<Arriving> Slots::arrive(const core::async::CancellationToken &within) {
  std::lock_guard lock(mutex_);
  const Clock::time_point now = now_();
  // With capacity 2, one admitted client and one arrival aged 1.5 s, a 1 s grace lets the newcomer
  // displace that arrival; at 0.4 s the newcomer is refused.
  if (waiting_.size() + admitted_ >= capacity_) {
    if (waiting_.empty()) return std::nullopt;
    const Arrival &oldest = waiting_.front();
    const Clock::duration age = now > oldest.at ? now - oldest.at : Clock::duration::zero();
    if (age < grace_) return std::nullopt;
    // Firing only wakes the displaced connection's task; it never runs here.
    oldest.displaced.cancel();
    // `oldest` refers into the deque, so the pop comes after its last use.
    waiting_.pop_front();
  }
  const std::uint64_t id = next_id_++;
  core::async::CancellationToken displaced = within.child();
  waiting_.push_back(Arrival{id, displaced, now});
  return Arriving(shared_from_this(), std::move(displaced), id);
}

std::optional<TurnedAway> Slots::turn_away() {
  std::lock_guard lock(mutex_);
  if (turned_away_ >= kTurnedAwayAtOnce) return std::nullopt;
  ++turned_away_;
  return TurnedAway(shared_from_this());
}

bool Slots::admit(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(waiting_.begin(), waiting_.end(),
                               [&](const Arrival &arrival) { return arrival.id == id; });
  // Displacement already removed the id; the shared lock lets only one of the two win.
  if (it == waiting_.end()) return false;
  waiting_.erase(it);
  ++admitted_;
  return true;
}

void Slots::give_back(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(waiting_, [&](const Arrival &arrival) { return arrival.id == id; });
}

void Slots::free_admitted() {
  std::lock_guard lock(mutex_);
  --admitted_;
}

Arriving::~Arriving() {
  if (slots_) slots_->give_back(id_);
}

std::optional<Admitted> Arriving::admit() && {
  // Emptying `slots_` leaves the destructor nothing to give back, whether or not admission
  // succeeds.
  auto slots = std::move(slots_);
  if (!slots->admit(id_)) return std::nullopt;
  return Admitted(std::move(slots));
}

TurnedAway::~TurnedAway() {
  if (!slots_) return;
  std::lock_guard lock(slots_->mutex_);
  --slots_->turned_away_;
}

Admitted::~Admitted() {
  if (slots_) slots_->free_admitted();
}

} // namespace terminal_host::shared_server
