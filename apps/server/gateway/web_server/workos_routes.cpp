// The WorkOS sign-in routes: the browser is sent to WorkOS, comes back to /callback and is
// signed in, handed over to the desktop application, or refused; the application redeems its
// hand-off at /session/redeem. Failures are message pages, never JSON.
#include "apps/server/gateway/http/extract.h"
#include "apps/server/gateway/web_server/message_page.h"
#include "apps/server/gateway/web_server/routes.h"
#include "core/host/blocking_call.h"
#include "core/log/log.h"
#include "core/text/log_text.h"

namespace gateway::web_server::routes {
namespace {

using http::Field;
using http::Status;
namespace workos = web_workos;

const core::log::Target kWorkosLog("gateway::web_server");

constexpr std::string_view kNotCompleted = "Sign-in was not completed";

// 303 makes the browser follow with a GET whatever method the request used.
Response see_other(std::string location) {
  Response response = http::empty(Status::see_other);
  response.set(Field::location, std::move(location));
  return response;
}

// Built in a plain function: the blocking work owns its handle on the sign-in.
awaitable<std::optional<core::Result<workos::SignIn>>>
finish_on_pool(boost::asio::any_io_executor blocking, std::shared_ptr<workos::WorkosSignIn> sign_in,
               std::string state, std::string code) {
  // `finish` takes string views, so the lambda holds the strings themselves: the views must stay
  // valid while the call runs on the pool, whatever becomes of the request.
  return core::host::blocking_call(
      std::move(blocking), [sign_in = std::move(sign_in), state = std::move(state),
                            code = std::move(code)] { return sign_in->finish(state, code); });
}

} // namespace

// The shared last step of the browser callback and of the application's redeem. The cookie travels
// on the same response as the redirect, so the request for "/" that follows already carries the
// session. Callers pass only a user that `finish` or `redeem` has returned as admitted; nothing is
// checked again here.
Response open_workos_session(web_account::WebAccount &account, const workos::WorkosSignIn &sign_in,
                             const workos::SignedInUser &user) {
  auto token = account.open_session(user.name);
  if (!token) return http::empty(Status::internal_server_error);
  // The cookie never travels over plain HTTP when the gateway is reached over https.
  const bool secure = sign_in.config().redirect_uri.starts_with("https://");
  Response response = see_other("/");
  response.set(Field::set_cookie, web_account::session_cookie(*token, secure));
  return response;
}

// The first path parameter names the provider. It is passed on as it came, and `begin` refuses a
// name it doesn't know, which shows here as a 400 page.
awaitable<Response> workos_begin(const HttpState &state, Request &request) {
  std::optional<std::string> app_challenge;
  if (auto refused = http::read_query(request.query(), {{"app_challenge", &app_challenge}})) {
    co_return std::move(*refused);
  }
  const auto &sign_in = state.hosts.workos;
  if (!sign_in) co_return http::empty(Status::not_found);
  auto address = sign_in->begin(request.params.at(0), app_challenge, request.peer);
  if (!address) {
    co_return message_page(Status::bad_request, "Sign-in could not start",
                           address.error().message());
  }
  co_return see_other(std::move(*address));
}

// The query decides first: an `error` ends the request before any code is looked at, and without
// one both `code` and `state` must be present. Only then is the pending flow used up by `finish`.
awaitable<Response> workos_callback(const HttpState &state, Request &request) {
  std::optional<std::string> code, returned_state, error, error_description;
  if (auto refused = http::read_query(request.query(), {{"code", &code},
                                                         {"state", &returned_state},
                                                         {"error", &error},
                                                         {"error_description", &error_description}})) {
    co_return std::move(*refused);
  }
  const auto &sign_in = state.hosts.workos;
  const auto &account = state.hosts.account;
  if (!sign_in || !account) co_return http::empty(Status::not_found);
  if (error) {
    // The description is preferred because it is written for people; the bare error code stands in
    // when none was sent.
    co_return message_page(Status::bad_request, kNotCompleted, error_description.value_or(*error));
  }
  if (!code || !returned_state) {
    co_return message_page(Status::bad_request, kNotCompleted,
                           "WorkOS returned without a sign-in code.");
  }
  // The exchange waits on WorkOS for up to 15 s: on the blocking pool, not the request's thread.
  auto finished = co_await finish_on_pool(state.blocking->get_executor(), sign_in,
                                          std::move(*returned_state), std::move(*code));
  // Two layers can fail. An empty optional means the blocking call delivered no result, a 500; an
  // error inside it is the sign-in's own failure, whose text goes on the page.
  if (!finished) co_return http::empty(Status::internal_server_error);
  if (!*finished) {
    co_return message_page(Status::bad_request, kNotCompleted, finished->error().message());
  }
  workos::SignIn &outcome = **finished;
  if (auto *session = std::get_if<workos::sign_in::Session>(&outcome)) {
    co_return open_workos_session(*account, *sign_in, session->user);
  }
  if (auto *app = std::get_if<workos::sign_in::App>(&outcome)) {
    // The code is base64url text, so it can stand in the query without escaping.
    co_return see_other("calloverdine://signed-in?code=" + app->code);
  }
  // The other two alternatives have returned by now, so this `get` cannot throw.
  const auto &refused = std::get<workos::sign_in::Refused>(outcome);
  kWorkosLog.warn("refused a WorkOS sign-in that is not in workos.allowed_users (user: {})",
                  core::log_text(refused.user.id));
  co_return refused_page(refused.user.email, refused.user.id);
}

awaitable<Response> workos_redeem(const HttpState &state, Request &request) {
  std::optional<std::string> code, verifier;
  // Both parameters are marked `true` and dereferenced below without a test, so a request lacking
  // either must be refused here.
  if (auto refused = http::read_query(request.query(),
                                      {{"code", &code, true}, {"verifier", &verifier, true}})) {
    co_return std::move(*refused);
  }
  const auto &sign_in = state.hosts.workos;
  const auto &account = state.hosts.account;
  if (!sign_in || !account) co_return http::empty(Status::not_found);
  // An unknown code, one that is too old and a wrong verifier all come back as the same empty
  // result, so the page cannot tell them apart.
  const auto user = sign_in->redeem(*code, *verifier);
  if (!user) {
    co_return message_page(Status::unauthorized, "This sign-in expired",
                           "The sign-in code was already used or is too old. Start again.");
  }
  co_return open_workos_session(*account, *sign_in, *user);
}

} // namespace gateway::web_server::routes
