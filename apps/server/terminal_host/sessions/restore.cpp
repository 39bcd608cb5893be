// Bringing the saved terminals back after a plain start of the host: each in its session, tab and
// folder, with its kept scrollback and the program it was running offered again. One terminal
// that cannot start never keeps the others or the host from starting: it comes back finished,
// showing its archived history.

#include <unistd.h>

#include <chrono>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/server/terminal_host/sessions/manager_inner.h"
#include "apps/server/terminal_host/sessions/log.h"
#include "apps/server/terminal_host/sessions/resume.h"
#include "apps/server/terminal_host/sessions/state_writes.h"
#include "core/text/fit_text.h"

namespace terminal_host::sessions {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using core::workspace::TerminalRecord;

namespace {

// How long a shutdown waits for the live terminals' screens.
constexpr auto kScrollbackWait = std::chrono::seconds(3);

std::string shown(const std::optional<fs::path> &path) {
  return path ? core::lossy_utf8(path->native()) : std::string("(none)");
}

// A program the shell can start: a regular file (links followed) this user may execute.
bool executable_file(const fs::path &path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// A folder this user may enter.
bool enterable_folder(const fs::path &path) {
  std::error_code ec;
  return fs::is_directory(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

} // namespace

CreationRequest restore_request(const TerminalRecord &record) {
  CreationRequest request;
  request.group = record.group;
  request.name = record.name;
  request.record = record;
  request.size = record.size;
  return request;
}

std::optional<fs::path> SessionManager::restored_shell(std::uint64_t id, const fs::path &saved) const {
  if (executable_file(saved)) return saved;
  const std::optional<fs::path> &shell = inner_->config.terminal.shell;
  kLog.warn("a restored terminal's shell is gone; starting the host's terminal={} saved={} shell={}",
            id, core::lossy_utf8(saved.native()), shown(shell));
  return shell;
}

fs::path SessionManager::restored_folder(std::uint64_t id, const fs::path &saved) const {
  if (enterable_folder(saved)) return saved;
  std::optional<fs::path> folder;
  for (fs::path candidate = saved.parent_path(); candidate.is_absolute();
       candidate = candidate.parent_path()) {
    if (enterable_folder(candidate)) {
      folder = candidate;
      break;
    }
    if (candidate == candidate.root_path()) break;
  }
  if (!folder) folder = start_folder();
  if (!folder) folder = fs::path("/");
  kLog.warn("a restored terminal's folder is gone; starting it in the nearest one terminal={} "
            "saved={} folder={}",
            id, core::lossy_utf8(saved.native()), shown(folder));
  return *folder;
}

void settings_from_record(const SessionManager &manager, const ManagerInner &inner,
                          SessionConfig &settings, const TerminalRecord &record) {
  settings.shell.reset();
  if (record.shell) settings.shell = manager.restored_shell(record.id, *record.shell);
  settings.cwd.reset();
  if (record.cwd) settings.cwd = manager.restored_folder(record.id, *record.cwd);
  settings.startup_command = record.startup_command;
  settings.startup_argv = record.startup_argv;
  settings.close_on_exit = record.close_on_exit;
  if (record.running) {
    if (auto decision = resume::resume(*record.running)) bring_back(settings, *decision);
  }
  auto kept = inner.scrollback->read(record.id);
  if (!kept.ok()) {
    kLog.warn("a restored terminal's kept scrollback is lost terminal={} error={}", record.id,
              kept.error().report());
  } else if (*kept) {
    settings.scrollback = std::make_shared<const std::string>(std::move(**kept));
  }
}

asio::awaitable<core::Result<SessionManager>> SessionManager::restore(ManagerConfig config) {
  auto store = CO_TRY(workspace::WorkspaceStore::open(config.workspace_path));
  const core::workspace::Terminals saved = store->snapshot().terminals;
  if (saved.size() > config.terminal_limit) {
    co_return core::Error("saved workspace exceeds terminal limit");
  }
  SessionManager manager = CO_TRY(with_store(std::move(config), std::move(store)));

  for (const auto &[id, record] : saved) {
    auto creating = manager.create_inner(restore_request(record));
    auto created = co_await std::move(creating);
    if (created.ok()) continue;
    kLog.warn("a saved terminal could not be restored; it comes back finished terminal={} error={}",
              id, created.error().report());
    // Its record is marked interrupted when it comes back: its program never runs again.
    TerminalRecord finished = record;
    if (!finished.completion) {
      finished.completion = core::workspace::TerminalCompletion{
          core::workspace::TerminalCompletionKind::InterruptedUnknown, std::nullopt, std::nullopt};
    }
    auto archiving = manager.create_inner(restore_request(finished));
    auto archived = co_await std::move(archiving);
    if (!archived.ok()) {
      kLog.error("a saved terminal cannot be shown at all terminal={} error={}", id,
                 archived.error().report());
    }
  }
  co_return manager;
}

asio::awaitable<void> keep_scrollbacks(std::shared_ptr<ManagerInner> inner,
                                       const TerminalTable &table) {
  if (!inner->scrollback->keeps()) co_return;
  // Every owner is asked at once: a viewer makes it publish its checkpoint text.
  struct Viewed {
    std::uint64_t id;
    std::shared_ptr<SessionTask> task;
    Viewer viewer;
  };
  std::vector<Viewed> viewing;
  for (const auto &[id, terminal] : table) {
    if (!terminal->shell_exited()) viewing.push_back({id, terminal->task, terminal->task->attach()});
  }
  const auto deadline = std::chrono::steady_clock::now() + kScrollbackWait;
  auto executor = co_await asio::this_coro::executor;
  // Saved together: one flush to disk for all of them, where a flush each, one after another,
  // made the stop wait tens of milliseconds per terminal on a busy disk.
  std::vector<SavedScrollback::Kept> checkpoints;
  for (auto &[id, task, viewer] : viewing) {
    ReplicaReceiver &replica = viewer.replica();
    for (;;) {
      const PublishedRef published = replica.get_and_update();
      if (published && published->snapshot && published->snapshot->checkpoint) {
        checkpoints.emplace_back(id, published->snapshot->checkpoint);
        break;
      }
      if (task->ended()) break; // nothing more will be published
      if (std::chrono::steady_clock::now() >= deadline) {
        kLog.warn("a terminal's scrollback was not kept: its owner did not answer in time "
                  "session_id={}",
                  id);
        break;
      }
      asio::steady_timer timer(executor, deadline);
      co_await (replica.changed() || timer.async_wait(asio::use_awaitable));
    }
  }
  keep_all_scrollbacks(inner->scrollback, std::move(checkpoints));
}

} // namespace terminal_host::sessions
