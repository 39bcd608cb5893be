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

} // namespace

asio::awaitable<http::Response> guard(const HttpState &state, http::Request &request,
                                      const http::Handler &next) {
  const auto host_field = request.first(Field::host);
  const std::string host = host_field && http::visible_ascii(*host_field)
                               ? http::ascii_lower(*host_field)
                               : std::string();
  if (!state.allowed_hosts.contains(host) && !browser_transport::is_loopback_host(host)) {
    co_return http::text(Status::forbidden,
                         "Unrecognized browser host; configure --web-origin for this address.");
  }
  const auto origin = request.first(Field::origin);
  if (origin &&
      !(http::visible_ascii(*origin) && (state.allowed_origins.contains(*origin) ||
                                         browser_transport::is_loopback_origin(*origin)))) {
    co_return http::text(Status::forbidden, "Unrecognized browser origin.");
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
      signed_in = account->session(*token).has_value();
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
  response.set(Field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "no-referrer");
  response.set("Content-Security-Policy", kContentSecurityPolicy);
  co_return response;
}

} // namespace gateway::web_server
