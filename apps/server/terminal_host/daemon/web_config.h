#pragma once
// The browser gateway's settings, as the command line fills them and the gateway's start takes
// them (apps/server/gateway).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apps/server/terminal_host/daemon/socket_address.h"
#include "core/host/auth.h"

namespace terminal_host::daemon {

// How much of the gateway one peer may hold, and how often a password sign-in may fail. The
// defaults are the program's; tests shorten the times.
struct WebLimits {
  // A request's header must be complete within this; a kept-alive connection waits at most
  // `idle_time` for its next request.
  std::chrono::milliseconds header_time{std::chrono::seconds(30)};
  std::chrono::milliseconds idle_time{std::chrono::seconds(60)};
  // An answer the peer does not take some of within every `write_time` ends its connection, as
  // does one it takes at less than `answer_rate` bytes a second on average past that time; while
  // the peer has not taken what is written, its connection may be closed for a newcomer.
  std::chrono::milliseconds write_time{std::chrono::seconds(30)};
  std::uint64_t answer_rate = 1024;
  // A request's body must bring some bytes within every `body_grace` and, past that grace, at
  // least `body_rate` bytes a second on average; while it waits for them its connection may be
  // closed for a newcomer.
  std::chrono::milliseconds body_grace{std::chrono::seconds(5)};
  std::uint64_t body_rate = 1024;
  // Concurrent HTTP connections per listener, and per peer address on one listener.
  std::size_t connections = 256;
  std::size_t connections_per_peer = 32;
  // Failed sign-ins of one peer address, or for one account name, within the window; the next
  // waits `sign_in_delay`, doubled for each further lock-out up to `longest_sign_in_delay`.
  std::size_t sign_in_failures = 30;
  std::chrono::milliseconds sign_in_window{std::chrono::minutes(1)};
  std::chrono::milliseconds sign_in_delay{std::chrono::seconds(30)};
  std::chrono::milliseconds longest_sign_in_delay{std::chrono::minutes(15)};
  // Password checks of one account name within `sign_in_check_interval` from addresses that have
  // not signed in before, and attempts of each kind waiting for a check; past either, an
  // attempt is answered 429 at once.
  std::size_t sign_in_checks = 8;
  std::chrono::milliseconds sign_in_check_interval{std::chrono::seconds(4)};
  std::size_t sign_in_waiting = 8;
  // A browser WebSocket that has sent nothing for a while is pinged, and closed when nothing has
  // come for this long, as QUIC's keep-alive does for WebTransport.
  std::chrono::milliseconds websocket_idle{std::chrono::seconds(30)};
};

struct WebConfig {
  SocketAddress listen;
  std::vector<SocketAddress> also_listen;
  SocketAddress webtransport_listen;
  std::vector<std::string> origins;
  std::filesystem::path assets;
  // PEM certificate and key: the browser service speaks HTTPS when present.
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> tls;
  core::auth::SecretToken token;
  // Where the gateway's forge access keeps its tokens (none: nowhere to keep them).
  std::optional<std::filesystem::path> forge_folder;
  // The GitHub API the forge routes reach (none: the public one; tests name 127.0.0.1).
  std::optional<std::string> forge_api_base;
  // The `tailscale` program discovery runs (none: "tailscale" found on PATH).
  std::optional<std::filesystem::path> tailscale;
  std::uint64_t max_clients = 0;
  // The host's terminal limit, which a local browser session's Welcome announces.
  std::uint64_t terminal_limit = 64;
  WebLimits limits;
};

} // namespace terminal_host::daemon
