// Stopping a terminal's program (the terminal stays, finished) and closing terminals (they leave
// the workspace, their owner ends, their archived history is deleted, every window is told).

#include "apps/server/terminal_host/sessions/manager_inner.h"
#include "apps/server/terminal_host/sessions/log.h"
#include "apps/server/terminal_host/sessions/terminal_threads/terminal_writes.h"

namespace terminal_host::sessions {

namespace asio = boost::asio;
using core::workspace::WorkspaceState;

namespace {

core::Error closed_while_stopping() { return core::Error("terminal was closed while stopping"); }

// Under the manager lock: marks the record stopped (once) and asks the owner to end the program.
core::Result<TerminalRef> request_stop(ManagerInner &inner, std::uint64_t id) {
  std::lock_guard lock(inner.terminals_mutex);
  if (inner.upgrading.load()) return upgrading_error();
  auto it = inner.terminals.find(id);
  if (it == inner.terminals.end()) return core::Error("session does not exist");
  TerminalRef terminal = it->second;
  RetainedStop &stop = terminal->shared().retained_stop;
  if (stop.stop_requested.load()) return terminal; // a second stop waits for the same end

  auto updated = inner.store->update([id](WorkspaceState &state) -> core::Status {
    auto record = state.terminals.find(id);
    if (record == state.terminals.end()) return core::Error("session does not exist");
    auto &r = record->second;
    r.close_on_exit = false;
    r.startup_argv.clear();
    r.startup_command.reset();
    if (!r.completion) {
      r.completion = core::workspace::TerminalCompletion{
          core::workspace::TerminalCompletionKind::InterruptedUnknown, std::nullopt, std::nullopt};
    }
    return core::ok();
  });
  if (!updated.ok()) return std::move(updated).error();
  stop.stop_requested.store(true);
  terminal->task->commands().wake();
  return terminal;
}

enum class Removal { Removed, Absent, Kept, Upgrading };

// Under the manager lock: the terminal leaves the workspace, the typing map, the table and the
// catalog. The upgrade flag is read again here, so a hand-over never loses a terminal to a close
// that began before it.
core::Result<std::pair<Removal, TerminalRef>> remove_terminal(ManagerInner &inner, std::uint64_t id,
                                                              bool keep_stopped) {
  std::lock_guard lock(inner.terminals_mutex);
  if (inner.upgrading.load()) return std::pair{Removal::Upgrading, TerminalRef()};
  auto it = inner.terminals.find(id);
  if (it == inner.terminals.end()) return std::pair{Removal::Absent, TerminalRef()};
  TerminalRef terminal = it->second;
  if (keep_stopped && terminal->shared().retained_stop.stop_requested.load()) {
    return std::pair{Removal::Kept, TerminalRef()};
  }
  auto updated = inner.store->update([id](WorkspaceState &state) {
    state.remove_terminal(id);
    return core::ok();
  });
  if (!updated.ok()) return std::move(updated).error();
  {
    std::lock_guard typing(inner.typing_mutex);
    inner.typing.erase(id);
  }
  inner.terminals.erase(it);
  inner.publish_catalog(inner.terminals);
  return std::pair{Removal::Removed, std::move(terminal)};
}

// Under the manager lock: the session leaves the workspace, its live terminals the table.
core::Result<std::vector<TerminalRef>> remove_session(ManagerInner &inner, std::uint64_t session) {
  std::lock_guard lock(inner.terminals_mutex);
  if (inner.upgrading.load()) return upgrading_error();
  std::vector<TerminalRef> removed;
  for (const auto &[id, terminal] : inner.terminals) {
    if (terminal->group().id == session) removed.push_back(terminal);
  }
  auto updated = inner.store->update([session](WorkspaceState &state) {
    state.remove_session(session);
    return core::ok();
  });
  if (!updated.ok()) return std::move(updated).error();
  {
    std::lock_guard typing(inner.typing_mutex);
    for (const auto &terminal : removed) {
      inner.typing.erase(terminal->task->id());
      inner.terminals.erase(terminal->task->id());
    }
  }
  inner.publish_catalog(inner.terminals);
  return removed;
}

// Under the manager lock: the move on a copy of the workspace, committed when it changed; moved
// live terminals take their new session.
core::Result<core::workspace::Landing> move_now(ManagerInner &inner, const core::workspace::Moving &what,
                                                const core::workspace::MoveTo &to) {
  std::lock_guard lock(inner.terminals_mutex);
  if (inner.upgrading.load()) return upgrading_error();
  core::workspace::Landing landing;
  {
    auto store_lock = inner.store->lock();
    WorkspaceState copy = inner.store->snapshot();
    landing = TRY(copy.move_blocks(what, to));
    if (!(copy == inner.store->published()->state())) TRY(inner.store->commit(std::move(copy)));
  }
  const WorkspaceState &state = inner.store->published()->state();
  for (std::uint64_t id : landing.terminals) {
    auto live = inner.terminals.find(id);
    auto record = state.terminals.find(id);
    if (live == inner.terminals.end() || record == state.terminals.end()) continue;
    std::lock_guard group(live->second->shared().group_mutex);
    live->second->shared().group = record->second.group;
  }
  inner.publish_catalog(inner.terminals);
  return landing;
}

// After a terminal left the table: its owner is ended, its history deleted and every window
// told. A failed join is returned after all of that, so nothing stays behind.
asio::awaitable<core::Status> finish_close(SessionManager manager, ManagerInner &inner,
                                           TerminalRef terminal) {
  const std::uint64_t id = terminal->task->id();
  core::Status joined = co_await terminal->task->stop_and_join();
  co_await manager.remove_history(id);
  inner.lifecycle->send(core::terminal::LifecycleClosed{terminal->group().id, id});
  co_return joined;
}

} // namespace

asio::awaitable<core::Result<TerminalExit>> SessionManager::stop(std::uint64_t id) {
  auto inner = inner_;
  auto requesting = on_blocking(inner, [inner, id] { return request_stop(*inner, id); });
  CO_TRY_AWAIT(TerminalRef terminal, std::move(requesting));

  auto replica = terminal->task->watch_replica();
  for (;;) {
    if (terminal->closing()) co_return closed_while_stopping();
    const PublishedRef published = replica.get_and_update();
    if (terminal->shared().retained_stop.stop_done.load()) {
      TerminalExit exit;
      if (published && published->snapshot) exit.exit_code = published->snapshot->exit_code;
      if (auto completion = terminal_completion(id); completion && *completion) {
        if ((*completion)->exit_code) exit.exit_code = (*completion)->exit_code;
        exit.signal = (*completion)->signal;
      }
      {
        // Queued before the answer, so whoever the stop answers finds the history saved once
        // the terminal writes are flushed; under the manager lock, so a close that removes the
        // terminal queues its removal after this save.
        std::lock_guard lock(inner->terminals_mutex);
        if (!inner->terminals.contains(id)) co_return closed_while_stopping();
        inner->archive_finished(terminal);
      }
      co_return exit;
    }
    if (!co_await replica.changed()) {
      if (terminal->closing()) co_return closed_while_stopping();
      co_return core::Error("the terminal's replica channel closed")
          .context("terminal owner ended before stopping");
    }
  }
}

asio::awaitable<core::Status> SessionManager::close(std::uint64_t id) {
  auto closing = try_close(id, false);
  auto closed = co_await std::move(closing);
  if (!closed.ok()) co_return std::move(closed).error();
  if (!*closed) co_return upgrading_error();
  co_return core::ok();
}

asio::awaitable<core::Result<bool>> SessionManager::try_close(std::uint64_t id, bool keep_stopped) {
  auto inner = inner_;
  const auto under_way = inner->closes.join();
  if (inner->upgrading.load()) co_return false;
  auto removing =
      on_blocking(inner, [inner, id, keep_stopped] { return remove_terminal(*inner, id, keep_stopped); });
  auto result = co_await std::move(removing);
  if (!result.ok()) co_return std::move(result).error();
  auto &removed = *result;
  if (removed.first == Removal::Upgrading) co_return false;
  if (removed.first != Removal::Removed) co_return true;
  auto finishing = finish_close(*this, *inner, std::move(removed.second));
  CO_TRY_AWAIT(std::move(finishing));
  kLog.debug("Closed terminal session_id={}{}", id, keep_stopped ? " (kept stopped)" : "");
  co_return true;
}

asio::awaitable<core::Result<std::vector<std::uint64_t>>>
SessionManager::delete_session(std::uint64_t session) {
  auto inner = inner_;
  const auto under_way = inner->closes.join();
  if (inner->upgrading.load()) co_return upgrading_error();
  auto removing = on_blocking(inner, [inner, session] { return remove_session(*inner, session); });
  CO_TRY_AWAIT(std::vector<TerminalRef> removed, std::move(removing));
  std::vector<std::uint64_t> closed;
  std::optional<core::Error> first;
  for (TerminalRef &terminal : removed) {
    closed.push_back(terminal->task->id());
    auto finishing = finish_close(*this, *inner, std::move(terminal));
    core::Status finished = co_await std::move(finishing);
    if (!finished.ok() && !first) first = std::move(finished).error();
  }
  if (first) co_return std::move(*first);
  co_return closed;
}

asio::awaitable<core::Result<core::workspace::Landing>>
SessionManager::move_blocks(core::workspace::Moving what, core::workspace::MoveTo to) {
  auto inner = inner_;
  auto moving = on_blocking(inner, [inner, what = std::move(what), to = std::move(to)] {
    return move_now(*inner, what, to);
  });
  co_return co_await std::move(moving);
}

asio::awaitable<void> SessionManager::remove_history(std::uint64_t id) {
  auto done = terminal_threads::write([archive = inner_->archive, kept = inner_->scrollback, id] {
    if (auto removed = archive->remove(id); !removed.ok()) {
      kLog.warn("remove closed terminal history session_id={} error={}", id,
                removed.error().joined());
    }
    if (auto removed = kept->remove(id); !removed.ok()) {
      kLog.warn("remove closed terminal scrollback session_id={} error={}", id,
                removed.error().joined());
    }
  });
  co_await done.recv();
}

std::optional<std::optional<core::workspace::TerminalCompletion>>
SessionManager::terminal_completion(std::uint64_t id) const {
  return inner_->store->read(
      [id](const WorkspaceState &state) -> std::optional<std::optional<core::workspace::TerminalCompletion>> {
        auto it = state.terminals.find(id);
        if (it == state.terminals.end()) return std::nullopt;
        return it->second.completion;
      });
}

} // namespace terminal_host::sessions
