#pragma once
// The handlers behind the route table, each over the shared state.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/server/gateway/web_server/http_state.h"

namespace gateway::web_server::routes {

using boost::asio::awaitable;
using http::Request;
using http::Response;

// Files and configuration.
awaitable<Response> browser_config(const HttpState &state, Request &request);
awaitable<Response> workbench_assets(const HttpState &state, Request &request);
awaitable<Response> asset(const HttpState &state, Request &request);

// Password sign-in and the account.
awaitable<Response> login(const HttpState &state, Request &request);
awaitable<Response> logout(const HttpState &state, Request &request);
awaitable<Response> account_info(const HttpState &state, Request &request);

// Saved remote hosts and host lists.
awaitable<Response> save_remote_host(const HttpState &state, Request &request);
awaitable<Response> remove_remote_host(const HttpState &state, Request &request);
awaitable<Response> startup_hosts(const HttpState &state, Request &request);
awaitable<Response> host_config(const HttpState &state, Request &request);
// The machines of the gateway's Tailscale network (account gateways only).
awaitable<Response> discovery(const HttpState &state, Request &request);

// WorkOS sign-in: begin, the callback from WorkOS, the desktop application's redeem; and the
// login session a finished sign-in opens (303 to "/" with the cookie, or 500).
awaitable<Response> workos_begin(const HttpState &state, Request &request);
awaitable<Response> workos_callback(const HttpState &state, Request &request);
awaitable<Response> workos_redeem(const HttpState &state, Request &request);
Response open_workos_session(web_account::WebAccount &account,
                             const web_workos::WorkosSignIn &sign_in,
                             const web_workos::SignedInUser &user);

// Forge routes; each runs `forge_guard` first (without an account, the page must present the
// gateway token in "x-calloverdine-token").
std::optional<Response> forge_guard(const HttpState &state, const Request &request);
awaitable<Response> forge_ask(const HttpState &state, Request &request);
awaitable<Response> forge_account_ask(const HttpState &state, Request &request);
awaitable<Response> keep_forge_token(const HttpState &state, Request &request);
awaitable<Response> forget_forge_token(const HttpState &state, Request &request);

// Runs `work` on a pool and comes back to the request's executor with its result.
template <class Work>
auto on_pool(boost::asio::thread_pool &pool, Work work) -> awaitable<decltype(work())> {
  namespace asio = boost::asio;
  const auto home = co_await asio::this_coro::executor;
  co_await asio::post(asio::bind_executor(pool.get_executor(), asio::use_awaitable));
  auto result = work();
  co_await asio::post(asio::bind_executor(home, asio::use_awaitable));
  co_return result;
}

// Runs `work` on the blocking pool (CPU-heavy work such as compression).
template <class Work>
auto on_blocking_pool(const HttpState &state, Work work) -> awaitable<decltype(work())> {
  return on_pool(*state.blocking, std::move(work));
}

// The compact JSON answer of a value of the JSON kit (500 with the reason if it cannot be
// written).
template <class T> Response json_answer(const T &value) {
  auto text = core::json::to_string(value);
  if (!text) return http::text(http::Status::internal_server_error, text.error().message());
  return http::json(http::Status::ok, std::move(*text));
}

} // namespace gateway::web_server::routes
