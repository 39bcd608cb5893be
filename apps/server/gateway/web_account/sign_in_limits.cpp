#include "apps/server/gateway/web_account/sign_in_limits.h"

#include <algorithm>

#include "apps/server/gateway/http/peer.h"

namespace gateway::web_account {

SignInLimits::SignInLimits(Settings settings, std::function<Clock::time_point()> now)
    : settings_(settings), now_(std::move(now)) {}

std::string SignInLimits::peer_key(const boost::asio::ip::address &peer) {
  return "peer " + http::peer_key(peer).to_string();
}

std::string SignInLimits::name_key(std::string_view username) {
  return "name " + std::string(username.substr(0, kNameLimit));
}

std::optional<std::chrono::seconds> SignInLimits::admit(const boost::asio::ip::address &peer,
                                                        std::string_view username) {
  const Clock::time_point now = now_();
  const std::string peer_entry = peer_key(peer);
  const std::string name_entry = name_key(username);
  std::lock_guard lock(mutex_);
  if (auto left = wait_locked(peer_entry, name_entry, now)) return left;
  count_locked(peer_entry, now);
  count_locked(name_entry, now);
  return std::nullopt;
}

std::optional<std::chrono::seconds> SignInLimits::wait(const boost::asio::ip::address &peer,
                                                       std::string_view username) {
  const Clock::time_point now = now_();
  const std::string peer_entry = peer_key(peer);
  const std::string name_entry = name_key(username);
  std::lock_guard lock(mutex_);
  return wait_locked(peer_entry, name_entry, now);
}

void SignInLimits::succeeded(const boost::asio::ip::address &peer, std::string_view username) {
  std::lock_guard lock(mutex_);
  entries_.erase(peer_key(peer));
  entries_.erase(name_key(username));
}

std::size_t SignInLimits::tracked() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::optional<std::chrono::seconds>
SignInLimits::wait_locked(const std::string &peer, const std::string &name, Clock::time_point now) {
  Clock::time_point until = now;
  const auto from_peer = entries_.find(peer);
  if (from_peer != entries_.end()) until = from_peer->second.blocked_until;
  // A locked name holds back only the addresses that have tried within the window.
  const bool tried = from_peer != entries_.end() && now - from_peer->second.last < settings_.window;
  if (const auto for_name = entries_.find(name); tried && for_name != entries_.end()) {
    until = std::max(until, for_name->second.blocked_until);
  }
  if (until <= now) return std::nullopt;
  // Rounded up: a client that waits what it is told is never turned away again.
  const auto left = std::chrono::ceil<std::chrono::seconds>(until - now);
  return std::max(left, std::chrono::seconds(1));
}

void SignInLimits::count_locked(const std::string &key, Clock::time_point now) {
  auto found = entries_.find(key);
  if (found == entries_.end()) {
    make_room_locked(now);
    found = entries_.emplace(key, Entry{now, 0, now, 0, now}).first;
  }
  Entry &entry = found->second;
  // A lock-out long past is forgotten: the delays grow only while the failures go on.
  if (entry.lockouts > 0 && now - entry.last > settings_.longest_delay + settings_.window) {
    entry.lockouts = 0;
  }
  if (now - entry.window_start >= settings_.window) {
    entry.window_start = now;
    entry.failures = 0;
  }
  entry.last = now;
  if (++entry.failures < settings_.failures) return;
  auto delay = settings_.delay;
  for (unsigned i = 0; i < entry.lockouts && delay < settings_.longest_delay; ++i)
    delay *= 2;
  delay = std::min(delay, settings_.longest_delay);
  entry.blocked_until = now + delay;
  ++entry.lockouts;
  entry.failures = 0;
  entry.window_start = entry.blocked_until;
}

void SignInLimits::make_room_locked(Clock::time_point now) {
  if (entries_.size() < kMaxKeys) return;
  // Entries whose window and lock-out are both over tell nothing any more.
  std::erase_if(entries_, [&](const auto &item) {
    const Entry &entry = item.second;
    return entry.blocked_until <= now && now - entry.window_start >= settings_.window &&
           now - entry.last > settings_.longest_delay + settings_.window;
  });
  if (entries_.size() < kMaxKeys) return;
  entries_.erase(
      std::min_element(entries_.begin(), entries_.end(),
                       [](const auto &a, const auto &b) { return a.second.last < b.second.last; }));
}

} // namespace gateway::web_account
