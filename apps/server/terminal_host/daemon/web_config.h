#pragma once
// The browser gateway's settings, as the command line fills them and the gateway's start takes
// them (apps/server/gateway).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "apps/server/terminal_host/daemon/socket_address.h"
#include "core/host/auth.h"

namespace terminal_host::daemon {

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
};

} // namespace terminal_host::daemon
