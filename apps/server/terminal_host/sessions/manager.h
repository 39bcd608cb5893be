#pragma once
// SessionManager: the host-wide owner of every session and terminal. It is built once over the
// opened workspace store and shared (copy the handle) by every connection: it creates terminals
// inside the saved workspace, routes a window's requests to the terminal's owner, publishes the
// session catalog and lifecycle and attention events, and keeps finished terminals' history.
//
//   CO_TRY_AWAIT(auto manager, SessionManager::restore(config)); // at the daemon's start
//   CO_TRY_AWAIT(auto info, manager.create_with_options({}, "work", "/srv/app", size));
//   manager.start_command(info.id);              // once the window has the first frames
//   CO_TRY(manager.input_for(info.id, client, TextInput{"ls"}));
//   auto seen = CO_TRY(manager.attach(info.id)); // replica + clipboard of one terminal
//   ActivityStream activity(info.id, std::move(seen.viewing), std::move(seen.clipboard));
//   auto catalog = manager.watch_catalog();      // latest-value channel of the catalog event
//   CO_TRY_AWAIT(manager.close(info.id));
//   CO_TRY_AWAIT(manager.shutdown());            // at daemon exit
//
// Errors are whole sentences meant for the window ("session does not exist" carries the code
// terminal_not_found when it comes from find). Operations that write the workspace or other
// files are awaitables: the write, and the manager lock around it, run on the blocking pool,
// never on an event-loop thread. The others are short and never wait for a terminal's owner.
//
// Vocabulary: a "session" of the workspace is a SessionGroup with its tabs; a new session takes
// the identifier of its first terminal. In messages "session" also names a single terminal.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "apps/server/terminal_host/execution_store/execution_store.h"
#include "apps/server/terminal_host/executions/executions.h"
#include "apps/server/terminal_host/sessions/attention.h"
#include "apps/server/terminal_host/sessions/catalog.h"
#include "apps/server/terminal_host/sessions/manager_services.h"
#include "apps/server/terminal_host/sessions/session_handle.h"
#include "apps/server/terminal_host/sessions/terminal_handoff/terminal_handoff.h"
#include "apps/server/terminal_host/terminal_archive/terminal_archive.h"
#include "apps/server/terminal_host/workspace/store.h"
#include "core/async/broadcast.h"
#include "core/error/result.h"
#include "core/shared/catalog.h"
#include "core/shared/dump.h"
#include "core/shared/processes.h"
#include "core/shared/tunnel.h"
#include "core/shared/views.h"
#include "core/terminal/input.h"
#include "core/terminal/lifecycle.h"
#include "core/terminal/selection.h"
#include "core/terminal/size.h"
#include "core/workspace/saved_view.h"
#include "core/workspace/workspace_state.h"

namespace terminal_host::clients {
class Registry;
}

namespace terminal_host::sessions {

struct ManagerInner;

// The manager's settings. `terminal` is the template every new terminal's start settings are
// copied from (its `cwd` is the start folder of new terminals, `home` the host's home folder).
struct ManagerConfig {
  SessionConfig terminal;
  // The workspace file; its folder holds the manager's own files (the terminal archive). None:
  // nothing of the manager is kept on disk.
  std::optional<std::filesystem::path> workspace_path;
  // This workspace's identity; none: the saved workspace's id.
  std::optional<std::string> workspace_id;
  // Most live terminals at once.
  std::uint32_t terminal_limit = 64;
  // Capacity of each terminal's command queue.
  std::size_t command_capacity = kCommandQueueCapacity;
  // Environment given to every terminal's program (a creation's own entries win).
  std::map<std::string, std::string> environment;
  // Where blocking work runs (workspace commits, file checks); empty: the manager's own pool.
  boost::asio::any_io_executor blocking;
  // Managed executions and recent folders; none: the host's own runner of managed runs (its
  // output beside the workspace file) and the null folder list.
  std::shared_ptr<executions::ExecutionService> executions;
  // The host's identifier in the receipts of runs (its certificate's); none: the workspace's id.
  std::optional<std::string> host_id;
  // The recent-folders list; none: "recent-folders.json" beside the workspace file (in memory
  // only without one).
  std::shared_ptr<folders::RecentFolders> recent_folders;
  // How long a creation waits for the git place of a new terminal's folder, so that its first
  // catalog entry shows the branch when it is quick to find; a slower lookup is left to the
  // place sampler.
  std::chrono::milliseconds place_budget{50};

