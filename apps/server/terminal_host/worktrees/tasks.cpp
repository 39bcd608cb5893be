#include "apps/server/terminal_host/worktrees/tasks.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>

#include "apps/server/terminal_host/repository/change.h"
#include "apps/server/terminal_host/repository/changes.h"
#include "apps/server/terminal_host/repository/open.h"
#include "apps/server/terminal_host/worktrees/sync.h"
#include "core/async/semaphore.h"
#include "core/host/blocking_call.h"
#include "core/log/log.h"
#include "core/text/fit_text.h"
#include "core/worktrees/checks.h"

namespace terminal_host::worktrees::tasks {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace command = core::shared::command;
namespace event = core::shared::event;
using namespace std::chrono_literals;

namespace {

const core::log::Target kTasksLog("terminal_host::worktrees::tasks");

constexpr auto kAddLimit = 120s;
constexpr auto kUndoLimit = 60s;
constexpr auto kRemoveLimit = 600s;
constexpr auto kBranchLimit = 60s;

std::string not_a_branch(std::string_view name) {
  return fmt::format("“{}” is not a name git takes for a branch.", name);
}

bool something_at(const fs::path &path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// One lock per repository (by its common git folder), so creations of one repository never
// overlap: the second sees what the first made.
std::shared_ptr<core::async::Mutex> creation_lock(const fs::path &common) {
  static std::mutex guard;
  static std::map<fs::path, std::weak_ptr<core::async::Mutex>> locks;
  std::lock_guard lock(guard);
  if (auto held = locks[common].lock()) return held;
  auto made = std::make_shared<core::async::Mutex>();
  locks[common] = made;
  std::erase_if(locks, [](const auto &entry) { return entry.second.expired(); });
  return made;
}

// The repository of `from` before a creation: its common folder, whether the branch exists,
// the commit a new branch will start at, and whether a worktree is registered at `path`.
struct Before {
  fs::path common;
  bool branch_exists = false;
  std::optional<std::string> start_commit;
};

core::Result<Before> before_create(const fs::path &from, const std::string &branch,
                                   const std::optional<std::string> &start) {
  auto repo = TRY(repository::open(from));
  Before out;
  out.common = repository::canonical(removal::common_folder(repo.get()));
  if (start) {
    TRY(repository::change::has_commit(repo.get(), *start));
    out.start_commit = *start;
  } else {
    auto head = TRY(sync::tip_of(repo.get(), "HEAD"));
    if (head) out.start_commit = repository::hex(*head);
  }
  auto tip = TRY(sync::tip_of(repo.get(), "refs/heads/" + branch).context(
      "read the repository's branches"));
  out.branch_exists = tip.has_value();
  return out;
}

// Whether git has a worktree registered at `path` in the repository of `from`.
bool registered_at(const fs::path &from, const fs::path &path) {
  auto repo = repository::open(from);
  if (!repo) return false;
  return removal::linked(repo->get(), path.string()).ok();
}

// The blocking reads, as plain functions giving the awaitable: their work owns copies.
asio::awaitable<core::Result<Before>> before_on(asio::any_io_executor blocking, fs::path from,
                                                std::string branch,
                                                std::optional<std::string> start) {
  return core::host::blocking_result(
      std::move(blocking),
      [from = std::move(from), branch = std::move(branch), start = std::move(start)] {
        return before_create(from, branch, start);
      },
      "read the repository");
}

asio::awaitable<std::optional<bool>> registered_on(asio::any_io_executor blocking, fs::path from,
                                                   fs::path path) {
  return core::host::blocking_call(std::move(blocking),
                                   [from = std::move(from), path = std::move(path)] {
                                     return registered_at(from, path);
                                   });
}

core::Result<std::size_t> changed_count(const fs::path &path) {
  const std::atomic<bool> never{false};
  auto repo = TRY(repository::open(path));
  auto changed = TRY(repository::changes::changed_paths(repo.get(), never, 5000));
  return changed.paths.size();
}

asio::awaitable<core::Result<std::size_t>> changed_on(asio::any_io_executor blocking,
                                                      fs::path path) {
  return core::host::blocking_result(
      std::move(blocking), [path = std::move(path)] { return changed_count(path); },
      "find the worktree's changes before switching");
}

asio::awaitable<core::Result<fs::path>> before_delete_on(asio::any_io_executor blocking,
                                                         fs::path from,
                                                         core::worktrees::BranchTip branch) {
  return core::host::blocking_result(
      std::move(blocking),
      [from = std::move(from), branch = std::move(branch)] {
        return removal::before_delete(from, branch);
      },
      "read the branch before deleting it");
}

asio::awaitable<core::Result<fs::path>> before_tag_on(asio::any_io_executor blocking,
                                                      fs::path from, std::string name,
                                                      std::string commit) {
  return core::host::blocking_result(
      std::move(blocking),
      [from = std::move(from), name = std::move(name), commit = std::move(commit)] {
        return removal::before_tag(from, name, commit);
      },
      "read the repository before tagging");
}

// The terminals' folders are read on the blocking thread, just before they are weighed: each is
// looked up where it is now.
asio::awaitable<core::Result<core::worktrees::RemovalCheck>>
check_on(asio::any_io_executor blocking, command::CheckRemoval c,
         std::function<removal::TerminalFolders()> folders) {
  return core::host::blocking_result(
      std::move(blocking),
      [c = std::move(c), folders = std::move(folders)] {
        const auto terminals = folders ? folders() : removal::TerminalFolders{};
        return removal::check(fs::path(c.from), c.path, c.branch, terminals);
      },
      "weigh the delete");
}

asio::awaitable<core::Result<std::pair<fs::path, std::vector<std::uint64_t>>>>
before_remove_on(asio::any_io_executor blocking, fs::path from, std::string path,
                 std::function<removal::TerminalFolders()> folders) {
  return core::host::blocking_result(
      std::move(blocking),
      [from = std::move(from), path = std::move(path), folders = std::move(folders)] {
        const auto terminals = folders ? folders() : removal::TerminalFolders{};
        return removal::before_remove(from, path, terminals);
      },
      "read the worktree before deleting it");
}

// Takes back a failed creation: the worktree only when git registered it during this run, the
// branch only when this creation made it and it still ends where the creation put it.
asio::awaitable<void> undo_create(fs::path from, fs::path path, std::string branch,
                                  std::optional<std::string> made_at, bool registered_before,
                                  asio::any_io_executor blocking) {
  bool registered = false;
  if (!registered_before) {
    auto op = registered_on(blocking, from, path);
    const auto found = co_await std::move(op);
    registered = found.value_or(false);
  }
  if (registered) {
    std::vector<std::string> args{"worktree", "remove", "--force", "--force", path.string()};
    auto removed = co_await repository::change::git(from, std::move(args), kUndoLimit);
    if (!removed.ok()) {
      kTasksLog.warn("remove a worktree a failed create left error=\"{}\" path={}",
                     removed.error().joined(": "), path.string());
    }
  }
  if (made_at) {
    std::vector<std::string> args{"update-ref", "-d", "refs/heads/" + branch, *made_at};
    auto deleted = co_await repository::change::git(from, std::move(args), kUndoLimit);
    if (!deleted.ok()) {
      kTasksLog.warn("delete a branch a failed create made error=\"{}\" branch={}",
                     deleted.error().joined(": "), branch);
    }
  }
}

asio::awaitable<core::Status> create_checked(const command::CreateWorktree &c,
                                             asio::any_io_executor blocking) {
  if (!core::worktrees::valid_branch_name(c.branch)) co_return core::Error(not_a_branch(c.branch));
  if (c.path.empty() || !c.path.starts_with('/')) {
    co_return core::Error("A new worktree needs a full path.");
  }
  if (c.existing && c.start) co_return core::Error("A branch already there keeps its own commit.");
  if (c.start && !core::worktrees::full_object_id(*c.start)) {
    co_return core::Error("A commit to start at is named in full, in hex.");
  }
  const fs::path from(c.from);
  const fs::path path(c.path);
  auto before_op = before_on(blocking, from, c.branch, c.start);
  auto before_op_done = co_await std::move(before_op);
  auto before = CO_TRY(std::move(before_op_done));
  auto lock = creation_lock(before.common);
  auto guard = co_await lock->lock();
  if (something_at(path)) co_return core::make_error("There is already something at {}.", c.path);
  auto registered_op = registered_on(blocking, from, path);
  const auto found = co_await std::move(registered_op);
  const bool registered_before = found.value_or(true);
  std::vector<std::string> args{"worktree", "add"};
  std::optional<std::string> made_at;
  if (c.existing) {
    args.push_back(c.path);
    args.push_back(c.branch);
  } else {
    // Re-read under the lock: another creation may have made the branch meanwhile.
    auto now_op = before_on(blocking, from, c.branch, c.start);
    auto now_op_done = co_await std::move(now_op);
    auto now = CO_TRY(std::move(now_op_done));
    if (!now.branch_exists) made_at = now.start_commit;
    args.push_back("-b");
    args.push_back(c.branch);
    args.push_back(c.path);
    if (c.start) args.push_back(*c.start);
  }
  auto added = co_await repository::change::git(from, args, kAddLimit);
  if (!added.ok()) {
    co_await undo_create(from, path, c.branch, made_at, registered_before, blocking);
    co_return std::move(added).error();
  }
  co_return core::ok();
}

asio::awaitable<core::Status> switch_checked(const command::SwitchWorktree &c,
                                             asio::any_io_executor blocking) {
  if (!core::worktrees::valid_branch_name(c.branch)) co_return core::Error(not_a_branch(c.branch));
  const fs::path path(c.path);
  auto count_op = changed_on(blocking, path);
  auto count_op_done = co_await std::move(count_op);
  const auto count = CO_TRY(std::move(count_op_done));
  if (count != 0) {
    const std::string name = core::lossy_utf8(path.filename().empty()
                                                  ? path.parent_path().filename().string()
                                                  : path.filename().string());
    co_return core::make_error("{} has {} changed {} not yet committed. Commit or stash {} first.",
                               name, count, count == 1 ? "file" : "files",
                               count == 1 ? "it" : "them");
  }
  std::vector<std::string> args{"switch", "--no-guess", c.branch};
  co_return co_await repository::change::git(path, std::move(args), kAddLimit);
}

// Deletes the branch only while it still ends at the tip the window saw.
asio::awaitable<core::Status> delete_checked(const fs::path &from,
                                             const core::worktrees::BranchTip &branch,
                                             asio::any_io_executor blocking) {
  if (!core::worktrees::valid_branch_name(branch.name)) {
    co_return core::Error(not_a_branch(branch.name));
  }
  auto check_op = before_delete_on(blocking, from, branch);
  auto check_op_done = co_await std::move(check_op);
  const auto common = CO_TRY(std::move(check_op_done));
  std::vector<std::string> args{"update-ref", "-d", "refs/heads/" + branch.name, branch.tip};
  auto updated = co_await repository::change::git(common, std::move(args), kBranchLimit);
  CO_TRY(std::move(updated));
  // The branch is gone; a section it never had is no failure.
  std::vector<std::string> section{"config", "--remove-section", "branch." + branch.name};
  (void)co_await repository::change::git(common, std::move(section), kBranchLimit);
  co_return core::ok();
}

asio::awaitable<core::Status> tag_checked(const command::CreateTag &c,
                                          asio::any_io_executor blocking) {
  if (!core::worktrees::valid_branch_name(c.name)) {
    co_return core::make_error("“{}” is not a name git takes for a tag.", c.name);
  }
  if (!core::worktrees::full_object_id(c.commit)) {
    co_return core::Error("A commit is tagged by its full id.");
  }
  auto op = before_tag_on(blocking, fs::path(c.from), c.name, c.commit);
  auto op_done = co_await std::move(op);
  const auto common = CO_TRY(std::move(op_done));
  std::vector<std::string> args{"tag", c.name, c.commit};
  co_return co_await repository::change::git(common, std::move(args), kBranchLimit);
}

std::optional<std::string> error_of(const core::Status &status) {
  if (status.ok()) return std::nullopt;
  return repository::for_a_person(status.error());
}

} // namespace

asio::awaitable<event::WorktreeCreated> create(command::CreateWorktree c,
                                               asio::any_io_executor blocking) {
  auto done = co_await create_checked(c, blocking);
  event::WorktreeCreated out{c.request, c.path, error_of(done), false};
  if (!done.ok())
    out.missing_start = done.error().find<repository::change::MissingStart>() != nullptr;
  co_return out;
}

asio::awaitable<event::WorktreeSwitched> switch_to(command::SwitchWorktree c,
                                                   asio::any_io_executor blocking) {
  auto done = co_await switch_checked(c, blocking);
  co_return event::WorktreeSwitched{c.request, c.path, error_of(done)};
}

asio::awaitable<event::RemovalChecked> check_removal(command::CheckRemoval c, Terminals terminals,
                                                     asio::any_io_executor blocking) {
  auto op = check_on(blocking, c, terminals.folders);
  auto checked = co_await std::move(op);
  event::RemovalChecked out;
  out.request = c.request;
  if (checked) out.check = std::move(*checked);
  else out.error = repository::for_a_person(checked.error());
  co_return out;
}

asio::awaitable<event::WorktreeRemoved> remove(command::RemoveWorktree c, Terminals terminals,
                                               asio::any_io_executor blocking) {
  event::WorktreeRemoved out;
  out.request = c.request;
  out.path = c.path;
  auto op = before_remove_on(blocking, fs::path(c.from), c.path, terminals.folders);
  auto before = co_await std::move(op);
  if (!before) {
    out.error = repository::for_a_person(before.error());
    co_return out;
  }
  std::vector<std::string> args{"worktree", "remove"};
  if (c.discard) args.push_back("--force");
  args.push_back(c.path);
  if (auto removed = co_await repository::change::git(before->first, args, kRemoveLimit);
      !removed.ok()) {
    out.error = repository::for_a_person(removed.error());
    co_return out;
  }
  for (const std::uint64_t terminal : before->second) {
    if (auto closed = co_await terminals.close(terminal); !closed.ok()) {
      kTasksLog.warn("close a terminal in a deleted worktree terminal={} error=\"{}\"", terminal,
                     closed.error().joined(": "));
    }
  }
  if (c.branch) out.branch_error = error_of(co_await delete_checked(fs::path(c.from), *c.branch, blocking));
  co_return out;
}

asio::awaitable<event::BranchDeleted> delete_branch(command::DeleteBranch c,
                                                    asio::any_io_executor blocking) {
  auto done = co_await delete_checked(fs::path(c.from), c.branch, blocking);
  co_return event::BranchDeleted{c.request, c.branch.name, error_of(done)};
}

asio::awaitable<event::TagCreated> create_tag(command::CreateTag c, asio::any_io_executor blocking) {
  auto done = co_await tag_checked(c, blocking);
  co_return event::TagCreated{c.request, c.name, error_of(done)};
}

} // namespace terminal_host::worktrees::tasks
