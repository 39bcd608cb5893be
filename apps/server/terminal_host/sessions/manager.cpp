// The session manager's construction, shared state and orderly shutdown.

#include "apps/server/terminal_host/sessions/manager.h"

#include <unistd.h>

#include <cstdlib>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/server/terminal_host/sessions/log.h"
#include "apps/server/terminal_host/sessions/manager_inner.h"
#include "apps/server/terminal_host/sessions/manager_run_terminals.h"
#include "apps/server/terminal_host/sessions/memory_release.h"
#include "apps/server/terminal_host/sessions/parked_store.h"
#include "apps/server/terminal_host/sessions/saved_state.h"
#include "apps/server/terminal_host/sessions/terminal_threads/terminal_writes.h"

namespace terminal_host::sessions {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

core::Error upgrading_error() {
  return core::Error("the terminal host is being upgraded; try again in a moment");
}
core::Error shutting_down_error() { return core::Error("session manager is shutting down"); }
core::Error not_found_error() {
  return core::Error(core::CodedError{core::ErrorCode::TerminalNotFound, "session does not exist"});
}

asio::any_io_executor manager_pool() {
  // Leaked on purpose: a manager's last handle may go on one of these threads, and the pool
  // must never join itself.
  static asio::thread_pool *pool = new asio::thread_pool(2);
  // What its threads made (a manager's last handle, with a terminal's state, is dropped here)
  // goes back with every trim.
  [[maybe_unused]] static const std::shared_ptr<void> trims =
      parking::poke_on_trims(parking::every_thread_of(pool->get_executor(), 2));
  return pool->get_executor();
}

ManagerConfig ManagerConfig::defaults() {
  ManagerConfig config;
  std::error_code ec;
  if (auto here = std::filesystem::current_path(ec); !ec) config.terminal.cwd = here;
  if (const char *home = std::getenv("HOME")) config.terminal.home = std::filesystem::path(home);
  return config;
}

std::optional<TerminalSlot> TerminalSlot::take(const std::shared_ptr<std::atomic<std::uint32_t>> &used,
                                               std::uint32_t limit) {
  std::uint32_t now = used->load();
  do {
    if (now >= limit) return std::nullopt;
  } while (!used->compare_exchange_weak(now, now + 1));
  return TerminalSlot(used);
}

ManagerInner::ManagerInner(ManagerConfig config_in, std::shared_ptr<workspace::WorkspaceStore> store_in,
                           std::string workspace_id_in, core::terminal::AttentionEpoch epoch)
    : config(std::move(config_in)), workspace_id(std::move(workspace_id_in)),
      clients(std::make_unique<clients::Registry>()), attention(epoch),
      lifecycle(std::make_shared<LifecycleBroadcast>(kLifecycleCapacity)), store(std::move(store_in)),
      catalog(core::async::make_watch(make_published_catalog({}, 0)).first) {
  executions = config.executions ? config.executions : std::make_shared<executions::NoExecutions>();
  recent_folders = config.recent_folders;
  if (!recent_folders) {
    std::optional<std::filesystem::path> file;
    if (config.workspace_path) file = config.workspace_path->parent_path() / "recent-folders.json";
    recent_folders = folders::RecentFolders::open(std::move(file), config.terminal.home);
  }
  folder_visits = std::make_shared<RecentFolderVisits>(recent_folders);
  blocking = config.blocking ? config.blocking : manager_pool();
}

ManagerInner::~ManagerInner() {
  std::lock_guard lock(terminals_mutex);
  for (auto &[id, terminal] : terminals) {
    terminal->shared().ask_close();
    terminal->task->commands().wake();
  }
}

core::Result<SessionManager> SessionManager::with_store(ManagerConfig config,
                                                        std::shared_ptr<workspace::WorkspaceStore> store,
                                                        bool fresh_start) {
  parking::tune_allocator();
  // Parked checkpoints go beside the workspace file, on the disk the daemon's state is on.
  if (config.workspace_path && config.workspace_path->has_parent_path()) {
    parked_store::set_directory(config.workspace_path->parent_path());
  }
  const core::workspace::WorkspaceState saved = store->snapshot();
  std::string workspace_id = config.workspace_id.value_or(saved.id);
  auto epoch = AttentionEvents::random_epoch();
  if (!epoch.ok()) {
    // Attention numbering cannot start without it; the process cannot go on.
    kLog.error("{}", epoch.error().report());
    std::abort();
  }
  const bool ready = prepare_readiness_capacity(config.terminal_limit);
  if (!ready) {
    kLog.warn("the open-file limit does not cover {} terminals", config.terminal_limit);
  }

  std::optional<std::filesystem::path> journal;
  if (config.workspace_path && config.workspace_path->has_parent_path()) {
    journal = config.workspace_path->parent_path() / "executions.jsonl";
  }
  auto receipts = TRY(execution_store::ExecutionStore::open(journal, fresh_start));
  std::shared_ptr<executions::Executions> runner;
  if (!config.executions) {
    const auto pool = config.blocking ? config.blocking : manager_pool();
    runner = TRY(executions::Executions::open(receipts, config.workspace_path, manager_pool(), pool));
    config.executions = runner;
  }

  auto inner = std::make_shared<ManagerInner>(std::move(config), std::move(store), workspace_id,
                                              *epoch);
  inner->execution_store = std::move(receipts);
  inner->runner = std::move(runner);
  inner->archive =
      std::make_shared<terminal_archive::TerminalArchive>(inner->config.workspace_path, saved.id);
  inner->state_writes = std::make_shared<WorkspaceTerminalState>(inner->store);
  inner->history = std::make_shared<ArchiveHistory>(inner->archive);
  inner->scrollback =
      std::make_shared<SavedScrollback>(inner->config.workspace_path, saved.id);
  if (inner->config.terminal.login_path) {
    inner->login_path.set(inner->config.terminal.login_path);
  } else {
    if (auto asked = LoginPath::start(inner->login_path, inner->config.terminal.shell);
        !asked.ok()) {
      kLog.warn("learn the login shell's PATH error={}", asked.error().report());
    }
  }
  auto [requests, asks] = core::async::make_bounded<std::uint64_t>(kPlaceRequests);
  inner->place_requests = std::move(requests);
  start_place_sampling(std::weak_ptr<PlaceHost>(inner), std::move(asks), place_lookups());
  inner->next_terminal_id.store(saved.next_terminal_id);
  return SessionManager(std::move(inner));
}

asio::awaitable<core::Status> SessionManager::shutdown() {
  auto inner = inner_;
  {
    // Waits for a hand-over that is pausing the terminals.
    auto locking = inner->operations.lock();
    auto held = co_await std::move(locking);
    inner->shutting_down.store(true);
  }
  // The place sampler's thread is not joined: it saves nothing from here on, and a save of its
  // under way ends before the stop goes on, so none lands after the stop has returned.
  auto closing_places = on_blocking(inner, [inner]() -> core::Status {
    inner->close_place_writes();
    return core::ok();
  });
  (void)co_await std::move(closing_places);
  core::Status runs = co_await inner->executions->shutdown();

  TerminalTable taken;
  {
    std::lock_guard lock(inner->terminals_mutex);
    taken.swap(inner->terminals);
    inner->publish_catalog(inner->terminals);
  }
  co_await keep_scrollbacks(inner, taken);
  // One moment for all: their closes share the look-ups of the process table made since.
  const Instant asked = std::chrono::steady_clock::now();
  for (auto &entry : taken) {
    entry.second->shared().ask_close(asked);
    entry.second->task->commands().wake();
  }
  // Every owner is joined, even after one failed; an owner that does not end in time is left
  // behind (logged), so a stuck terminal never keeps the host from stopping.
  std::optional<core::Error> first;
  const auto deadline = std::chrono::steady_clock::now() + kShutdownWait;
  for (auto &entry : taken) {
    core::Status joined = co_await join_until(*entry.second->task, deadline);
    if (!joined.ok()) {
      kLog.warn("stop a terminal at shutdown session_id={} error={}", entry.first,
                joined.error().report());
      if (!first) first = std::move(joined).error();
    }
  }
  // A close that took its terminal out of the table before the stop deletes that terminal's
  // files once its owner has ended: it finishes before the stop returns, within the same limit.
  {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto ended = co_await (inner->closes.all_ended() || timer.async_wait(asio::use_awaitable));
    if (ended.index() == 1) kLog.warn("closes still under way at shutdown count={}", inner->closes.running());
  }
  co_await terminal_threads::flush_writes();
  // Whatever still holds the manager (an owner left behind, a command still running) saves
  // nothing more: the state folder is as the stop leaves it.
  auto closing_store = on_blocking(inner, [inner]() -> core::Status {
    inner->store->close();
    return core::ok();
  });
  (void)co_await std::move(closing_store);
  if (first) co_return std::move(*first);
  co_return runs;
}

asio::awaitable<core::Status> join_until(SessionTask &task, std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto joined = co_await (task.join() || timer.async_wait(asio::use_awaitable));
  if (joined.index() == 1) {
    co_return core::make_error("terminal {} did not stop in time", task.id());
  }
  co_return std::move(std::get<0>(joined));
}

const std::shared_ptr<workspace::WorkspaceStore> &SessionManager::store() const {
  return inner_->store;
}
terminal_archive::TerminalArchive &SessionManager::archive() const { return *inner_->archive; }
clients::Registry &SessionManager::clients() const { return *inner_->clients; }
const std::string &SessionManager::workspace_id() const { return inner_->workspace_id; }
void SessionManager::set_upgrading(bool upgrading) const {
  inner_->upgrading.store(upgrading);
  if (upgrading) return;
  // Owners refused something while it was set ask again.
  std::lock_guard lock(inner_->terminals_mutex);
  for (const auto &entry : inner_->terminals) entry.second->task->commands().wake();
}
std::size_t SessionManager::active_execution_count() const {
  return inner_->execution_store->active_count();
}
const std::shared_ptr<execution_store::ExecutionStore> &SessionManager::execution_store() const {
  return inner_->execution_store;
}
const std::shared_ptr<executions::Executions> &SessionManager::runner() const {
  return inner_->runner;
}

asio::awaitable<core::Result<std::pair<core::execution::ExecutionRecord, bool>>>
SessionManager::start_execution_for(core::execution::ExecutionRequest request,
                                    std::optional<std::uint64_t> client) const {
  auto inner = inner_;
  auto locking = inner->operations.lock();
  auto held = co_await std::move(locking);
  if (inner->shutting_down.load()) co_return shutting_down_error();
  if (inner->upgrading.load()) co_return upgrading_error();
  if (!inner->runner) co_return core::Error("managed runs are not served by this host");
  const std::string workspace = inner->store->snapshot().id;
  const std::string host = inner->config.host_id.value_or(workspace);
  if (request.mode == core::execution::ExecutionMode::Tty) {
    auto starting =
        inner->runner->start_tty(std::move(request), host, workspace, run_terminals(*this));
    co_return co_await std::move(starting);
  }
  auto starting = inner->runner->start(std::move(request), client, host, workspace);
  co_return co_await std::move(starting);
}

} // namespace terminal_host::sessions