  // The start folder is the process's folder, the home folder $HOME.
  static ManagerConfig defaults();
};

// The options of one new terminal.
struct CreationOptions {
  std::optional<std::uint64_t> tab;        // place it in this existing tab
  std::optional<std::string> label;        // the terminal's name
  std::optional<core::terminal::TerminalCommand> execution; // a program instead of the shell
  std::optional<core::shared::RunId> managed_run;
  // Records the terminal's output for the managed run.
  std::shared_ptr<executions::TerminalRecorder> recorder;
  std::optional<std::string> owner;        // the account owning a new session
  std::optional<core::shared::SplitPlacement> split;
  std::map<std::string, std::string> environment;
  bool shell_integration = true;
};

// One creation, as the two public wrappers, a restore and an adoption make it.
struct CreationRequest {
  CreationOptions options;
  // New or HandedOver; a saved terminal whose program is over becomes Archived.
  TerminalOrigin origin = TerminalOrigin::New;
  std::optional<terminal_handoff::TerminalHandoff> handoff; // HandedOver
  std::shared_ptr<const terminal_handoff::GateInner> gate;  // HandedOver
  std::optional<core::shared::SessionGroup> group; // none: a new session
  std::optional<std::string> name;
  std::optional<std::string> command;              // typed into the new shell
  std::optional<core::workspace::TerminalRecord> record; // a restored terminal
  std::optional<std::string> folder;               // already checked
  core::terminal::TerminalSize size;
};

// How a stopped terminal's program ended.
struct TerminalExit {
  std::optional<std::int32_t> exit_code;
  std::optional<std::int32_t> signal;
  bool operator==(const TerminalExit &) const = default;
};

// What a window gets when it attaches to a terminal.
struct SessionAttachment {
  core::shared::SessionInfo info;
  Viewer viewing;
  core::async::BroadcastReceiver<std::shared_ptr<const core::terminal::ClipboardWrite>> clipboard;
};

class Handoff;

class SessionManager {
public:
  // Builds the manager over the store and opens the execution receipts beside the workspace file
  // ("executions.jsonl"; in memory only without a file). `fresh_start` false keeps unfinished
  // runs as they are, for the adoption of a live upgrade. An error opening the receipts fails it.
  static core::Result<SessionManager> with_store(ManagerConfig config,
                                                 std::shared_ptr<workspace::WorkspaceStore> store,
                                                 bool fresh_start = true);

  // --- start of the daemon (restore.cpp, adoption.cpp)
  // After a plain start: opens the saved workspace and brings every saved terminal back, one after
  // another, in its folder with its kept scrollback and its program offered again. A terminal
  // that cannot start comes back finished (logged); only the workspace, the terminal limit or the
  // manager itself can fail the restore.
  static boost::asio::awaitable<core::Result<SessionManager>> restore(ManagerConfig config);
  // The saved shell when it is still an executable file, else the configured one (logged).
  std::optional<std::filesystem::path> restored_shell(std::uint64_t id,
                                                      const std::filesystem::path &saved) const;
  // The saved folder, or the nearest folder above it that can be entered (logged).
  std::filesystem::path restored_folder(std::uint64_t id, const std::filesystem::path &saved) const;
  // After a live upgrade: brings the saved terminals back, adopting the handed-over ones and the
  // handed-over pipe runs behind the returned gate, which must be committed before they serve.
  static boost::asio::awaitable<core::Result<std::pair<SessionManager, terminal_handoff::AdoptionGate>>>
  adopt(ManagerConfig config, std::vector<terminal_handoff::TerminalHandoff> handoffs,
        std::vector<executions::PipeHandoff> pipes = {});

  // --- live upgrade, the old side (handoff.cpp)
  // Claims the hand-over before any window is dropped: refuses as handoff_refusal says, under
  // the lock every run start takes, and from then on the host refuses what it refuses during a
  // hand-over (closing or stopping a terminal, starting a run), so that nothing can refuse
  // begin_handoff for a reason a check could have told. Nothing is paused yet; dropping the
  // Handoff gives the claim up.
  boost::asio::awaitable<core::Result<Handoff>> claim_handoff();
  // On a claimed hand-over: pauses every live terminal and run and gathers their hand-over; the
  // workspace is frozen until the Handoff is released or given up (on a failure the caller drops
  // it, which resumes whatever paused).
  // The terminals in `previewed` were exported early (preview_handoff) and the new daemon holds
  // those exports: each travels as the output it wrote since, unless it changed otherwise.
  boost::asio::awaitable<core::Status> begin_handoff(Handoff &claimed,
                                                     std::set<std::uint64_t> previewed = {});
  // Both at once.
  boost::asio::awaitable<core::Result<Handoff>>
  begin_handoff(std::set<std::uint64_t> previewed = {});
  // Why begin_handoff would refuse now, as it says it; none when it would begin. What a live
  // upgrade's check asks, so that it never promises a hand-over these terminals refuse.
  std::optional<std::string> handoff_refusal() const;
  // Every live terminal's early export, taken while they all run on and clients are served (each
  // owner answers at its next turn, 10 s at most); each owner keeps a journal of its output from
  // then on. A terminal that does not answer in time, or fails to, is left out: it is exported
  // whole at the hand-over. Refused during a live upgrade or a shutdown.
  boost::asio::awaitable<core::Result<std::vector<terminal_handoff::TerminalHandoffState>>>
  preview_handoff();
  // The live upgrade that took the early exports of `previewed` was given up before their
  // hand-over: each of those terminals ends its journal (waited for, 10 s at most).
  boost::asio::awaitable<core::Status> give_up_previews(std::set<std::uint64_t> previewed);

