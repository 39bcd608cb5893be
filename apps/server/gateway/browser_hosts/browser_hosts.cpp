/*
 * Settles which hosts a browser may reach and turns a host id or request path into the target its
 * session connects to. Loading a registry ends in one of two states: with an account, the account
 * answers every later question and `hosts` is not consulted; without one, the checked registry
 * entries in `hosts` do. `target`, `startup` and `authentication` therefore each test `account`
 * first. Local mode skips the registry and holds a single unnamed host. Paths are only parsed
 * here: the id found in one goes through the same lookup as any other.
 */
#include "apps/server/gateway/browser_hosts/browser_hosts.h"

#include <algorithm>
#include <set>

#include "core/host/auth.h"
#include "core/storage/file_io.h"
#include "core/text/fit_text.h"
#include "core/text/log_text.h"

namespace gateway::browser_hosts {
namespace {

namespace fs = std::filesystem;

const core::log::Target kLog("gateway::browser_hosts");

// A copied Local shares its `host` with the original through the shared pointer, so sessions
// opened from copies meet in the same SessionHost.
BrowserTarget copy_of(const BrowserTarget &target) { return target; }

std::string name_of(const HostInfo &host) { return host.label.empty() ? host.id : host.label; }

// How the registry's hosts differ from those the account file holds, a few words per host; none
// when they agree, or when the registry lists none and so leaves them to the account. A token or
// certificate file that cannot be read differs.
template <class Resolve>
std::vector<std::string> differences(const std::vector<HostProfile> &listed,
                                     const std::vector<web_account::SavedRemoteHost> &saved,
                                     const Resolve &resolve) {
  // With a and b listed, and b (under another label) and c saved, the result is "a is not in the
  // account", "b: label", "c is only in the account".
  std::vector<std::string> out;
  if (listed.empty()) return out;
  for (const HostProfile &host : listed) {
    const auto same = std::ranges::find(saved, host.id, &web_account::SavedRemoteHost::id);
    if (same == saved.end()) {
      out.push_back(fmt::format("{} is not in the account", host.id));
      continue;
    }
    std::vector<std::string_view> fields;
    if (host.label != same->label) fields.push_back("label");
    if (!(host.server == same->server)) fields.push_back("server");
    if (host.server_name != same->server_name) fields.push_back("server_name");
    // The account keeps the certificate's text rather than its path, so the file is read again and
    // compared whole; a changed line ending already counts as a difference.
    const auto pem = storage::read_file(resolve(host.trust_cert));
    if (!pem || *pem != same->certificate_pem) fields.push_back("trust_cert");
    const auto text =
        core::auth::read_token_file(resolve(host.token_file), core::auth::kHostTokenLimit);
    // The file's text goes through `from_hex` before the comparison, so it is the parsed token's
    // text that is held against the saved one. Only the field's name goes into the result, never
    // the token, because the caller logs these words.
    const auto token = text ? core::auth::SecretToken::from_hex(*text) : text.error();
    if (!token || token->text() != same->auth_token) fields.push_back("token_file");
    if (!fields.empty()) out.push_back(fmt::format("{}: {}", host.id, fmt::join(fields, ", ")));
  }
  // The first pass cannot see hosts that exist only in the account, hence this second one in the
  // other direction.
  for (const web_account::SavedRemoteHost &host : saved) {
    if (std::ranges::find(listed, host.id, &HostProfile::id) == listed.end()) {
      out.push_back(fmt::format("{} is only in the account", host.id));
    }
  }
  return out;
}

} // namespace

bool read_json(core::json::Reader &r, HostProfile &v) {
  return r.read_struct("HostProfile",
                       {
                           core::json::field("id", v.id),
                           core::json::field("label", v.label),
                           core::json::field("server", v.server, web_account::read_socket_address),
                           core::json::field("server_name", v.server_name).defaulted(),
                           core::json::field("trust_cert", v.trust_cert),
                           core::json::field("token_file", v.token_file),
                       });
}

// `workos` stays a raw JSON value here; `load` parses it once it knows that an account file is
// named.
bool read_json(core::json::Reader &r, Registry &v) {
  return r.read_struct("Registry",
                       {
                           core::json::field("account_file", v.account_file),
                           core::json::field("account_username", v.account_username),
                           core::json::field("account_password", v.account_password),
                           core::json::field("workos", v.workos),
                           core::json::field("auto_connect", v.auto_connect).defaulted(),
                           core::json::field("hosts", v.hosts),
                       });
}

void write_json(core::json::Writer &w, const StartupHosts &v) {
  w.begin_object();
  w.field("hosts", v.hosts);
  w.field("account", v.account);
  w.field_if_some("username", v.username);
  w.field_if_some("auth_token", v.auth_token);
  w.end_object();
}

core::Result<BrowserHosts> BrowserHosts::load(const fs::path &registry_path,
                                              storage::Provisional *made) {
  const std::string text = TRY(storage::read_file(registry_path));
  Registry registry = TRY(core::json::parse<Registry>(text).with_context(
      [&] { return fmt::format("read browser hosts {}", registry_path.string()); }));
  // Joining with an absolute path yields that path alone: under /etc/app, "host.pem" becomes
  // /etc/app/host.pem while "/srv/host.pem" stays as it is.
  const fs::path base = registry_path.parent_path();
  const auto resolve = [&](const std::string &path) { return base / fs::path(path); };

  BrowserHosts out;
  // An explicit null counts as no section at all, so it does not demand an account file.
  if (registry.workos && !registry.workos->is_null()) {
    if (!registry.account_file) return core::Error("workos sign-in needs an account_file");
    auto workos = TRY(core::json::parse<web_workos::WorkosConfig>(registry.workos->to_string()));
    out.workos = TRY(web_workos::WorkosSignIn::make(std::move(workos)));
  }
  out.list_hosts = true;
  // Only the values the registry gives are overwritten; the others keep the defaults of
  // `Credentials`.
  web_account::Credentials credentials;
  if (registry.account_username) credentials.username = *registry.account_username;
  if (registry.account_password) credentials.password = *registry.account_password;

  bool create_account = false;
  if (registry.account_file) {
    std::error_code unreadable;
    const fs::path account_file = resolve(*registry.account_file);
    if (fs::exists(fs::status(account_file, unreadable))) {
      // The seed is empty because an existing file brings its own hosts.
      out.account = TRY(web_account::WebAccount::load(account_file, {}, credentials));
      // The registry only seeds a new account file: an operator who changed its hosts since is
      // told once where they are changed now.
      if (const auto differ = differences(registry.hosts, out.account->saved_hosts(), resolve);
          !differ.empty()) {
        kLog.warn("the hosts of {} differ from those the account file {} holds ({}); the "
                  "account's are served: change them at /account, or remove the account file to "
                  "make it again from the registry",
                  core::log_text(registry_path.string()), core::log_text(account_file.string()),
                  core::log_text(fmt::format("{}", fmt::join(differ, "; "))));
      }
      // Returning here skips the checks below: beside an existing account file the registry may
      // list no hosts, and its token files need not be readable. `hosts` stays empty and
      // `auto_connect` false, neither of which is consulted once `account` is set.
      return out;
    }
    create_account = true;
  }

  if (registry.hosts.empty() || registry.hosts.size() > 16) {
    return core::Error("configure 1–16 browser hosts");
  }
  // Every host is checked, and its files read, before the account file is made after the loop, so
  // a bad entry ends the load without leaving a half-seeded account.
  std::set<std::string> seen;
  std::vector<web_account::SavedRemoteHost> seed;
  for (const HostProfile &host : registry.hosts) {
    if (!web_account::is_host_id_text(host.id)) return core::Error("invalid browser host ID");
    if (!seen.insert(host.id).second) return core::Error("duplicate browser host ID");
    const fs::path trust_cert = resolve(host.trust_cert);
    const fs::path token_file = resolve(host.token_file);
    const std::string token_text =
        TRY(core::auth::read_token_file(token_file, core::auth::kHostTokenLimit));
    const core::auth::SecretToken token = TRY(core::auth::SecretToken::from_hex(token_text));
    if (create_account) {
      // A new account stores the certificate itself, so it must be readable text now. Without an
      // account only its path is handed on, in the client config below.
      std::string pem = TRY(storage::read_file(trust_cert));
      if (!core::is_valid_utf8(pem)) return core::Error("stream did not contain valid UTF-8");
      seed.push_back(
          {host.id, host.label, host.server, host.server_name, std::move(pem), token.text()});
    }
    out.hosts.emplace_back(HostInfo{host.id, host.label},
                           Remote{shared_client::ClientConfig{host.server.udp(), host.server_name,
                                                              trust_cert, token.text()},
                                  out.endpoints, name_of({host.id, host.label})});
  }
  if (create_account) {
    const fs::path account_file = resolve(*registry.account_file);
    if (made) {
      made->note(account_file);
      made->note(web_account::certificates_folder(account_file));
    }
    out.account = TRY(web_account::WebAccount::load(account_file, std::move(seed), credentials));
  }
  out.auto_connect = registry.auto_connect;
  return out;
}

// The host's id is empty and `list_hosts` stays false, so `startup` names no hosts to the browser,
// yet `target` without an id still finds this one. `host` is null until the gateway sets it.
BrowserHosts BrowserHosts::from(terminal_host::sessions::SessionManager manager) {
  BrowserHosts out;
  out.hosts.emplace_back(HostInfo{}, Local{std::move(manager), nullptr});
  return out;
}

web_account::BrowserAuth BrowserHosts::authentication(const std::string &gateway_token) const {
  if (account) return web_account::BrowserAuth::account(account);
  return web_account::BrowserAuth::token(gateway_token);
}

// Without an id the first registry host is taken, in the file's order. With an account the choice
// is the account's alone, and a host it does not know is not looked up in `hosts`.
std::optional<BrowserTarget> BrowserHosts::target(std::optional<std::string_view> id) const {
  if (account) {
    auto saved = account->target(id);
    if (!saved) return std::nullopt;
    return BrowserTarget(Remote{std::move(saved->config), endpoints, name_of(saved->host)});
  }
  for (const auto &[info, target] : hosts) {
    if (!id || info.id == *id) return copy_of(target);
  }
  return std::nullopt;
}

std::optional<BrowserTarget> BrowserHosts::target_for_path(std::string_view path) const {
  if (path == "/terminal") return target(std::nullopt);
  if (path == "/connect/terminal") {
    if (!connect) return std::nullopt;
    return BrowserTarget(Connect{endpoints});
  }
  constexpr std::string_view kPrefix = "/hosts/";
  constexpr std::string_view kSuffix = "/terminal";
  // 16 is the length of both parts, 7 and 9. Without this test "/hosts/terminal", 15 long, would
  // match both by sharing a slash, and the subtraction below would wrap around.
  // "/hosts/a1/terminal" is 18 long and leaves the 2 characters "a1"; "/hosts//terminal" leaves an
  // empty id, which is the local host's.
  if (path.size() >= 16 && path.starts_with(kPrefix) && path.ends_with(kSuffix)) {
    return target(path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size()));
  }
  return std::nullopt;
}

StartupHosts BrowserHosts::startup(std::string credential, bool loopback) const {
  StartupHosts out;
  if (account) {
    out.account = true;
    out.hosts = account->hosts();
    // The credential must be looked up before it is moved into `auth_token` below. When it yields
    // no user, the account's own name is shown instead.
    out.username = account->session_user(credential);
    if (!out.username) out.username = account->username();
    out.auth_token = std::move(credential);
    return out;
  }
  if (list_hosts) {
    for (const auto &[info, target] : hosts)
      out.hosts.push_back(info);
  }
  // The token opens every host of the gateway: only a page of this machine is handed it.
  if (auto_connect && loopback) out.auth_token = std::move(credential);
  return out;
}

} // namespace gateway::browser_hosts
