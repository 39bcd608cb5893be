#pragma once
// The session manager's shared state and its per-terminal entries. Private to the manager's
// files.
//
// Locks, in the order they are taken: the size-control map's mutex; the manager lock (the
// terminal table's mutex, short sections without waits); inside it the workspace store's update
// mutex, the catalog throttle, the typing map and each entry's small cells. The manager lock is
// taken around a workspace commit only on the blocking pool (`on_blocking`), never on an
// event-loop thread.

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "apps/server/terminal_host/clients/registry.h"
#include "apps/server/terminal_host/sessions/dump_places.h"
#include "apps/server/terminal_host/sessions/login_path/login_path.h"
#include "apps/server/terminal_host/sessions/manager.h"
#include "apps/server/terminal_host/sessions/places.h"
#include "apps/server/terminal_host/sessions/saved_scrollback.h"
#include "apps/server/terminal_host/sessions/state_writes.h"
#include "apps/server/terminal_host/sessions/terminal_threads/terminal_threads.h"
#include "core/async/queue.h"
#include "core/async/task_group.h"
#include "core/host/blocking_call.h"

namespace terminal_host::sessions {

// One of the manager's terminal slots, given back when the terminal's entry goes.
class TerminalSlot {
public:
  TerminalSlot() = default;
  explicit TerminalSlot(std::shared_ptr<std::atomic<std::uint32_t>> used) : used_(std::move(used)) {}
  TerminalSlot(TerminalSlot &&) = default;
  TerminalSlot &operator=(TerminalSlot &&other) noexcept {
    if (this != &other) {
      give_back();
      used_ = std::move(other.used_);
    }
    return *this;
  }
  ~TerminalSlot() { give_back(); }
  // A slot when fewer than `limit` are taken.
  static std::optional<TerminalSlot> take(const std::shared_ptr<std::atomic<std::uint32_t>> &used,
                                          std::uint32_t limit);

private:
  void give_back() {
    if (used_) used_->fetch_sub(1);
    used_.reset();
  }
  std::shared_ptr<std::atomic<std::uint32_t>> used_;
};

// A live terminal as the manager keeps it: the owner's handle and the manager's own cells.
struct Terminal {
  std::shared_ptr<SessionTask> task;
  TerminalSlot slot;
  std::shared_ptr<ClipboardBroadcast> clipboard;
  std::optional<core::shared::RunId> managed_run;
  // Input bytes reserved and not yet written, against `input_limit`.
  std::shared_ptr<std::atomic<std::uint64_t>> input_reserved =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t input_limit = 0;
  // The finished terminal's history went to the archive.
  std::atomic<bool> archived{false};
  // Created to show its archived history: it has no shell to hand over.
  bool shows_archive = false;
  // Its owner asked once to close the finished block.
  std::atomic<bool> close_asked{false};

  mutable std::mutex name_mutex;
  std::string name;
  mutable std::mutex control_mutex;
  std::optional<std::uint64_t> controller;

  SessionShared &shared() const { return *task->shared(); }
  core::shared::SessionGroup group() const;
  void set_group_name(const std::string &name);
  std::string current_name() const;
  // Its catalog entry: the owner's last replica and what the place sampler last measured.
  core::shared::SessionInfo info() const;
  bool closing() const { return shared().close_requested.load(); }
  bool shell_exited() const;
};
using TerminalRef = std::shared_ptr<Terminal>;
using TerminalTable = std::map<std::uint64_t, TerminalRef>;

// The operation lock: held across waits by the beginning of a hand-over and by the shutdown, so
// neither starts while the other runs. One token passes through a queue of one.
class OperationLock {
public:
  OperationLock() {
    auto [sender, receiver] = core::async::make_bounded<int>(1);
    sender.try_send(0);
    sender_.emplace(std::move(sender));
    receiver_.emplace(std::move(receiver));
  }
  // Gives the token back when it goes.
  class Held {
  public:
    explicit Held(const OperationLock *lock) : lock_(lock) {}
    Held(Held &&other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Held &operator=(Held &&) = delete;
    ~Held() {
      if (lock_) lock_->sender_->try_send(0);
    }

  private:
    const OperationLock *lock_;
  };
  boost::asio::awaitable<Held> lock() {
    co_await receiver_->recv();
    co_return Held(this);
  }

private:
  std::optional<core::async::QueueSender<int>> sender_;
  std::optional<core::async::QueueReceiver<int>> receiver_;
};

// The manager is also the place sampler's host: it picks the terminals to sample and saves what
// the sampler learns.
struct ManagerInner : PlaceHost {
  ManagerInner(ManagerConfig config, std::shared_ptr<workspace::WorkspaceStore> store,
               std::string workspace_id, core::terminal::AttentionEpoch epoch);
  // The last handle went: every owner is told to close; nothing is waited for.
  ~ManagerInner() override;

