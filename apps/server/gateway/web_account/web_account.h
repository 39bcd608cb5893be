#pragma once
// The account store: the account file's data and connection targets (one lock), and the login
// sessions signed in against it (another). When both are needed `sessions` is taken first.
//
// A login session is a random token handed to the browser in the cookie "calloverdine_session".
// It ends at logout, 30 days after it opened (the cookie's own lifetime), or when the account has
// 64 newer ones; ending a session cancels the browser sessions it authenticated.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "apps/server/gateway/web_account/account_file.h"
#include "apps/server/gateway/web_account/host_info.h"
#include "core/async/cancellation.h"

namespace gateway::web_account {

inline constexpr std::chrono::seconds kSessionLifetime{2592000};
inline constexpr std::size_t kMaxLoginSessions = 64;

// A saved host as a browser submits it; absent certificate or token keep the stored ones.
struct RemoteHostInput {
  std::string id;
  std::string label;
  SocketAddress server;
  std::string server_name;
  std::optional<std::string> certificate_pem;
  std::optional<std::string> auth_token;
};
bool read_json(core::json::Reader &r, RemoteHostInput &v);

// A saved host as browsers see it: never its certificate or token.
struct RemoteHostInfo {
  std::string id;
  std::string label;
  SocketAddress server;
  std::string server_name;
};
void write_json(core::json::Writer &w, const RemoteHostInfo &v);

// A saved host's connection target, and the host as a browser is offered it.
struct HostTarget {
  HostInfo host;
  shared_client::ClientConfig config;
};

struct LoginSession {
  // The WorkOS user's name; none for a password sign-in.
  std::optional<std::string> user;
  core::async::CancellationToken cancel;
  std::chrono::steady_clock::time_point opened;
};

// A live login session as those who rely on it see it: cancelled when it ends early (logout, or
// 64 newer ones), and when it expires by the account's clock.
struct LiveSession {
  core::async::CancellationToken cancel;
  std::chrono::steady_clock::time_point expires;
};

class WebAccount {
public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Opens the account file, making it with `credentials` and the `seed` hosts when it does not
  // exist. Errors: "read web account file" / "read web account" over the cause, "unsupported web
  // account version", and those of `build_targets` and `persist`.
  static core::Result<std::shared_ptr<WebAccount>> load(std::filesystem::path path,
                                                        std::vector<SavedRemoteHost> seed,
                                                        const Credentials &credentials = {});

  const std::filesystem::path &path() const { return path_; }

  // --- login sessions
  // Error: "operating system randomness is unavailable".
  core::Result<std::string> open_session(std::optional<std::string> user);
  // Both compared in full, in constant time. Error: "Incorrect username or password.".
  core::Result<std::string> login(std::string_view username, std::string_view password);
  void logout(std::string_view token);
  // The live session's cancellation token.
  std::optional<core::async::CancellationToken> session(std::string_view token);
  std::optional<LiveSession> live_session(std::string_view token);
  // The session's user: its own name, or the account's for a password session.
  std::optional<std::string> session_user(std::string_view token);
  std::string username();
  // Whether the account's password is this one (a whole digest's work: not on a loop thread).
  bool has_password(std::string_view password);

  // --- saved remote hosts
  // Validates the whole new list, rewrites the file and only then changes memory. Errors: "A
  // daemon certificate is required.", "A daemon token is required.", those of `build_targets`
  // and `persist`.
  core::Status save_remote_host(RemoteHostInput input);
  // Removes every host with the id (none is no error) and rewrites the file.
  core::Status remove_remote_host(std::string_view id);
  std::vector<RemoteHostInfo> remote_hosts();
  // The saved hosts whole, certificates and tokens included.
  std::vector<SavedRemoteHost> saved_hosts();
  std::vector<HostInfo> hosts();
  // The host's target; without an id the first saved host's.
  std::optional<HostTarget> target(std::optional<std::string_view> id);

  // Replaces the clock that session ages are measured with (tests).
  void use_clock(Clock clock);

private:
  struct State {
    std::mutex mutex;
    AccountData data;
    Targets targets;
  };
  struct Sessions {
    std::mutex mutex;
    std::unordered_map<std::string, LoginSession> table;
  };

  WebAccount(std::filesystem::path path, AccountData data, Targets targets)
      : path_(std::move(path)) {
    state_.data = std::move(data);
    state_.targets = std::move(targets);
  }
  // Ends the sessions past their lifetime; `sessions_.mutex` held.
  void expire_locked(std::chrono::steady_clock::time_point now);
  // Writes `data` and takes it and `targets` as the stored state; `state_.mutex` held.
  core::Status commit_locked(AccountData data, Targets targets);

  std::filesystem::path path_;
  State state_;
  Sessions sessions_;
  Clock clock_ = [] { return std::chrono::steady_clock::now(); };
};

// What a browser terminal session must present: a live login session's token on a gateway with
// an account, the gateway token on one without.
class BrowserAuth {
public:
  static BrowserAuth account(std::shared_ptr<WebAccount> account);
  static BrowserAuth token(std::string gateway_token);

  // The token that ends the browser session when cancelled. Errors: "sign in required" (account),
  // "authentication failed" (token; compared in constant time).
  core::Result<core::async::CancellationToken> authenticate(std::string_view presented) const;
  // Whether a login session is asked for (an account), rather than the gateway token.
  bool signs_in() const { return account_ != nullptr; }

private:
  std::shared_ptr<WebAccount> account_;
  std::string token_;
};

// The login-session token of a Cookie header value: the first "calloverdine_session" cookie
// holding 64 hexadecimal digits, in lower case.
std::optional<std::string> cookie_token(std::optional<std::string_view> cookie_header);
// The Set-Cookie value for a token, "; Secure" added when asked.
std::string session_cookie(std::string_view token, bool secure);
// The Set-Cookie value that clears the cookie.
inline constexpr std::string_view kClearedCookie =
    "calloverdine_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0";

} // namespace gateway::web_account
