#pragma once
// What the native service asks of the host's sessions: the client registry, the catalog and
// folders a Welcome names, the workspace copy the registry reads, the shells a port scan looks
// at, the session and terminal commands, and the stop. The session manager answers it.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/server/terminal_host/clients/registry.h"
#include "apps/server/terminal_host/file_writes/file_writes.h"
#include "apps/server/terminal_host/listening/listening.h"
#include "apps/server/terminal_host/sessions/attention.h"
#include "apps/server/terminal_host/sessions/catalog.h"
#include "apps/server/terminal_host/sessions/session_shared.h"
#include "apps/server/terminal_host/shared_server/access.h"
#include "apps/server/terminal_host/shared_server/subscriptions.h"
#include "apps/server/terminal_host/shared_server/waiting_commands.h"
#include "apps/server/terminal_host/workspace/store.h"
#include "core/async/broadcast.h"
#include "core/async/watch.h"
#include "core/commands/client_command.h"
#include "core/error/result.h"
#include "core/events/server_event.h"
#include "core/terminal/lifecycle.h"

namespace terminal_host::executions {
class Executions;
} // namespace terminal_host::executions

namespace terminal_host::shared_server {

using core::shared::ClientCommand;
using core::shared::ServerEvent;

class ConnectionSessions;

// The connection a command comes from.
struct Peer {
  std::uint64_t client_id = 0;
  const Access &access;
  const Capabilities &hello;
  // The connection's own share of the sessions: its subscribed terminals and its view key.
  ConnectionSessions &sessions;
};

// One connection's subscriptions and view identity, and the commands that use them.
class ConnectionSessions {
public:
  virtual ~ConnectionSessions() = default;
  // Carries out a command about sessions, terminals, views or layout; the events answer it.
  virtual boost::asio::awaitable<core::Result<std::vector<core::shared::ServerEvent>>>
  apply(core::shared::ClientCommand command, const Peer &peer) = 0;
  // The terminals a finished command ended: the connection no longer follows them.
  virtual void forget(const std::vector<std::uint64_t> &terminals) = 0;

  // The terminals the connection follows; its writer sends their replicas.
  Subscriptions &subscriptions() { return subscriptions_; }
  // The view key the window gave with IdentifyView.
  const std::optional<std::string> &view_key() const { return view_key_; }

protected:
  Subscriptions subscriptions_;
  std::optional<std::string> view_key_;
};

using LifecycleReceiver = core::async::BroadcastReceiver<core::terminal::TerminalLifecycle>;

class SessionHost {
public:
  virtual ~SessionHost() = default;

  virtual clients::Registry &registry() = 0;
  virtual std::vector<core::shared::SessionInfo> list() = 0;
  virtual std::optional<std::filesystem::path> default_cwd() = 0;
  virtual std::optional<std::string> home() = 0;
  virtual std::uint32_t terminal_limit() = 0;
  // A copy of the saved workspace, as the client registry reads it.
  virtual std::unique_ptr<clients::Workspace> workspace() = 0;
  // The terminals' shells, by process id, for a listening-port scan.
  virtual listening::Shells shells() = 0;
  // Whether a clipboard write of the terminal may go to the client: nobody typed there, or the
  // client typed last.
  virtual bool clipboard_belongs_to(std::uint64_t terminal, std::uint64_t client) {
    (void)terminal;
    (void)client;
    return false;
  }
  // The terminal's counts of input queued and handled; null for an unknown terminal.
  virtual std::shared_ptr<const sessions::InputCounts> input_counts(std::uint64_t terminal) {
    (void)terminal;
    return nullptr;
  }
  // A connection that ends lets go of what it held: the sizes it controlled, the managed
  // terminals it controlled, and its place as any terminal's last typist.
  virtual void release_client(std::uint64_t client) { (void)client; }
  // The host's saves of edited files; none where saves are not served.
  virtual std::shared_ptr<file_writes::FileWrites> file_writes() { return nullptr; }
  // The runner of managed runs whose output connections may watch; null when runs are not served.
  virtual std::shared_ptr<const executions::Executions> runner() { return nullptr; }
  // Gives every session without an owner to `account`.
  virtual boost::asio::awaitable<core::Status> claim_unowned(std::string account) = 0;
  // The terminal's folder; none for an unknown terminal or a shell without one.
  virtual std::optional<std::filesystem::path> terminal_folder(std::uint64_t terminal) {
    (void)terminal;
    return std::nullopt;
  }
  // The folders terminals worked in, highest frecency first.
  virtual std::vector<std::filesystem::path> recent_folders() { return {}; }
  // Every live terminal's folder, in the catalog's order.
  virtual std::vector<std::pair<std::uint64_t, std::filesystem::path>> terminal_folders() {
    return {};
  }
  // Lets a new terminal's own program start: its creating window has what it needs to show the
  // program's output from its first byte.
  virtual void start_command(std::uint64_t terminal) { (void)terminal; }
  // Every live terminal's folder looked up now (as `terminal_folder` does), not where it was
  // last sampled. Blocking: it asks the system about each terminal's processes.
  virtual std::vector<std::pair<std::uint64_t, std::filesystem::path>> live_terminal_folders() {
    return terminal_folders();
  }
  // Closes a terminal (one inside a deleted worktree).
  virtual boost::asio::awaitable<core::Status> close_terminal(std::uint64_t terminal) {
    (void)terminal;
    co_return core::Error("this host has no terminals");
  }

  // --- what every connection follows of the host
  virtual core::async::WatchReceiver<workspace::Published> watch_workspace() = 0;
  virtual core::async::WatchReceiver<sessions::PublishedCatalogRef> watch_catalog() = 0;
  // The catalog of the terminals as they stand now (not a publication still on its way).
  virtual sessions::PublishedCatalogRef settled_catalog() = 0;
  virtual sessions::AttentionReceiver watch_attention() = 0;
  // A lifecycle subscription and the workspace it starts from, taken together.
  virtual std::pair<LifecycleReceiver, core::workspace::WorkspaceState> watch_lifecycle() = 0;

  // The command back, or the work of a command that waits on terminals (not started yet), for
  // the connection of client `window`.
  virtual Routed waits_on_terminals(ClientCommand command, std::uint64_t window) = 0;

  // The share of a new connection; it lives as long as the connection's writer or longer.
  virtual std::shared_ptr<ConnectionSessions> open(std::uint64_t client_id) = 0;

  // Stops every terminal.
  virtual boost::asio::awaitable<core::Status> shutdown() = 0;
};

// A host without terminals: an empty catalog and workspace; session and terminal commands are
// refused. It lets the service run before a session manager is given to it.
std::shared_ptr<SessionHost> host_without_terminals(std::optional<std::string> home);


} // namespace terminal_host::shared_server
