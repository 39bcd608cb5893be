#pragma once
// The hosts a browser may open through the gateway, in one of two forms:
// - local: the terminal host's own terminals, one host with an empty id, no account;
// - registry: the daemons of a hosts registry file (`--web-hosts`), optionally with an account
//   file that browsers sign in to, whose saved hosts then replace the registry's.
//
// The registry file is one JSON object: "account_file" (path or null), "account_username" and
// "account_password" (the login a new account file is given; "qelto" each by default), "workos"
// (object or null; needs "account_file"), "auto_connect" (default false) and "hosts", each host
// with "id", "label", "server" ("127.0.0.1:9443", "[::1]:9443"), "server_name" (default
// "localhost"), "trust_cert" and "token_file". Relative paths are taken from the file's folder.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "apps/server/gateway/web_account/web_account.h"
#include "apps/server/gateway/web_workos/workos.h"
#include "apps/server/terminal_host/sessions/manager.h"
#include "apps/server/terminal_host/shared_server/session_host.h"
#include "client/shared_client/client.h"
#include "core/storage/provisional.h"

namespace gateway::browser_hosts {

using web_account::HostInfo;
using web_account::SocketAddress;

struct HostProfile {
  std::string id;
  std::string label;
  SocketAddress server;
  std::string server_name = "localhost";
  std::string trust_cert;
  std::string token_file;
};
bool read_json(core::json::Reader &r, HostProfile &v);

struct Registry {
  std::optional<std::string> account_file;
  std::optional<std::string> account_username;
  std::optional<std::string> account_password;
  std::optional<core::json::Value> workos;
  bool auto_connect = false;
  std::vector<HostProfile> hosts;
};
bool read_json(core::json::Reader &r, Registry &v);

// The host one browser session reaches.
struct Local {
  terminal_host::sessions::SessionManager manager;
  // The shared server's view of the manager that browser connections join (made by the gateway
  // at its start, with the host's terminal limit).
  std::shared_ptr<terminal_host::shared_server::SessionHost> host;
};
struct Remote {
  shared_client::ClientConfig config;
  shared_client::Endpoints endpoints;
  // The host as the browser is told of it: its label, else its id.
  std::string name;
};
struct Connect {
  shared_client::Endpoints endpoints;
};
using BrowserTarget = std::variant<Local, Remote, Connect>;

// What a browser is offered at start.
struct StartupHosts {
  std::vector<HostInfo> hosts;
  bool account = false;
  std::optional<std::string> username;
  std::optional<std::string> auth_token;
};
void write_json(core::json::Writer &w, const StartupHosts &v);

class BrowserHosts {
public:
  // Errors: the file's own read error; "read browser hosts {path}" over the JSON reader's;
  // "workos sign-in needs an account_file"; those of reading and checking the workos section;
  // "configure 1–16 browser hosts"; "invalid browser host ID"; "duplicate browser host ID"; those
  // of reading a token file, of a token's form, of reading a certificate and of `WebAccount::load`.
  // The account file it makes, and its certificates folder, are noted in `made` first.
  static core::Result<BrowserHosts> load(const std::filesystem::path &registry,
                                         storage::Provisional *made = nullptr);
  static BrowserHosts from(terminal_host::sessions::SessionManager manager);

  web_account::BrowserAuth authentication(const std::string &gateway_token) const;
  std::optional<BrowserTarget> target(std::optional<std::string_view> id) const;
  // "/terminal", "/connect/terminal" (connect mode only) and "/hosts/{id}/terminal".
  std::optional<BrowserTarget> target_for_path(std::string_view path) const;
  // `credential`: the cookie's session token with an account, the gateway token without one.
  StartupHosts startup(std::string credential, bool loopback) const;

  std::vector<std::pair<HostInfo, BrowserTarget>> hosts;
  shared_client::Endpoints endpoints;
  std::shared_ptr<web_account::WebAccount> account;
  // Sign-in through WorkOS (only with an account); password sign-in is then refused.
  std::shared_ptr<web_workos::WorkosSignIn> workos;
  bool list_hosts = false;
  // Hand the gateway token to browsers at start (without an account).
  bool auto_connect = false;
  // Browsers may name the daemon themselves ("/connect/terminal").
  bool connect = false;
};

} // namespace gateway::browser_hosts
