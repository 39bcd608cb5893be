// Password sign-in, the account, saved remote hosts and host lists.
#include "apps/server/gateway/browser_transport/loopback.h"
#include "apps/server/gateway/http/extract.h"
#include "apps/server/gateway/web_server/routes.h"
#include "apps/server/terminal_host/daemon/socket_address.h"

namespace gateway::web_server::routes {
namespace {

using http::Field;
using http::Status;

struct Login {
  std::string username;
  std::string password;
};

bool read_json(core::json::Reader &r, Login &v) {
  return r.read_struct("Login", {
                                    core::json::field("username", v.username),
                                    core::json::field("password", v.password),
                                });
}

std::optional<std::string> session_token(const Request &request) {
  return web_account::cookie_token(request.first(Field::cookie));
}

// Whether the request comes from this machine: its TCP peer is a loopback address, and every
// Host and Origin value (there must be a Host) names this machine too. Headers alone are only
// what the peer claims.
bool requested_through_loopback(const Request &request) {
  if (!terminal_host::daemon::is_loopback(request.peer)) return false;
  const auto [hosts_first, hosts_last] = request.message.equal_range(Field::host);
  if (hosts_first == hosts_last) return false;
  for (auto field = hosts_first; field != hosts_last; ++field) {
    const std::string_view value(field->value().data(), field->value().size());
    if (!http::visible_ascii(value) || !browser_transport::is_loopback_host(value)) return false;
  }
  const auto [origins_first, origins_last] = request.message.equal_range(Field::origin);
  for (auto field = origins_first; field != origins_last; ++field) {
    const std::string_view value(field->value().data(), field->value().size());
    if (!http::visible_ascii(value) || !browser_transport::is_loopback_origin(value)) return false;
  }
  return true;
}

Response too_many_sign_ins(std::chrono::seconds wait,
                           std::string_view text = "Too many failed sign-ins. Try again later.") {
  Response response = http::text(Status::too_many_requests, std::string(text));
  response.set(Field::retry_after, std::to_string(wait.count()));
  return response;
}

// Refused before any check: the line is full, or the name's checks are spent for now.
constexpr std::string_view kBusy = "Too many sign-ins at once. Try again later.";

} // namespace

awaitable<Response> login(const HttpState &state, Request &request) {
  auto body = co_await http::json_body<Login>(request);
  if (auto *refused = std::get_if<Response>(&body)) co_return std::move(*refused);
  const Login &credentials = std::get<Login>(body);
  const auto &account = state.hosts.account;
  if (!account) co_return http::empty(Status::not_found);
  if (state.hosts.workos) co_return http::text(Status::forbidden, "Sign in with GitHub or Google.");
  // An address that signed in before is checked ahead of the others. A peer or a name past its
  // attempts, or a full line, is answered before any digest is computed; an admitted attempt
  // counts from now on, so that attempts still being checked count too.
  auto &limits = *state.sign_ins;
  const bool known = limits.known(request.peer, session_token(request));
  using Turn = web_account::SignInChecks::Turn;
  auto place = state.sign_in_checks->enter(known ? Turn::ahead : Turn::behind);
  if (!place) co_return too_many_sign_ins(std::chrono::seconds(1), kBusy);
  if (const auto wait = limits.admit(request.peer, credentials.username, known)) {
    const bool locked = limits.wait(request.peer, credentials.username, true).has_value();
    co_return too_many_sign_ins(*wait,
                                locked ? "Too many failed sign-ins. Try again later." : kBusy);
  }
  // The password's digest takes a noticeable moment of CPU: not on the connections' threads,
  // and not on the pool that serves files.
  const auto checked =
      co_await state.sign_in_checks->run(std::move(*place), [account, credentials] {
        return account->login(credentials.username, credentials.password);
      });
  if (!checked) co_return http::empty(Status::service_unavailable);
  const core::Result<std::string> &token = *checked;
  if (!token) {
    co_return http::text(Status::unauthorized, "Incorrect username or password.");
  }
  limits.succeeded(request.peer, credentials.username, *token);

  std::string answer;
  core::json::Writer w(answer);
  w.begin_object();
  w.field("username", account->username());
  w.end_object();
  Response response = http::json(Status::ok, std::move(answer));
  // Over TLS the browser must never send the cookie over plain HTTP.
  response.set(Field::set_cookie, web_account::session_cookie(*token, request.secure));
  co_return response;
}

awaitable<Response> logout(const HttpState &state, Request &request) {
  const auto token = session_token(request);
  if (state.hosts.account && token) state.hosts.account->logout(*token);
  Response response = http::empty(Status::no_content);
  response.set(Field::set_cookie, web_account::kClearedCookie);
  co_return response;
}

awaitable<Response> account_info(const HttpState &state, Request &request) {
  std::string answer;
  core::json::Writer w(answer);
  w.begin_object();
  const auto &account = state.hosts.account;
  if (!account) {
    w.field("enabled", false);
  } else {
    std::optional<std::string> user;
    if (const auto token = session_token(request)) user = account->session_user(*token);
    w.field("enabled", true);
    if (user) {
      w.field("username", *user);
      w.field("remoteHosts", account->remote_hosts());
    } else {
      w.key("username");
      w.null();
    }
    if (state.hosts.workos) {
      w.key("providers");
      w.begin_array();
      w.string("github");
      w.string("google");
      w.end_array();
    }
  }
  w.end_object();
  co_return http::json(Status::ok, std::move(answer));
}

awaitable<Response> save_remote_host(const HttpState &state, Request &request) {
  auto body = co_await http::json_body<web_account::RemoteHostInput>(request);
  if (auto *refused = std::get_if<Response>(&body)) co_return std::move(*refused);
  const auto &account = state.hosts.account;
  if (!account) co_return http::empty(Status::not_found);
  if (auto saved = account->save_remote_host(std::move(std::get<0>(body))); !saved) {
    co_return http::text(Status::bad_request, saved.error().message());
  }
  co_return json_answer(account->remote_hosts());
}

awaitable<Response> remove_remote_host(const HttpState &state, Request &request) {
  const auto &account = state.hosts.account;
  if (!account) co_return http::empty(Status::not_found);
  if (auto removed = account->remove_remote_host(request.params.at(0)); !removed) {
    co_return http::text(Status::internal_server_error, removed.error().message());
  }
  co_return http::empty(Status::no_content);
}

awaitable<Response> startup_hosts(const HttpState &state, Request &request) {
  std::string credential = state.token;
  if (state.hosts.account) credential = session_token(request).value_or(std::string());
  co_return json_answer(
      state.hosts.startup(std::move(credential), requested_through_loopback(request)));
}

awaitable<Response> host_config(const HttpState &state, Request &request) {
  const std::string &id = request.params.at(0);
  if (!state.hosts.target(id)) co_return http::empty(Status::not_found);
  BrowserConfig config = state.config;
  config.websocket_path = "/hosts/" + id + "/terminal";
  config.webtransport_path = config.websocket_path;
  co_return json_answer(config);
}

} // namespace gateway::web_server::routes