  // Refuses new work, keeps the live terminals' screens for the next start, stops every terminal
  // (each is joined, 10 s at most in all; the first failure returned) and waits for pending
  // terminal-state writes.
  boost::asio::awaitable<core::Status> shutdown();

  // --- the catalog and read-only queries
  PublishedCatalogRef settled_catalog() const;
  core::async::WatchReceiver<PublishedCatalogRef> watch_catalog() const;
  std::vector<core::shared::SessionInfo> list() const;
  core::Result<std::shared_ptr<SessionTask>> find(std::uint64_t id) const;
  std::optional<std::string> home() const;
  std::map<std::uint32_t, std::uint64_t> shells() const;
  std::size_t active_execution_count() const;
  void refresh_catalog() const;
  // A publish of changes that may wait (at most one a second); the instant to retry at.
  std::optional<Instant> publish_catalog_metadata() const;

  // --- creating
  boost::asio::awaitable<core::Result<core::shared::SessionInfo>>
  create_with_options(CreationOptions options, std::optional<std::string> name,
                      std::optional<std::string> folder, core::terminal::TerminalSize size);
  boost::asio::awaitable<core::Result<core::shared::SessionInfo>>
  create_terminal_with_options(CreationOptions options, std::optional<std::string> name,
                               std::optional<std::string> command,
                               std::optional<std::string> folder, std::uint64_t session,
                               core::terminal::TerminalSize size);
  boost::asio::awaitable<core::Result<core::shared::SessionInfo>> create_inner(CreationRequest request);

  // --- names and start settings
  core::Result<std::string> random_session_name() const;
  std::optional<std::filesystem::path> start_folder() const;
  std::optional<std::string> default_cwd() const;
  // Opens a new terminal's startup gate (its own program starts); unknown ids do nothing.
  void start_command(std::uint64_t id) const;
  // A folder a window asked a terminal to start in: a full path of an existing folder.
  static core::Result<std::string> folder(std::string path);

  // --- stopping and closing
  boost::asio::awaitable<core::Result<TerminalExit>> stop(std::uint64_t id);
  boost::asio::awaitable<core::Status> close(std::uint64_t id);
  // True when closed (or not there); false while a live upgrade runs. With `keep_stopped` a
  // terminal whose stop was asked for stays.
  boost::asio::awaitable<core::Result<bool>> try_close(std::uint64_t id, bool keep_stopped);
  boost::asio::awaitable<void> remove_history(std::uint64_t id);
  // None without a record; else the record's completion (none while it runs).
  std::optional<std::optional<core::workspace::TerminalCompletion>>
  terminal_completion(std::uint64_t id) const;
  // Moves a tab or a block; the terminals that changed session follow in the catalog.
  boost::asio::awaitable<core::Result<core::workspace::Landing>>
  move_blocks(core::workspace::Moving what, core::workspace::MoveTo to);
  // Removes a session with its terminals; the ids of the terminals it closed.
  boost::asio::awaitable<core::Result<std::vector<std::uint64_t>>> delete_session(std::uint64_t session);

  // --- renaming, layouts, owners
  boost::asio::awaitable<core::Status> rename(std::uint64_t id, std::string name);
  boost::asio::awaitable<core::Status> rename_session(std::uint64_t session, std::string name);
  boost::asio::awaitable<core::Result<core::workspace::WorkspaceState>>
  save_layout(std::uint64_t revision, core::workspace::SessionLayout layout, bool unknown_blocks,
              bool tabs);
  boost::asio::awaitable<core::Status> claim_unowned(std::string owner);

