#pragma once
// The native QUIC service as the daemon's start and stop drive it, and the settings it is given.
//
// `start_native_service` builds the session manager over the saved workspace, brings back its
// terminals and serves them on the bound socket.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/server/terminal_host/daemon/socket_address.h"
#include "apps/server/terminal_host/live_upgrade/upgradable_service.h"
#include "apps/server/terminal_host/sessions/manager.h"
#include "client/quic/config.h"
#include "core/error/result.h"
#include "core/host/auth.h"

namespace terminal_host::daemon {

// What the session manager is built with.
struct SessionSettings {
  // "workspace.json" in the state directory; none keeps the workspace in memory.
  std::optional<std::filesystem::path> workspace_file;
  // The id of the native service's certificate.
  std::string certificate_id;
  std::optional<std::filesystem::path> shell;
  std::optional<std::filesystem::path> start_folder;
  // The folder of the installed shell start files, when they could be written.
  std::optional<std::filesystem::path> shell_integration;
  // Set only in --daemon mode.
  std::optional<std::filesystem::path> daemon_state_dir;
  std::uint64_t terminal_limit = 0;
};

struct ServiceSettings {
  core::auth::SecretToken token{std::string()};
  std::filesystem::path cert;
  std::filesystem::path key;
  std::optional<std::filesystem::path> identity_file;
  SocketAddress listen;
  std::uint64_t max_clients = 0;
  SessionSettings sessions;
};

// Checks the settings before any socket is bound or terminal restored, in this order:
// "a valid server authentication token is required" (64 lowercase hexadecimal digits), "max
// clients must be between 1 and 1024", "max sessions must be between 1 and 10000". The limits are
// judged as the 64-bit numbers the command line gave, before any narrowing.
core::Status validate_service_settings(const ServiceSettings &settings);

// The running native service, owned by the daemon's main task; a live upgrade drives it through
// the part it needs (the sessions it serves, suspending and resuming, serving adopted ones).
class NativeService : public live_upgrade::UpgradableService {
public:
  // The address the service's endpoint is bound to.
  virtual SocketAddress local_addr() const = 0;
  // Stops accepting, stops the terminals, closes every connection with code 4 "server shutdown"
  // and waits at most 1 s for the endpoint to go idle; then ends the windows' view tasks, the
  // host's live change lists and history keeping and waits for them, so nothing posts to its
  // pool any more.
  virtual boost::asio::awaitable<core::Status> shutdown() = 0;
};

// Starts serving on the already bound socket with the checked TLS configuration, once the saved
// terminals are back. Errors: "saved workspace exceeds terminal limit" (before any shell runs);
// the workspace's, the manager's and the service's own.
boost::asio::awaitable<core::Result<std::unique_ptr<NativeService>>>
start_native_service(boost::asio::ip::udp::socket socket, quic::ServerConfig tls,
                     const ServiceSettings &settings);

// The new daemon of a live upgrade: the service built around the handed-over socket, terminals
// and pipe runs, not serving yet and its adopted terminals and runs waiting; `go_live` starts
// them. Dropped before that, they are let go of and never run here.
boost::asio::awaitable<core::Result<std::unique_ptr<NativeService>>>
adopt_native_service(int socket, quic::ServerConfig tls, const ServiceSettings &settings,
                     std::vector<sessions::terminal_handoff::TerminalHandoff> terminals,
                     std::vector<executions::PipeHandoff> pipes);

// Ends the host-wide tasks that outlive the windows that started them and post their work to the
// service's blocking pool, and waits for them, once the server has stopped and before the pool is
// let go: the windows' view tasks (they start the others), history keeping, then
// work-in-progress tracking, then live change lists (the trackers view live lists; none is
// started after its kind has ended).
boost::asio::awaitable<void> end_lingering_tasks();

} // namespace terminal_host::daemon
