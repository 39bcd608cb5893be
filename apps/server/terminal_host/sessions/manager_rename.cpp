// Renaming terminals and sessions, storing the layout a window arranged, and giving unowned
// sessions an owner. Each is one workspace update, run on the blocking pool.

#include "apps/server/terminal_host/sessions/manager_inner.h"
#include "core/text/controls.h"

namespace terminal_host::sessions {

namespace asio = boost::asio;
using core::workspace::WorkspaceState;

namespace {

// Each awaitable copies the shared state pointer and its arguments into a job for the blocking
// pool, where one store update makes the change. The renames check the name first, and after the
// update they bring the live terminals and the catalog in line with the stored workspace. Saving a
// layout and claiming sessions touch the workspace alone.
constexpr std::size_t kMaxRenameBytes = 128;

// Needs both a live terminal and its workspace record. The store goes first, so a failed update
// returns with the live name and the catalog untouched.
core::Status rename_now(ManagerInner &inner, std::uint64_t id, const std::string &name) {
  TerminalRef terminal = TRY(inner.find(id));
  auto updated = inner.store->update([&](WorkspaceState &state) -> core::Status {
    auto it = state.terminals.find(id);
    if (it == state.terminals.end()) return core::Error("terminal record missing");
    it->second.name = name;
    return core::ok();
  });
  if (!updated.ok()) return std::move(updated).error();
  {
    std::lock_guard lock(terminal->name_mutex);
    terminal->name = name;
  }
  inner.refresh_catalog();
  return core::ok();
}

// Holds the terminals lock from collecting the members to publishing, so the table the catalog is
// built from is the one the members came from.
core::Status rename_session_now(ManagerInner &inner, std::uint64_t session, const std::string &name) {
  std::lock_guard lock(inner.terminals_mutex);
  std::vector<TerminalRef> members;
  for (const auto &entry : inner.terminals) {
    if (entry.second->group().id == session) members.push_back(entry.second);
  }
  auto updated = inner.store->update([&](WorkspaceState &state) -> core::Status {
    auto it = state.sessions.find(session);
    if (it == state.sessions.end()) return core::Error("session does not exist");
    it->second.group.name = name;
    // Every terminal record carries its own copy of the group name, so renaming a session with two
    // terminals changes three records in the same update.
    for (auto &[id, record] : state.terminals) {
      if (record.group.id == session) record.group.name = name;
    }
    return core::ok();
  });
  // The live terminals show the stored name, whichever way the update went.
  const WorkspaceState &current = updated.ok() ? *updated : inner.store->published()->state();
  // If the session is gone from the workspace, its live terminals keep the name they had.
  if (auto it = current.sessions.find(session); it != current.sessions.end()) {
    for (const TerminalRef &terminal : members) terminal->set_group_name(it->second.group.name);
  }
  inner.publish_catalog(inner.terminals);
  if (!updated.ok()) return std::move(updated).error();
  return core::ok();
}

} // namespace

asio::awaitable<core::Status> SessionManager::rename(std::uint64_t id, std::string name) {
  // Refuses an unknown id before any work is queued. rename_now looks it up again, because the
  // terminal can close before the job runs.
  CO_TRY(inner_->find(id));
  std::string checked = CO_TRY(validate_name(std::move(name)));
  auto inner = inner_;
  auto renaming = on_blocking(inner, [inner, id, checked = std::move(checked)] {
    return rename_now(*inner, id, checked);
  });
  co_return co_await std::move(renaming);
}

asio::awaitable<core::Status> SessionManager::rename_session(std::uint64_t session, std::string name) {
  // Checked as given too: white space that trimming would drop may not hide a control character
  // or a name over the limit.
  if (name.size() > kMaxRenameBytes || core::has_control(name)) {
    co_return core::Error("session name must be 1–128 bytes without control characters");
  }
  // A name of three spaces passes the check above but is refused here, as trimming leaves nothing.
  std::string checked = CO_TRY(validate_name(std::move(name)));
  auto inner = inner_;
  auto renaming = on_blocking(inner, [inner, session, checked = std::move(checked)] {
    return rename_session_now(*inner, session, checked);
  });
  co_return co_await std::move(renaming);
}

asio::awaitable<core::Result<WorkspaceState>>
SessionManager::save_layout(std::uint64_t revision, core::workspace::SessionLayout layout,
                            bool unknown_blocks, bool tabs) {
  auto inner = inner_;
  auto saving = on_blocking(inner, [inner, revision, layout = std::move(layout), unknown_blocks,
                                    tabs]() -> core::Result<WorkspaceState> {
    // The result is the whole updated workspace, or the error with which the state refused the
    // layout.
    return inner->store->update([&](WorkspaceState &state) {
      return state.save_layout(revision, layout, unknown_blocks, tabs);
    });
  });
  co_return co_await std::move(saving);
}

asio::awaitable<core::Status> SessionManager::claim_unowned(std::string owner) {
  auto inner = inner_;
  auto claiming = on_blocking(inner, [inner, owner = std::move(owner)]() -> core::Status {
    auto updated = inner->store->update([&](WorkspaceState &state) {
      state.claim_unowned(owner);
      return core::ok();
    });
    if (!updated.ok()) return std::move(updated).error();
    return core::ok();
  });
  co_return co_await std::move(claiming);
}

} // namespace terminal_host::sessions
