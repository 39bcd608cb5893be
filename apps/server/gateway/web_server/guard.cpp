#include <algorithm>
#include <array>

#include "apps/server/gateway/browser_transport/loopback.h"
#include "apps/server/gateway/web_server/http_state.h"

namespace gateway::web_server {
namespace {

namespace asio = boost::asio;
using http::Field;
using http::Status;

constexpr std::array<std::string_view, 10> kPublicPaths{
    "/login",       "/callback",      "/api/login",      "/account.js",     "/account.css",
    "/api/account", "/appearance.js", "/appearance.css", "/session/redeem", "/api/workbench-assets",
};

bool is_public(std::string_view path) {
  return path.starts_with("/login/workos/") ||
         std::find(kPublicPaths.begin(), kPublicPaths.end(), path) != kPublicPaths.end();
}

bool changes_state(http::Verb method) {
  return method != http::Verb::get && method != http::Verb::head &&
         method != http::Verb::options;
}

// Whether the Origin is one of this gateway's own: listed, or the scheme and Host the request
// itself came with. A page on another port of this machine is not.
bool own_origin(const HttpState &state, const http::Request &request, std::string_view origin,
                std::string_view host) {
  if (state.allowed_origins.contains(origin)) return true;
  const std::string_view scheme = request.secure ? "https://" : "http://";
  return !host.empty() && http::ascii_lower(origin) == std::string(scheme) + std::string(host);
}

// The headers every answer carries, refusals included: none of them may be cached, sniffed,
// framed or followed by a referrer.
http::Response secured(http::Response response) {
  response.set(Field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "no-referrer");
  response.set("Content-Security-Policy", kContentSecurityPolicy);
  return response;
}

} // namespace

asio::awaitable<http::Response> guard(const HttpState &state, http::Request &request,
                                      const http::Handler &next) {
  // The one Host field: the connection refuses a request with two before any route sees it.
  const auto host_field = request.first(Field::host);
  const std::string host = host_field && http::visible_ascii(*host_field)
                               ? http::ascii_lower(*host_field)
                               : std::string();
  if (!state.allowed_hosts.contains(host) && !browser_transport::is_loopback_host(host)) {
    co_return secured(http::text(
        Status::forbidden, "Unrecognized browser host; configure --web-origin for this address."));
  }
  // A page may read from any of this machine's origins, but only its own may change anything:
  // a page on another local port must not sign the user out or save hosts.
  const auto origin = request.first(Field::origin);
  if (origin &&
      !(http::visible_ascii(*origin) &&
        (changes_state(request.message.method())
             ? own_origin(state, request, *origin, host)
             : state.allowed_origins.contains(*origin) ||
                   browser_transport::is_loopback_origin(*origin)))) {
    co_return secured(http::text(Status::forbidden, "Unrecognized browser origin."));
  }

  const std::string_view path = request.path();
  const bool api = path.starts_with("/api/");
  // Pages of the configured origins and of this gateway's own loopback origins may read the
  // answers; a page served by anything else on a loopback port may not.
  const std::optional<std::string> cross_origin =
      api && origin && state.allowed_origins.contains(*origin) ? std::optional<std::string>(*origin)
                                                               : std::nullopt;

  bool signed_in = false;
  const auto &account = state.hosts.account;
  if (account && !is_public(path)) {
    if (const auto token = web_account::cookie_token(request.first(Field::cookie))) {
      const auto live = account->live_session(*token);
      signed_in = live.has_value();
      // A signed-in browser's connections go before strangers' while the listener is full, for
      // as long as the sign-in lasts: a logout ends that as it ends the session.
      if (live && request.vouch) request.vouch({live->cancel, live->expires});
    }
  }
  http::Response response;
  if (!account || is_public(path) || signed_in) {
    response = co_await next(request);
  } else if (api || (path.size() >= 9 && path.ends_with("/terminal"))) {
    response = http::empty(Status::unauthorized);
  } else {
    response = http::empty(Status::see_other);
    response.set(Field::location, "/login");
  }
  if (cross_origin) {
    response.set(Field::access_control_allow_origin, *cross_origin);
    response.set(Field::vary, "Origin");
  }
  co_return secured(std::move(response));
}

} // namespace gateway::web_server
