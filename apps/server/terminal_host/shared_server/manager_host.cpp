/*
 * Puts a session manager behind the host interface and serves the commands of the connections
 * opened on it. The host methods largely forward to the manager, converting its types where the
 * interface wants others. A connection's commands go through Subscribed::apply, which picks a
 * handler from the route in the command's type and passes the manager and client id along.
 * Questions about windows are answered from a snapshot of the store, so they see one consistent
 * state even if the workspace changes meanwhile.
 */
#include "apps/server/terminal_host/shared_server/manager_host.h"

#include <string_view>
#include <variant>

#include "apps/server/terminal_host/shared_server/command_parts.h"
#include "apps/server/terminal_host/shared_server/execution_commands.h"
#include "apps/server/terminal_host/shared_server/subscribed.h"
#include "core/events/connection_events.h"

namespace terminal_host::shared_server {
namespace {

namespace asio = boost::asio;
namespace command = core::shared::command;
namespace event = core::shared::event;
using Events = std::vector<ServerEvent>;
using sessions::SessionManager;

// Being a coroutine, it may read the name after its caller has returned, so the view has to point
// at lasting text; apply() passes the command type's constant.
asio::awaitable<core::Result<Events>> not_served(std::string_view name) {
  co_return core::make_error("{} is not served by this host yet", name);
}

} // namespace

// Gives the id of the terminal's group: a terminal 7 recorded in group 3 yields 3, and an unknown
// terminal yields none.
std::optional<std::uint64_t> WorkspaceCopy::session_of(std::uint64_t terminal) const {
  const auto it = state_.terminals.find(terminal);
  if (it == state_.terminals.end()) return std::nullopt;
  return it->second.group.id;
}

// Tabs are stored under their sessions with no index by id, so this walks the sessions until the
// first match.
bool WorkspaceCopy::has_tab(std::uint64_t tab) const {
  for (const auto &[session_id, session] : state_.sessions) {
    for (const auto &t : session.tabs) {
      if (t.id == tab) return true;
    }
  }
  return false;
}

// A plain function: GCC 12 destroys a closure made inside a coroutine twice.
Subscribed::Answer Subscribed::apply(ClientCommand c, const Peer &peer) {
  // The visitor may capture by reference because visit runs it before returning.
  return std::visit(
      [this, &c, &peer]<class C>(C &v) -> Answer {
        // Decided at compile time, so a serve() overload is needed just for command types on the
        // terminal route.
        if constexpr (C::kRoute == Route::terminal) {
          return serve(std::move(v), peer);
        } else if constexpr (C::kRoute == Route::executions) {
          // Moves the whole command, not the alternative v, because the execution code takes a
          // ClientCommand. v lives inside c and must not be used after this.
          return execution(std::move(c));
        } else {
          return not_served(C::kName);
        }
      },
      c.value);
}

// The answer names the controller the manager reports after the change, not simply this client. If
// the manager refuses, CO_TRY returns its error and no event is made.
Subscribed::Answer Subscribed::serve(command::SetExecutionControl control, const Peer &) {
  auto controller =
      CO_TRY(manager_.set_managed_control(control.run_id.text(), client_, control.take));
  co_return Events{event::ExecutionControl{control.run_id, controller}};
}

Subscribed::Answer Subscribed::execution(ClientCommand c) {
  // The snapshot is taken inside the callback, so commands that need no window do not pay for the
  // copy. The callback uses this object, which must live until the await ends.
  auto applied = co_await apply_execution_command(manager_, client_, std::move(c), [this] {
    return std::make_unique<WorkspaceCopy>(manager_.store()->snapshot());
  });
  if (!applied.ok()) co_return std::move(applied).error();
  // An execution command yields a single event, wrapped here in the list that apply() answers
  // with.
  co_return Events{std::move(*applied)};
}

namespace {

// Owns the manager and the file saves for as long as the host lives. The terminal limit is
// reported to callers and not enforced here.
class ManagerHost final : public SessionHost {
public:
  ManagerHost(SessionManager manager, std::uint32_t limit)
      : manager_(std::move(manager)), limit_(limit) {}

