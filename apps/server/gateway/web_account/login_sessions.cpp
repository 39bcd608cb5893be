// The login-session half of the account store, the browser authentication and the cookie.
#include <openssl/crypto.h>

#include <algorithm>

#include "apps/server/gateway/web_account/password.h"
#include "apps/server/gateway/web_account/web_account.h"
#include "core/host/auth.h"
#include "core/text/trim.h"

namespace gateway::web_account {
namespace {

// Equal length and bytes, every byte looked at whatever the first difference.
bool equal_in_constant_time(std::string_view a, std::string_view b) {
  // When the lengths differ, a is compared with itself, which keeps the read of a.size() bytes
  // inside a buffer of that size. That comparison succeeds, so same_size alone makes the answer
  // false: "ab" against "abc" gives 0 & 1.
  const bool same_size = a.size() == b.size();
  const std::string_view other = same_size ? b : a;
  const bool same_bytes = CRYPTO_memcmp(a.data(), other.data(), a.size()) == 0;
  return same_size & same_bytes;
}

} // namespace

void WebAccount::use_clock(Clock clock) {
  std::lock_guard lock(sessions_.mutex);
  clock_ = std::move(clock);
}

// The caller holds sessions_.mutex. A session ages from its opening and a lookup does not renew
// it; one whose age equals kSessionLifetime is already expired.
void WebAccount::expire_locked(std::chrono::steady_clock::time_point now) {
  std::erase_if(sessions_.table, [&](const auto &entry) {
    if (now - entry.second.opened < kSessionLifetime) return false;
    entry.second.cancel.cancel();
    return true;
  });
}

// The token is generated before locking, so a failure leaves the table as it was. An absent user
// marks a session of the account itself, which session_user answers with the account's current
// name.
core::Result<std::string> WebAccount::open_session(std::optional<std::string> user) {
  const core::auth::SecretToken token = TRY(core::auth::SecretToken::generate());
  std::lock_guard lock(sessions_.mutex);
  const auto now = clock_();
  expire_locked(now);
  // Expired sessions were dropped just above, so a live one is given up only if the table is still
  // full. The one opened first goes, cancelled before it is erased.
  if (sessions_.table.size() >= kMaxLoginSessions) {
    auto oldest = std::min_element(
        sessions_.table.begin(), sessions_.table.end(),
        [](const auto &a, const auto &b) { return a.second.opened < b.second.opened; });
    oldest->second.cancel.cancel();
    sessions_.table.erase(oldest);
  }
  sessions_.table[token.text()] = LoginSession{std::move(user), {}, now};
  return token.text();
}

core::Result<std::string> WebAccount::login(std::string_view username, std::string_view password) {
  std::string digest;
  bool same_user = false;
  {
    // The digest is copied out under the lock so that the slow derivation below does not hold up
    // other users of state_. The lock is also released before open_session takes sessions_.mutex.
    std::lock_guard lock(state_.mutex);
    same_user = equal_in_constant_time(username, state_.data.username);
    digest = state_.data.password;
  }
  // The digest is computed whatever the name, so a wrong name takes as long as a wrong password.
  const bool matches = password_matches(digest, password) & same_user;
  if (!matches) return core::Error("Incorrect username or password.");
  return open_session(std::nullopt);
}

void WebAccount::logout(std::string_view token) {
  std::lock_guard lock(sessions_.mutex);
  const auto found = sessions_.table.find(std::string(token));
  if (found == sessions_.table.end()) return;
  found->second.cancel.cancel();
  sessions_.table.erase(found);
}

std::optional<core::async::CancellationToken> WebAccount::session(std::string_view token) {
  auto live = live_session(token);
  if (!live) return std::nullopt;
  return std::move(live->cancel);
}

std::optional<LiveSession> WebAccount::live_session(std::string_view token) {
  std::lock_guard lock(sessions_.mutex);
  expire_locked(clock_());
  const auto found = sessions_.table.find(std::string(token));
  if (found == sessions_.table.end()) return std::nullopt;
  return LiveSession{found->second.cancel, found->second.opened + kSessionLifetime};
}

std::optional<std::string> WebAccount::session_user(std::string_view token) {
  std::lock_guard lock(sessions_.mutex);
  expire_locked(clock_());
  const auto found = sessions_.table.find(std::string(token));
  if (found == sessions_.table.end()) return std::nullopt;
  if (found->second.user) return found->second.user;
  // username() takes state_.mutex while sessions_.mutex is held here. Code that needs both must
  // lock in this order, or two threads could wait for each other.
  return username();
}

BrowserAuth BrowserAuth::account(std::shared_ptr<WebAccount> account) {
  BrowserAuth auth;
  auth.account_ = std::move(account);
  return auth;
}

BrowserAuth BrowserAuth::token(std::string gateway_token) {
  BrowserAuth auth;
  auth.token_ = std::move(gateway_token);
  return auth;
}

core::Result<core::async::CancellationToken>
BrowserAuth::authenticate(std::string_view presented) const {
  if (account_) {
    if (auto cancel = account_->session(presented)) return *cancel;
    return core::Error("sign in required");
  }
  const core::auth::SecretToken stored(token_);
  if (!stored.matches(core::auth::SecretToken(std::string(presented)))) {
    return core::Error("authentication failed");
  }
  // This token belongs to no login session, so neither logout nor expiry cancels it.
  return core::async::CancellationToken();
}

std::optional<std::string> cookie_token(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  // One byte outside tab and printable ASCII rejects the whole header, not just the piece that
  // holds it.
  for (const char c : *header) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7e)) return std::nullopt;
  }
  std::string_view rest = *header;
  // Goes through the pieces between semicolons and returns the first value of the right name that
  // from_hex accepts. A rejected value does not end the search, so a later cookie of the same name
  // can still be used.
  while (true) {
    const std::size_t semi = rest.find(';');
    const std::string_view piece = core::text::trim_blanks(rest.substr(0, semi));
    const std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == "calloverdine_session") {
      const std::string_view value = core::text::trim_blanks(piece.substr(eq + 1));
      if (auto token = core::auth::SecretToken::from_hex(value)) {
        return token->text();
      }
    }
    if (semi == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semi + 1);
  }
}

std::string session_cookie(std::string_view token, bool secure) {
  // Max-Age is in seconds: 2592000 / 86400 = 30 days. The token is written without escaping, so it
  // must hold no semicolon.
  std::string cookie = fmt::format(
      "calloverdine_session={}; Path=/; HttpOnly; SameSite=Lax; Max-Age=2592000", token);
  if (secure) cookie += "; Secure";
  return cookie;
}

} // namespace gateway::web_account
