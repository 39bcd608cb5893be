#include "apps/server/gateway/http/occupancy.h"

#include "apps/server/gateway/http/peer.h"

namespace gateway::http {

std::optional<Occupancy::Slot> Occupancy::enter(const boost::asio::ip::address &peer) {
  const boost::asio::ip::address key = peer_key(peer);
  std::optional<core::async::CancellationToken> to_close;
  std::uint64_t id = 0;
  core::async::CancellationToken closed;
  {
    std::lock_guard lock(mutex_);
    const auto own = per_peer_.find(key);
    if (own != per_peer_.end() && own->second >= peer_limit_ &&
        !take_waiting_locked(&key, to_close)) {
      return std::nullopt;
    }
    if (held_.size() >= total_limit_ && !take_waiting_locked(nullptr, to_close)) {
      return std::nullopt;
    }
    id = next_++;
    const std::uint64_t turn = next_++;
    held_.emplace(id, Held{key, closed, turn});
    waiting_.emplace(turn, id);
    ++per_peer_[key];
  }
  // Outside the lock: cancelling wakes the other connection's task.
  if (to_close) to_close->cancel();
  return Slot(shared_from_this(), id, std::move(closed));
}

std::size_t Occupancy::held() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

void Occupancy::leave(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  // A place taken for a newcomer was given up already.
  if (const auto held = held_.find(id); held != held_.end()) drop_locked(held);
}

void Occupancy::set_waiting(std::uint64_t id, bool waiting) {
  std::lock_guard lock(mutex_);
  const auto held = held_.find(id);
  if (held == held_.end()) return;
  if (held->second.waiting_turn) {
    waiting_.erase(*held->second.waiting_turn);
    held->second.waiting_turn.reset();
  }
  if (waiting) {
    const std::uint64_t turn = next_++;
    held->second.waiting_turn = turn;
    waiting_.emplace(turn, id);
  }
}

bool Occupancy::take_waiting_locked(const boost::asio::ip::address *key,
                                    std::optional<core::async::CancellationToken> &to_close) {
  for (const auto &[turn, id] : waiting_) {
    const auto held = held_.find(id);
    if (key != nullptr && held->second.key != *key) continue;
    to_close = held->second.closed;
    drop_locked(held);
    return true;
  }
  return false;
}

void Occupancy::drop_locked(std::map<std::uint64_t, Held>::iterator held) {
  if (held->second.waiting_turn) waiting_.erase(*held->second.waiting_turn);
  const auto count = per_peer_.find(held->second.key);
  if (count != per_peer_.end() && --count->second == 0) per_peer_.erase(count);
  held_.erase(held);
}

} // namespace gateway::http
