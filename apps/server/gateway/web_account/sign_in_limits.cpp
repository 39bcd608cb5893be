/*
 * Decides whether a password sign-in may go ahead now or how many seconds it must wait. One mutex
 * guards two tables: entries_ counts attempts and lock-outs by address and by name, and known_
 * remembers the addresses and cookies of successful sign-ins. The expected order is known, admit,
 * the password check, and succeeded for a right password; a wrong one needs no report, as admit
 * has already counted it. Methods ending in _locked expect the mutex to be held.
 */
#include "apps/server/gateway/web_account/sign_in_limits.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>

#include "apps/server/gateway/http/peer.h"

namespace gateway::web_account {

SignInLimits::SignInLimits(Settings settings, std::function<Clock::time_point()> now)
    : settings_(settings), now_(std::move(now)) {}

// The prefixes keep addresses, names and cookies apart in the tables they share, so an account
// named like an address still has a count of its own.
std::string SignInLimits::peer_key(const boost::asio::ip::address &peer) {
  return "peer " + http::peer_key(peer).to_string();
}

std::string SignInLimits::name_key(std::string_view username) {
  return "name " + std::string(username.substr(0, kNameLimit));
}

std::string SignInLimits::cookie_key(std::string_view token) {
  // Kept as a digest: the table is no second copy of anyone's session.
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char *>(token.data()), token.size(), digest.data());
  return "cookie " + std::string(reinterpret_cast<const char *>(digest.data()), digest.size());
}

bool SignInLimits::known(const boost::asio::ip::address &peer,
                         const std::optional<std::string> &cookie) {
  const std::string by_peer = peer_key(peer);
  std::lock_guard lock(mutex_);
  if (known_.contains(by_peer)) return true;
  return cookie && known_.contains(cookie_key(*cookie));
}

std::optional<std::chrono::seconds> SignInLimits::admit(const boost::asio::ip::address &peer,
                                                        std::string_view username, bool known) {
  const Clock::time_point now = now_();
  const std::string peer_entry = peer_key(peer);
  const std::string name_entry = name_key(username);
  std::lock_guard lock(mutex_);
  // The wait is computed and the attempt counted under one lock; with a gap between them, several
  // attempts could take the last place together. A refused attempt counts nothing, so retrying
  // does not lengthen a lock-out.
  if (auto left = wait_locked(peer_entry, name_entry, known, now)) return left;
  count_locked(peer_entry, now);
  count_locked(name_entry, now);
  if (!known) ++entry_locked(name_entry, now).checks;
  return std::nullopt;
}

std::optional<std::chrono::seconds> SignInLimits::wait(const boost::asio::ip::address &peer,
                                                       std::string_view username, bool known) {
  const Clock::time_point now = now_();
  const std::string peer_entry = peer_key(peer);
  const std::string name_entry = name_key(username);
  std::lock_guard lock(mutex_);
  return wait_locked(peer_entry, name_entry, known, now);
}

void SignInLimits::succeeded(const boost::asio::ip::address &peer, std::string_view username,
                             std::string_view session_token) {
  const Clock::time_point now = now_();
  const std::string peer_entry = peer_key(peer);
  std::lock_guard lock(mutex_);
  entries_.erase(peer_entry);
  // The name's failures go; its checks in this interval stay spent, or a crowd could renew
  // them with each of the owner's sign-ins.
  if (const auto found = entries_.find(name_key(username)); found != entries_.end()) {
    Entry &entry = found->second;
    entry.failures = 0;
    entry.window_start = now;
    // A lock that ends now is no lock, since wait_locked refuses only when the end lies after now.
    entry.blocked_until = now;
    entry.lockouts = 0;
  }
  remember_locked(peer_entry, now);
  if (!session_token.empty()) remember_locked(cookie_key(session_token), now);
}