  // --- the place sampler's host (manager_places.cpp)
  bool closing() const override;
  std::vector<std::weak_ptr<SessionTask>>
  pick(const std::function<bool(const SessionTask &)> &wanted) override;
  core::Status record_agent_session(std::uint64_t id, const std::string &session) override;
  core::Status record_shell_folder(std::uint64_t id, const std::filesystem::path &folder) override;
  void folders_changed() override;
  void refresh_catalog() override;
  // From here on the sampler saves nothing; returns once a save of its already under way ended.
  // Blocking (at most one workspace write).
  void close_place_writes();

  ManagerConfig config;
  std::string workspace_id;
  std::unique_ptr<clients::Registry> clients;
  AttentionEvents attention;
  std::shared_ptr<LifecycleBroadcast> lifecycle;
  std::shared_ptr<std::atomic<std::uint32_t>> slots_used =
      std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<workspace::WorkspaceStore> store;
  std::shared_ptr<terminal_archive::TerminalArchive> archive;
  // What the owners save through: the store and the archive behind their write interfaces.
  std::shared_ptr<TerminalStateStore> state_writes;
  std::shared_ptr<HistoryArchive> history;
  // Live terminals' screens kept across an orderly stop.
  std::shared_ptr<SavedScrollback> scrollback;
  // The login shell's PATH, learnt once on its own thread; new terminals take it when it is known.
  LoginPath login_path;
  // Terminals whose places should be sampled now; the sampler ends when this sender goes.
  std::optional<core::async::QueueSender<std::uint64_t>> place_requests;
  std::shared_ptr<executions::ExecutionService> executions;
  std::shared_ptr<execution_store::ExecutionStore> execution_store;
  std::shared_ptr<executions::Executions> runner; // when `executions` is the host's own
  std::shared_ptr<folders::RecentFolders> recent_folders;
  std::shared_ptr<FolderVisits> folder_visits; // counts terminals' folders in `recent_folders`
  boost::asio::any_io_executor blocking;
  // Where dumps are rendered, shared among the windows.
  DumpPlaces dump_places{terminal_threads::available_processors()};

  // The catalog channel and the throttle of metadata publishes.
  core::async::WatchSender<PublishedCatalogRef> catalog;
  std::mutex throttle_mutex;
  std::optional<Instant> throttled_at;

  // The manager lock.
  mutable std::mutex terminals_mutex;
  TerminalTable terminals;

  std::atomic<std::uint64_t> next_terminal_id{1};
  std::mutex size_control_mutex;
  std::map<std::uint64_t, std::uint64_t> size_control; // terminal -> client
  // Sizes the windows asked for that the workspace does not hold yet. One writer at a time
  // records all of them, so a flood of resizes costs a few workspace writes, not one each.
  std::mutex sizes_mutex;
  std::map<std::uint64_t, core::terminal::TerminalSize> sizes_to_record;
  bool recording_sizes = false;
  std::mutex typing_mutex;
  std::map<std::uint64_t, std::uint64_t> typing; // terminal -> client
  // When each view key was last saved by this manager (a counter); keys saved before it was
  // built count as older than all of them.
  std::mutex view_saves_mutex;
  std::map<std::string, std::uint64_t> view_saves;
  std::uint64_t view_save_count = 0;

