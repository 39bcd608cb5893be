#include "apps/server/gateway/http/occupancy.h"

namespace gateway::http {

std::optional<Occupancy::Slot> Occupancy::enter(const boost::asio::ip::address &peer,
                                                core::async::CancellationToken closed) {
  const Clock::time_point now = now_();
  std::optional<Shares::Entered> entered;
  {
    std::lock_guard lock(mutex_);
    const std::size_t held = shares_.held(peer);
    const boost::asio::ip::address key = peer_key(peer);
    const VouchedPeers::Snapshot seen = vouched_->snapshot(now);
    const bool proven = seen.vouched(peer);
    const auto rank = [&](const Holder &holder) { return holder.rank(now); };
    // A vouched peer's newcomer takes a stranger's place before one of its own.
    if (proven) {
      entered = shares_.enter(
          peer, Holder{closed, peer, now, std::nullopt, Wait::ask},
          [&](const Holder &holder) { return !seen.vouched(holder.peer); }, rank);
    }
    if (!entered) {
      entered = shares_.enter(
          peer, Holder{closed, peer, now, std::nullopt, Wait::ask},
          [&](const Holder &holder) {
            if (peer_key(holder.peer) == key) return true;
            // Proof goes first: a stranger's newcomer never takes a vouched peer's place.
            if (const bool theirs = seen.vouched(holder.peer); theirs != proven) return proven;
            return shares_.held(holder.peer) > held || now - holder.waiting >= kStalled;
          },
          rank);
    }
  }
  if (!entered) return std::nullopt;
  // Outside the lock: cancelling wakes the other connection's task.
  if (entered->displaced) entered->displaced->closed.cancel();
  return Slot(shared_from_this(), entered->id, std::move(closed));
}

std::size_t Occupancy::held() const {
  std::lock_guard lock(mutex_);
  return shares_.size();
}

void Occupancy::leave(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  shares_.leave(id);
}

void Occupancy::set_waiting(std::uint64_t id, Wait wait) {
  std::lock_guard lock(mutex_);
  shares_.yield(id);
  if (Holder *holder = shares_.find(id)) {
    holder->waiting = now_();
    holder->wait = wait;
  }
}

void Occupancy::keep(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  shares_.keep(id);
}

void Occupancy::vouch(std::uint64_t id, std::optional<VouchedPeers::SignIn> sign_in) {
  std::lock_guard lock(mutex_);
  // A connection signed in again after its sign-in ended vouches anew.
  if (Holder *holder = shares_.find(id); holder && !holder->proven(now_())) {
    holder->voucher.emplace(vouched_->vouch(holder->peer, std::move(sign_in)));
  }
}

} // namespace gateway::http
