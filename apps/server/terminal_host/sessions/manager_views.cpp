// Windows' saved views of the workspace, and the one window that may type into a terminal that
// runs a managed execution.

#include "apps/server/terminal_host/sessions/log.h"
#include "apps/server/terminal_host/sessions/manager_inner.h"

namespace terminal_host::sessions {

namespace asio = boost::asio;
using core::workspace::WorkspaceState;

namespace {

// The workspace keeps at most this many saved views.
constexpr std::size_t kMaxViews = 64;

// The store's lock is held from the snapshot to the commit, so that the limit is checked and the
// copy changed against the state it replaces.
core::Result<WorkspaceState> save_view_now(ManagerInner &inner, const std::string &key,
                                           const core::workspace::SavedView &view) {
  auto lock = inner.store->lock();
  WorkspaceState copy = inner.store->snapshot();
  std::optional<std::string> evicted;
  // Saving over a stored key gives nothing up. With 64 views stored, a new key first removes one,
  // so 64 remain.
  if (!copy.views.contains(key) && copy.views.size() >= kMaxViews) {
    // A full workspace gives up the view saved least recently (views saved before this manager
    // was built count as older), so new windows can still keep theirs.
    std::lock_guard saves(inner.view_saves_mutex);
    std::uint64_t oldest = UINT64_MAX;
    for (const auto &[stored, ignored] : copy.views) {
      auto it = inner.view_saves.find(stored);
      const std::uint64_t saved = it == inner.view_saves.end() ? 0 : it->second;
      // The strict comparison keeps the first view met among equals: with counts 0, 0 and 5, the
      // first 0 goes.
      if (saved < oldest) {
        oldest = saved;
        evicted = stored;
      }
    }
    copy.views.erase(*evicted);
  }
  copy.views[key] = view;
  // An unchanged state is returned without a commit, and the view keeps its old place in the save
  // order.
  if (copy == inner.store->published()->state()) return copy;
  auto committed = TRY(inner.store->commit(std::move(copy)));
  {
    std::lock_guard saves(inner.view_saves_mutex);
    // Counted only after the commit succeeded: a failed one returns above and leaves the save
    // order as it was.
    inner.view_saves[key] = ++inner.view_save_count;
    if (evicted) inner.view_saves.erase(*evicted);
  }
  if (evicted) kLog.info("saved view given up for a new one at the limit of {} views", kMaxViews);
  return committed->state();
}

} // namespace

asio::awaitable<core::Result<WorkspaceState>>
SessionManager::save_view(std::string key, core::workspace::SavedView view) {
  auto inner = inner_;
  // The closure owns the key and the view and holds `inner`, so the blocking work borrows nothing
  // from the caller.
  auto saving = on_blocking(inner, [inner, key = std::move(key), view = std::move(view)] {
    return save_view_now(*inner, key, view);
  });
  co_return co_await std::move(saving);
}

// Returns who controls the terminal afterwards: `client` after a take, nothing after a release.
core::Result<std::optional<std::uint64_t>>
SessionManager::set_managed_control(const std::string &run_id, std::uint64_t client, bool take) const {
  TerminalRef terminal;
  {
    std::lock_guard lock(inner_->terminals_mutex);
    for (const auto &entry : inner_->terminals) {
      if (entry.second->managed_run && entry.second->managed_run->text() == run_id) {
        terminal = entry.second;
        break;
      }
    }
  }
  if (!terminal) return core::Error("managed terminal is unavailable");
  TRY(terminal->task->check_running());
  std::lock_guard control(terminal->control_mutex);
  // While window 7 controls the terminal, window 9 is refused both take and release; window 7 may
  // repeat either.
  if (terminal->controller && *terminal->controller != client) {
    return core::Error("another window controls this terminal");
  }
  if (take) {
    terminal->controller = client;
  } else {
    terminal->controller.reset();
  }
  return terminal->controller;
}

// Goes through all terminals, since one window may control several. The map's lock is taken before
// each control lock; keep that order.
void SessionManager::release_managed_control(std::uint64_t client) const {
  std::lock_guard lock(inner_->terminals_mutex);
  for (const auto &entry : inner_->terminals) {
    if (!entry.second->managed_run) continue;
    std::lock_guard control(entry.second->control_mutex);
    if (entry.second->controller == client) entry.second->controller.reset();
  }
}

} // namespace terminal_host::sessions