  // --- viewers
  core::Result<SessionAttachment> attach(std::uint64_t id) const;
  core::Status select(std::uint64_t id, const std::string &view,
                      core::terminal::SelectionEvent event) const;
  core::Status input_for(std::uint64_t id, std::uint64_t client,
                         core::terminal::InputEvent event) const;
  void note_typing(std::uint64_t id, std::uint64_t client) const;
  void release_typing(std::uint64_t client) const;
  bool clipboard_belongs_to(std::uint64_t id, std::uint64_t client) const;
  // `explicit_resize`: a Resize of an attached window (errors reported, takes control); else a
  // view's report, ignored while another window controls the size.
  boost::asio::awaitable<core::Status> resize_from_view(std::uint64_t id, std::uint64_t client,
                                                        core::terminal::TerminalSize size,
                                                        bool explicit_resize);
  void release_size_control(std::uint64_t client) const;

  // --- saved views and managed-terminal control
  // At 64 views a new key replaces the view saved least recently.
  boost::asio::awaitable<core::Result<core::workspace::WorkspaceState>>
  save_view(std::string key, core::workspace::SavedView view);
  core::Result<std::optional<std::uint64_t>> set_managed_control(const std::string &run_id,
                                                                 std::uint64_t client,
                                                                 bool take) const;
  void release_managed_control(std::uint64_t client) const;

  // --- folders
  core::Result<std::filesystem::path> set_folder(std::uint64_t id, const std::string &path) const;
  boost::asio::awaitable<core::Result<std::string>> set_default_folder(std::string path);
  std::optional<std::filesystem::path> terminal_folder(std::uint64_t id) const;
  std::vector<std::pair<std::uint64_t, std::filesystem::path>> terminal_folders() const;
  // Every live terminal's folder as `terminal_folder` finds it now, in ascending id order.
  std::vector<std::pair<std::uint64_t, std::filesystem::path>> live_terminal_folders() const;
  std::optional<std::pair<std::filesystem::path, std::optional<std::filesystem::path>>>
  paths_folder(std::uint64_t id) const;
  std::pair<std::vector<std::filesystem::path>, std::optional<std::filesystem::path>>
  folder_places() const;

  // --- questions to a terminal's owner (at most 5 s each)
  boost::asio::awaitable<core::Result<std::optional<core::shared::ProcessInfo>>>
  process_info(std::uint64_t id);
  // The owner answers with a copy of its screen; the text is rendered from it on the dumps'
  // threads, shared among windows (`window`: the asking connection's client id, 0 for the host;
  // see dump_places.h), and has no time limit of its own.
  boost::asio::awaitable<core::Result<std::string>>
  dump(std::uint64_t id, core::shared::dump::DumpFormat format, std::uint64_t window = 0);

  // --- events
  AttentionReceiver watch_attention() const;
  std::pair<core::async::BroadcastReceiver<core::terminal::TerminalLifecycle>,
            core::workspace::WorkspaceState>
  watch_lifecycle() const;

  // --- parts shared with the rest of the host
  const std::shared_ptr<workspace::WorkspaceStore> &store() const;
  terminal_archive::TerminalArchive &archive() const;
  clients::Registry &clients() const;
  const std::string &workspace_id() const;
  const std::shared_ptr<execution_store::ExecutionStore> &execution_store() const;
  // The runner of managed runs; null when the manager was given another execution service.
  const std::shared_ptr<executions::Executions> &runner() const;
  // Starts a managed run under the lifecycle lock that shutdown and the live upgrade's
  // hand-over take too: the receipt and whether this call filed it. A pipe run's standard input
  // belongs to `client`; a terminal-mode run gets a terminal of its own. Errors: "session
  // manager is shutting down", "the terminal host is being upgraded; try again in a moment", the
  // runner's.
  boost::asio::awaitable<core::Result<std::pair<core::execution::ExecutionRecord, bool>>>
  start_execution_for(core::execution::ExecutionRequest request,
                      std::optional<std::uint64_t> client) const;
  // The live upgrade's switch: while set, creation, stop, close and session deletion are refused.
  void set_upgrading(bool upgrading) const;

  // A handle on shared state only the manager's own files can make.
  explicit SessionManager(std::shared_ptr<ManagerInner> inner) : inner_(std::move(inner)) {}

private:
  std::shared_ptr<ManagerInner> inner_;
};

// Checks a session or terminal name and gives it trimmed: "session name must be 1–128 bytes
// without control characters".
core::Result<std::string> validate_name(std::string name);
// The program and arguments of a terminal's own program.
core::Status validate_execution(const std::vector<std::string> &argv);
// A view key: 1 to 128 bytes without control characters, else "invalid view key".
core::Status validate_view_key(std::string_view key);

// Raises the soft open-file limit so that `terminal_limit` terminals fit; whether they do.
bool prepare_readiness_capacity(std::uint32_t terminal_limit);

} // namespace terminal_host::sessions
