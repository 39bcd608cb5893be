#pragma once
// What every request of one gateway shares: built once by `WebServer::bind` and read without a
// lock afterwards (the account inside guards itself).

#include <boost/asio/thread_pool.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "apps/server/gateway/browser_hosts/browser_hosts.h"
#include "apps/server/gateway/browser_transport/pending_sessions.h"
#include "apps/server/gateway/http/router.h"
#include "apps/server/gateway/http/task_tracker.h"
#include "apps/server/gateway/http/vouched_peers.h"
#include "apps/server/gateway/web_account/sign_in_checks.h"
#include "apps/server/gateway/web_account/sign_in_limits.h"
#include "apps/server/gateway/web_forge/forge_relay.h"
#include "apps/server/gateway/web_server/assets.h"
#include "core/async/cancellation.h"
#include "core/async/semaphore.h"
#include "core/terminal/input.h"

namespace gateway::web_server {

// What a page needs to open a terminal session, answered by GET "/api/config".
struct BrowserConfig {
  std::uint16_t version = 4;
  std::uint16_t webtransport_port = 0;
  std::array<std::uint8_t, 32> certificate_sha256{};
  std::string websocket_path = "/terminal";
  std::optional<std::string> webtransport_path;
  // The most text or paste one input may carry; the host refuses more.
  std::uint64_t max_input_bytes = core::terminal::kMaxInputText;
  bool connect = false;
};
void write_json(core::json::Writer &w, const BrowserConfig &v);

struct HttpState {
  BrowserConfig config;
  WorkbenchAssets workbench;
  browser_hosts::BrowserHosts hosts;
  std::string token;
  AssetTable assets;
  std::set<std::string, std::less<>> allowed_origins;
  std::set<std::string, std::less<>> allowed_hosts;
  core::async::CancellationToken cancel;
  http::TaskTracker tracker;
  std::atomic<std::uint64_t> next_socket_id{std::uint64_t{1} << 40};
  // WebSocket terminal sessions whose HELLO was accepted: one permit each, `--max-clients` in
  // all; those still waiting for it have a bound of their own.
  std::shared_ptr<core::async::Semaphore> sockets = std::make_shared<core::async::Semaphore>(32);
  std::shared_ptr<browser_transport::PendingSessions> pending =
      std::make_shared<browser_transport::PendingSessions>();
  // The peers whose connections carried a credential the host accepted, on any listener or the
  // WebTransport endpoint: they go before strangers where places are scarce.
  std::shared_ptr<http::VouchedPeers> vouched = std::make_shared<http::VouchedPeers>();
  // How long a WebSocket may stay silent, pings unanswered, before it is closed.
  std::chrono::milliseconds websocket_idle{std::chrono::seconds(30)};
  // Where compression and other blocking work runs; it lives as long as any request can use it.
  std::shared_ptr<boost::asio::thread_pool> blocking;
  // Password checks run on a small pool of their own, so a flood of sign-ins never holds up the
  // files and forge asks of the shared one, known addresses first; failed sign-ins are limited
  // per address and name, and checks per name.
  std::shared_ptr<web_account::SignInChecks> sign_in_checks;
  std::shared_ptr<web_account::SignInLimits> sign_ins;
  // The forge routes' relay (set by `bind`; its asks run on `blocking`).
  std::optional<web_forge::ForgeRelay> forge;
  // The `tailscale` program discovery runs; none: looked up on PATH per request.
  std::optional<std::filesystem::path> tailscale;
};

// The gateway's routes and its guard over the state.
http::Router build_router(std::shared_ptr<HttpState> state);

// The request guard: Host and Origin checks, sign-in, and the security headers.
boost::asio::awaitable<http::Response> guard(const HttpState &state, http::Request &request,
                                             const http::Handler &next);

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' "
    "'unsafe-inline'; connect-src 'self' http: https: ws: wss:; img-src 'self' data:; "
    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action 'self'";

} // namespace gateway::web_server