  clients::Registry &registry() override { return manager_.clients(); }
  std::vector<core::shared::SessionInfo> list() override { return manager_.list(); }
  std::optional<std::filesystem::path> default_cwd() override {
    auto folder = manager_.default_cwd();
    if (!folder) return std::nullopt;
    return std::filesystem::path(*folder);
  }
  std::optional<std::string> home() override { return manager_.home(); }
  std::uint32_t terminal_limit() override { return limit_; }
  std::unique_ptr<clients::Workspace> workspace() override {
    return std::make_unique<WorkspaceCopy>(manager_.store()->snapshot());
  }
  listening::Shells shells() override {
    listening::Shells shells;
    // The process id is cast to the 32-bit signed type that the listening code uses as its key.
    for (const auto &[pid, id] : manager_.shells()) shells.emplace(static_cast<std::int32_t>(pid), id);
    return shells;
  }
  bool clipboard_belongs_to(std::uint64_t terminal, std::uint64_t client) override {
    return manager_.clipboard_belongs_to(terminal, client);
  }
  // Size control, managed run control and typing are held separately in the manager, so a
  // departing client has to be released from all three.
  void release_client(std::uint64_t client) override {
    manager_.release_size_control(client);
    manager_.release_managed_control(client);
    manager_.release_typing(client);
  }
  std::shared_ptr<const sessions::InputCounts> input_counts(std::uint64_t terminal) override {
    auto task = manager_.find(terminal);
    if (!task) return nullptr;
    const auto &shared = (*task)->shared();
    // Points at the counts but shares ownership of the terminal's whole shared state, so a caller
    // can keep reading them after the manager has dropped the terminal. An unknown terminal gives
    // null.
    return std::shared_ptr<const sessions::InputCounts>(shared, &shared->inputs);
  }
  std::shared_ptr<const executions::Executions> runner() override { return manager_.runner(); }
  asio::awaitable<core::Status> claim_unowned(std::string account) override {
    co_return co_await manager_.claim_unowned(std::move(account));
  }
  std::optional<std::filesystem::path> terminal_folder(std::uint64_t terminal) override {
    return manager_.terminal_folder(terminal);
  }
  std::vector<std::pair<std::uint64_t, std::filesystem::path>> terminal_folders() override {
    return manager_.terminal_folders();
  }
  std::vector<std::pair<std::uint64_t, std::filesystem::path>> live_terminal_folders() override {
    return manager_.live_terminal_folders();
  }
  // The manager returns a pair here, and its first part is the list of recent folders.
  std::vector<std::filesystem::path> recent_folders() override {
    return manager_.folder_places().first;
  }
  void start_command(std::uint64_t terminal) override { manager_.start_command(terminal); }
  asio::awaitable<core::Status> close_terminal(std::uint64_t terminal) override {
    co_return co_await manager_.close(terminal);
  }
  // Makes a new object per call, bound to the client id under which its later commands act.
  std::shared_ptr<ConnectionSessions> open(std::uint64_t client_id) override {
    return std::make_shared<Subscribed>(manager_, client_id);
  }
  std::shared_ptr<file_writes::FileWrites> file_writes() override { return writes_; }
  // No save is cut in half: admitted saves end, with their answers, before the terminals stop.
  asio::awaitable<core::Status> shutdown() override {
    co_await writes_->close();
    // The status returned is the manager's own; closing the saves adds nothing to it.
    co_return co_await manager_.shutdown();
  }

  core::async::WatchReceiver<workspace::Published> watch_workspace() override {
    return manager_.store()->subscribe();
  }
  core::async::WatchReceiver<sessions::PublishedCatalogRef> watch_catalog() override {
    return manager_.watch_catalog();
  }
  sessions::PublishedCatalogRef settled_catalog() override { return manager_.settled_catalog(); }
  sessions::AttentionReceiver watch_attention() override { return manager_.watch_attention(); }
  std::pair<LifecycleReceiver, core::workspace::WorkspaceState> watch_lifecycle() override {
    return manager_.watch_lifecycle();
  }
  Routed waits_on_terminals(ClientCommand command, std::uint64_t window) override {
    // The namespace is spelled out because the plain name would find this member function instead
    // of the free one.
    return shared_server::waits_on_terminals(std::move(command), manager_, window);
  }

private:
  SessionManager manager_;
  const std::uint32_t limit_;
  // Created with the host and handed to every caller of file_writes(), so closing it in shutdown()
  // covers the saves of all connections.
  const std::shared_ptr<file_writes::FileWrites> writes_ = file_writes::FileWrites::make();
};

} // namespace

// Takes over the manager; callers see just the SessionHost interface, since the class behind it is
// private to this source.
std::shared_ptr<SessionHost> host_over(sessions::SessionManager manager,
                                       std::uint32_t terminal_limit) {
  return std::make_shared<ManagerHost>(std::move(manager), terminal_limit);
}

} // namespace terminal_host::shared_server