std::size_t SignInLimits::tracked() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::optional<std::chrono::seconds> SignInLimits::wait_locked(const std::string &peer,
                                                              const std::string &name, bool known,
                                                              Clock::time_point now) {
  Clock::time_point until = now;
  const auto from_peer = entries_.find(peer);
  if (from_peer != entries_.end()) until = from_peer->second.blocked_until;
  // A locked name holds back only the addresses that have tried within the window.
  const bool tried = from_peer != entries_.end() && now - from_peer->second.last < settings_.window;
  const auto for_name = entries_.find(name);
  if (tried && for_name != entries_.end()) {
    until = std::max(until, for_name->second.blocked_until);
  }
  // The name's checks for addresses not known, spent until the interval ends.
  if (!known && for_name != entries_.end()) {
    const Entry &entry = for_name->second;
    // Nothing is reset here, so a count left from an interval that is over has to be recognised
    // and passed over.
    if (now - entry.checks_start < settings_.check_interval && entry.checks >= settings_.checks) {
      until = std::max(until, entry.checks_start + settings_.check_interval);
    }
  }
  if (until <= now) return std::nullopt;
  // Rounded up: a client that waits what it is told is never turned away again.
  const auto left = std::chrono::ceil<std::chrono::seconds>(until - now);
  return std::max(left, std::chrono::seconds(1));
}

SignInLimits::Entry &SignInLimits::entry_locked(const std::string &key, Clock::time_point now) {
  auto found = entries_.find(key);
  if (found == entries_.end()) {
    // Room is made before the insertion, so the table stays within kMaxKeys and the new entry
    // cannot be the one removed.
    make_room_locked(now);
    found = entries_.emplace(key, Entry{now, 0, now, 0, now, now, 0}).first;
  }
  Entry &entry = found->second;
  if (now - entry.checks_start >= settings_.check_interval) {
    entry.checks_start = now;
    entry.checks = 0;
  }
  return entry;
}

void SignInLimits::count_locked(const std::string &key, Clock::time_point now) {
  Entry &entry = entry_locked(key, now);
  // A lock-out long past is forgotten: the delays grow only while the failures go on.
  if (entry.lockouts > 0 && now - entry.last > settings_.longest_delay + settings_.window) {
    entry.lockouts = 0;
  }
  if (now - entry.window_start >= settings_.window) {
    entry.window_start = now;
    entry.failures = 0;
  }
  // Set after the lock-out test above, which needs the time of the previous attempt.
  entry.last = now;
  if (++entry.failures < settings_.failures) return;
  // With the default settings successive lock-outs last 30, 60, 120, 240 and 480 s, then 900 s,
  // since 960 is cut to the longest delay. The loop ends once that is reached, so a large lockouts
  // count cannot overflow the delay.
  auto delay = settings_.delay;
  for (unsigned i = 0; i < entry.lockouts && delay < settings_.longest_delay; ++i)
    delay *= 2;
  delay = std::min(delay, settings_.longest_delay);
  entry.blocked_until = now + delay;
  ++entry.lockouts;
  entry.failures = 0;
  // The next window starts when the lock ends. Attempts let through before then still count: a
  // window that starts in the future has a negative age, so it is not reset.
  entry.window_start = entry.blocked_until;
}

void SignInLimits::make_room_locked(Clock::time_point now) {
  if (entries_.size() < kMaxKeys) return;
  // Entries whose window and lock-out are both over tell nothing any more.
  std::erase_if(entries_, [&](const auto &item) {
    const Entry &entry = item.second;
    return entry.blocked_until <= now && now - entry.window_start >= settings_.window &&
           now - entry.last > settings_.longest_delay + settings_.window &&
           now - entry.checks_start >= settings_.check_interval;
  });
  if (entries_.size() < kMaxKeys) return;
  // No sweep freed a place, so the entry counted longest ago goes; one place is all entry_locked
  // needs.
  entries_.erase(
      std::min_element(entries_.begin(), entries_.end(),
                       [](const auto &a, const auto &b) { return a.second.last < b.second.last; }));
}

void SignInLimits::remember_locked(std::string key, Clock::time_point now) {
  known_.insert_or_assign(std::move(key), now);
  // One insertion exceeds the limit by at most one, so removing the oldest sign-in restores it.
  if (known_.size() <= kMaxKnown) return;
  known_.erase(std::min_element(known_.begin(), known_.end(),
                                [](const auto &a, const auto &b) { return a.second < b.second; }));
}

} // namespace gateway::web_account