  std::atomic<bool> shutting_down{false};
  std::atomic<bool> upgrading{false};
  OperationLock operations;
  // Closes under way: a terminal they took out of the table is no longer the stop's to join, yet
  // they still delete its files, so the stop waits for them.
  core::async::TaskGroup closes;
  // The place sampler runs on a thread of its own, which the stop does not join: its saves are
  // made under this lock, and none once the stop has closed them.
  std::mutex place_writes_mutex;
  bool place_writes_closed = false;

  // --- under the manager lock
  // Publishes a new catalog when the list changed; whether it did.
  bool publish_catalog(const TerminalTable &table);
  std::optional<core::shared::SessionGroup> group(const TerminalTable &table,
                                                  std::uint64_t session) const;

  core::Result<TerminalRef> find(std::uint64_t id) const;
  std::optional<Instant> publish_catalog_metadata();
  // A terminal's summary changed: the catalog at once, and a finished terminal's history saved.
  void terminal_changed(std::uint64_t id);
  // Queues the archive save of a finished terminal's last replica once.
  void archive_finished(const TerminalRef &terminal);
};

// Records `size` as terminal `id`'s in the workspace soon, on the blocking pool; a size queued
// meanwhile for the same terminal replaces it.
void record_size(const std::shared_ptr<ManagerInner> &inner, std::uint64_t id,
                 core::terminal::TerminalSize size);

// What a new terminal's owner is linked to: the manager, held weakly.
OwnerLinks links_for(const std::shared_ptr<ManagerInner> &inner, std::uint64_t id,
                     std::shared_ptr<ClipboardBroadcast> clipboard);

// Place lookups: the git place and repository test read the repository's own files; the project
// readers do not exist yet, so no project kind is reported.
PlaceLookups place_lookups();

// The creation of a saved terminal: in its session, with its name and size.
CreationRequest restore_request(const core::workspace::TerminalRecord &record);

// A saved terminal's start settings from its record: shell, folder, startup command or program,
// the program it was running brought back, and its kept scrollback (read from disk: call it on
// the blocking pool).
void settings_from_record(const SessionManager &manager, const ManagerInner &inner,
                          SessionConfig &settings, const core::workspace::TerminalRecord &record);

// At shutdown: keeps the screen of every live terminal of `table` for the next start. Waits at
// most a few seconds for the owners' checkpoints; the files are written on the terminal writer
// thread.
boost::asio::awaitable<void> keep_scrollbacks(std::shared_ptr<ManagerInner> inner,
                                              const TerminalTable &table);

// How long a shutdown or a hand-over's release waits for the terminal owners to end.
inline constexpr std::chrono::seconds kShutdownWait{10};

// Waits until the owner has ended or `deadline` passed ("terminal {} did not stop in time").
boost::asio::awaitable<core::Status> join_until(SessionTask &task,
                                                std::chrono::steady_clock::time_point deadline);

// The refusals shared by several operations.
core::Error upgrading_error();
core::Error shutting_down_error();
core::Error not_found_error();

// Runs `work` on the manager's blocking pool. Keep the call out of the `co_await` expression
// (`auto op = on_blocking(...); co_await std::move(op);`): GCC 12 destroys a closure that is a
// temporary of a co_await expression twice.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F &>> on_blocking(const std::shared_ptr<ManagerInner> &inner,
                                                              F work) {
  return core::host::blocking_result(inner->blocking, std::move(work),
                                     "the session manager's blocking work failed");
}

// The process-wide pool for the manager's blocking work and background tasks; never destroyed.
boost::asio::any_io_executor manager_pool();

} // namespace terminal_host::sessions
