/*
 * Carries out a window's requests to create, switch, check and remove worktrees, delete branches
 * and create tags. The read_* functions run as repository worker jobs: task_job turns the request
 * text into a TaskAsked and sends a TaskRead back. On the host, the *_on coroutines call those
 * jobs and turn the answers into typed results or errors, and git is started to change something
 * only once the read has succeeded. The public coroutines at the end put the outcome into one
 * event, so a failure reaches the window as text inside it. The map of creation locks is the state
 * that requests share.
 */
#include "apps/server/terminal_host/worktrees/tasks.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>

#include "apps/server/terminal_host/repository/change.h"
#include "apps/server/terminal_host/repository/changes.h"
#include "apps/server/terminal_host/repository/open.h"
#include "apps/server/terminal_host/repository/worker/worker.h"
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

// Time limits handed to change::git. kAddLimit also covers a switch, and kBranchLimit covers tags
// and the config section of a deleted branch. Removal gets the longest, as git deletes the whole
// folder.
constexpr auto kAddLimit = 120s;
constexpr auto kUndoLimit = 60s;
constexpr auto kRemoveLimit = 600s;
constexpr auto kBranchLimit = 60s;

std::string not_a_branch(std::string_view name) {
  return fmt::format("“{}” is not a name git takes for a branch.", name);
}

// symlink_status does not follow links, so a link whose target is gone still counts as something.
// A lookup that fails for another reason, such as a parent folder that may not be searched, counts
// as nothing there, and git then has the last word.
bool something_at(const fs::path &path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// One lock per repository (by its common git folder), so creations of one repository never
// overlap: the second sees what the first made.
std::shared_ptr<core::async::Mutex> creation_lock(const fs::path &common) {
  // Guards the map alone and is held just for the lookup; the mutex returned is the one a creation
  // waits on. The map holds weak pointers, so a caller must keep the returned pointer for as long
  // as it uses the lock.
  static std::mutex guard;
  static std::map<fs::path, std::weak_ptr<core::async::Mutex>> locks;
  std::lock_guard lock(guard);
  // For a new folder, locks[common] inserts an empty weak pointer whose lock() gives null, so a
  // first use and an expired entry both go on to make a new mutex.
  if (auto held = locks[common].lock()) return held;
  auto made = std::make_shared<core::async::Mutex>();
  locks[common] = made;
  // Drops folders that no creation is using or waiting for, so the map does not grow with each
  // repository seen. The entry just stored stays, because `made` still owns its mutex here.
  std::erase_if(locks, [](const auto &entry) { return entry.second.expired(); });
  return made;
}

namespace worker = repository::worker;

// What a task reads of a repository before its change, read in a repository worker: each job
// takes the fields it needs.
struct TaskAsked {
  // The *_on functions fill this struct by position (from, path, branch, start, name, commit).
  // Several fields are strings, so a changed order could still compile and send a value under the
  // wrong key.
  worker::Bytes from; // a folder of the repository; a switch's worktree
  std::string path;   // a worktree, by its full path
  std::optional<std::string> branch;
  std::optional<std::string> start;
  std::string name;   // a tag's
  std::string commit; // a tag's commit, or the tip a branch deletion saw
};

bool read_json(core::json::Reader &r, TaskAsked &out) {
  // The keys must match those in write_json below, since the host writes this and the worker reads
  // it. The defaulted fields may be absent and then keep their empty value.
  return r.read_struct("TaskAsked", {core::json::field("from", out.from),
                                     core::json::field("path", out.path).defaulted(),
                                     core::json::field("branch", out.branch),
                                     core::json::field("start", out.start),
                                     core::json::field("name", out.name).defaulted(),
                                     core::json::field("commit", out.commit).defaulted()});
}

void write_json(core::json::Writer &w, const TaskAsked &v) {
  w.begin_object();
  w.field("from", v.from);
  w.field("path", v.path);
  w.field_if_some("branch", v.branch);
  w.field_if_some("start", v.start);
  w.field("name", v.name);
  w.field("commit", v.commit);
  w.end_object();
}

// What it read; each job fills the fields it reads.
struct TaskRead {
  std::optional<worker::Bytes> common; // the git folder the repository's worktrees share
  bool found = false;                  // the branch exists; a worktree is registered there
  std::uint64_t count = 0;             // changed files
  std::optional<std::string> start_commit;
  std::optional<std::string> missing; // a commit the repository does not hold
  std::optional<core::worktrees::RemovalCheck> check;
};

bool read_json(core::json::Reader &r, TaskRead &out) {
  return r.read_struct("TaskRead", {core::json::field("common", out.common),
                                    core::json::field("found", out.found).defaulted(),
                                    core::json::field("count", out.count).defaulted(),
                                    core::json::field("start_commit", out.start_commit),
                                    core::json::field("missing", out.missing),
                                    core::json::field("check", out.check)});
}

void write_json(core::json::Writer &w, const TaskRead &v) {
  w.begin_object();
  w.field_if_some("common", v.common);
  // Written only when true; the reader defaults an absent "found" to false, so both sides agree.
  w.field_if_true("found", v.found);
  w.field("count", v.count);
  w.field_if_some("start_commit", v.start_commit);
  w.field_if_some("missing", v.missing);
  w.field_if_some("check", v.check);
  w.end_object();
}

worker::Bytes bytes_of(const fs::path &path) { return worker::Bytes{path.string()}; }

// The repository of `from` before a creation: its common folder, whether the branch exists and
// the commit a new branch will start at. A start the repository lacks is an answer, so that the
// window can offer to fetch it.
core::Result<TaskRead> read_before_create(const TaskAsked &asked) {
  auto repo = TRY(repository::open(fs::path(asked.from.value)));
  TaskRead out;
  out.common = bytes_of(repository::canonical(removal::common_folder(repo.get())));
  if (asked.start) {
    // Just the MissingStart error becomes an answer; any other error still fails the read. On a
    // missing start the function returns before looking at the branch, so `found` is then false
    // whether or not the branch exists.
    if (auto has = repository::change::has_commit(repo.get(), *asked.start); !has) {
      if (const auto *missing = has.error().find<repository::change::MissingStart>()) {
        out.missing = missing->commit;
        return out;
      }
      return std::move(has).error();
    }
    out.start_commit = *asked.start;
  } else {
    // Without a named start the new branch begins at the HEAD of `from`. In a repository with no
    // commit yet HEAD leads nowhere, so start_commit stays empty, and a later undo has no commit
    // to check the branch against.
    auto head = TRY(sync::tip_of(repo.get(), "HEAD"));
    if (head) out.start_commit = repository::hex(*head);
  }
  auto tip = TRY(sync::tip_of(repo.get(), "refs/heads/" + asked.branch.value_or(""))
                     .context("read the repository's branches"));
  out.found = tip.has_value();
  return out;
}

// Whether git has a worktree registered at `path`.
core::Result<TaskRead> read_registered(const TaskAsked &asked) {
  TaskRead out;
  auto repo = repository::open(fs::path(asked.from.value));
  // A repository that cannot be opened and a path that is not a linked worktree both give false,
  // not an error. An error on the host's side therefore means that the worker call itself failed.
  out.found = repo && removal::linked(repo->get(), asked.path).ok();
  return out;
}

core::Result<TaskRead> read_changed(const TaskAsked &asked) {
  // changed_paths wants a stop flag; this one stays false, so the read is not cut short through
  // it.
  const std::atomic<bool> never{false};
  auto repo = TRY(repository::open(fs::path(asked.from.value)));
  auto changed = TRY(repository::changes::changed_paths(repo.get(), never, 5000));
  TaskRead out;
  out.count = changed.paths.size();
  return out;
}

core::Result<TaskRead> read_before_delete(const TaskAsked &asked) {
  const core::worktrees::BranchTip branch{asked.branch.value_or(""), asked.commit};
  TaskRead out;
  out.common = bytes_of(TRY(removal::before_delete(fs::path(asked.from.value), branch)));
  return out;
}

core::Result<TaskRead> read_before_tag(const TaskAsked &asked) {
  TaskRead out;
  out.common =
      bytes_of(TRY(removal::before_tag(fs::path(asked.from.value), asked.name, asked.commit)));
  return out;
}

// The terminals inside the worktree are counted by the host, which knows them.
core::Result<TaskRead> read_removal_check(const TaskAsked &asked) {
  TaskRead out;
  out.check = TRY(removal::check(fs::path(asked.from.value), asked.path, asked.branch, {}));
  return out;
}

core::Result<TaskRead> read_before_remove(const TaskAsked &asked) {
  TaskRead out;
  // Just the common folder is kept. No terminals are passed in here, because before_remove_on
  // works out those inside the worktree on the host.
  out.common =
      bytes_of(TRY(removal::before_remove(fs::path(asked.from.value), asked.path, {})).first);
  return out;
}

// The read function is a template argument, so each instance has the plain signature a worker job
// needs. The stop flag is left unnamed because these reads do not look at it. Exactly one of
// send_failed and send_done is called after a request that could be read.
template <core::Result<TaskRead> (*Read)(const TaskAsked &)>
void task_job(std::string_view text, const std::atomic<bool> &, const worker::Send &send) {
  const auto asked = worker::request_of<TaskAsked>(text, send);
  if (!asked) return;
  auto read = Read(*asked);
  if (!read) return worker::send_failed(send, read.error());
  worker::send_done(send, *read);
}

// A read of the repository in a worker, in the window's share.
asio::awaitable<core::Result<TaskRead>> read_on(Where on, const worker::Job &job, TaskAsked asked) {
  return worker::call<TaskRead>(job, std::move(asked), worker::Asker{on.owner});
}

} // namespace

// A const at namespace scope is normally private to its source file. The extern declarations in
// tasks.h give these jobs external linkage, so they must stay declared there and stay outside the
// unnamed namespace for the workers' table to reach them.
const worker::Job kBeforeCreateJob{"worktree-before-create", task_job<read_before_create>};
const worker::Job kRegisteredJob{"worktree-registered", task_job<read_registered>};
const worker::Job kChangedJob{"worktree-changed", task_job<read_changed>};
const worker::Job kBeforeDeleteJob{"branch-before-delete", task_job<read_before_delete>};
const worker::Job kBeforeTagJob{"tag-before", task_job<read_before_tag>};
const worker::Job kRemovalCheckJob{"removal-check", task_job<read_removal_check>};
const worker::Job kBeforeRemoveJob{"worktree-before-remove", task_job<read_before_remove>};

namespace {

// The repository of `from` before a creation: its common folder, whether the branch exists,
// the commit a new branch will start at, and whether a worktree is registered at `path`.
struct Before {
  fs::path common;
  bool branch_exists = false;
  std::optional<std::string> start_commit;
};

asio::awaitable<core::Result<Before>> before_on(Where on, fs::path from, std::string branch,
                                                std::optional<std::string> start) {
  TaskAsked asked{bytes_of(from), {}, std::move(branch), std::move(start), {}, {}};
  auto read = co_await read_on(on, kBeforeCreateJob, std::move(asked));
  if (!read) co_return std::move(read).error();
  // Turns the worker's answer back into a typed error. The MissingStart payload is what create()
  // later looks for to set missing_start, so a plain text error here would lose that.
  if (read->missing) {
    repository::change::MissingStart missing{std::move(*read->missing)};
    std::string message = missing.message();
    co_return core::Error::with_payload(std::move(missing), std::move(message));
  }
  co_return Before{fs::path(read->common.value_or(worker::Bytes{}).value), read->found,
                   std::move(read->start_commit)};
}

// Three outcomes: true, false, or none when the worker call failed. The callers read none
// differently, so it must not be folded into false here.
asio::awaitable<std::optional<bool>> registered_on(Where on, fs::path from, fs::path path) {
  TaskAsked asked{bytes_of(from), path.string(), {}, {}, {}, {}};
  auto read = co_await read_on(on, kRegisteredJob, std::move(asked));
  if (!read) co_return std::nullopt;
  co_return read->found;
}

asio::awaitable<core::Result<std::size_t>> changed_on(Where on, fs::path path) {
  auto read = co_await read_on(on, kChangedJob, TaskAsked{bytes_of(path), {}, {}, {}, {}, {}});
  if (!read) co_return std::move(read).error();
  co_return static_cast<std::size_t>(read->count);
}

// Takes the answers of the delete, tag and remove reads, which all fill `common` when they
// succeed; the empty fallback just avoids reading an unset optional.
core::Result<fs::path> common_of(core::Result<TaskRead> read) {
  if (!read) return std::move(read).error();
  return fs::path(read->common.value_or(worker::Bytes{}).value);
}

asio::awaitable<core::Result<fs::path>> before_delete_on(Where on, fs::path from,
                                                         core::worktrees::BranchTip branch) {
  TaskAsked asked{bytes_of(from), {}, std::move(branch.name), {}, {}, std::move(branch.tip)};
  co_return common_of(co_await read_on(on, kBeforeDeleteJob, std::move(asked)));
}

asio::awaitable<core::Result<fs::path>> before_tag_on(Where on, fs::path from, std::string name,
                                                      std::string commit) {
  TaskAsked asked{bytes_of(from), {}, {}, {}, std::move(name), std::move(commit)};
  co_return common_of(co_await read_on(on, kBeforeTagJob, std::move(asked)));
}

// The terminals' folders are read on the blocking thread once the repository is weighed: each
// is looked up where it is now.
asio::awaitable<core::Result<core::worktrees::RemovalCheck>>
check_on(Where on, command::CheckRemoval c, std::function<removal::TerminalFolders()> folders) {
  TaskAsked asked{bytes_of(c.from), c.path, c.branch, {}, {}, {}};
  auto read = co_await read_on(on, kRemovalCheckJob, std::move(asked));
  if (!read) co_return std::move(read).error();
  core::worktrees::RemovalCheck check =
      std::move(read->check).value_or(core::worktrees::RemovalCheck{});
  // With no worktree path the check concerns a branch alone, so there is no folder to look for
  // terminals in.
  if (c.path.empty()) co_return check;
  auto inside = co_await core::host::blocking_call(
      on.blocking, [folders = std::move(folders), path = fs::path(c.path)] {
        // An empty function is allowed and means no terminals; calling it unchecked would throw.
        const auto terminals = folders ? folders() : removal::TerminalFolders{};
        return static_cast<std::uint32_t>(removal::terminals_in(terminals, path).size());
      });
  if (!inside) co_return core::Error("weigh the delete");
  check.terminals = *inside;
  co_return check;
}

asio::awaitable<core::Result<std::pair<fs::path, std::vector<std::uint64_t>>>>
before_remove_on(Where on, fs::path from, std::string path,
                 std::function<removal::TerminalFolders()> folders) {
  TaskAsked asked{bytes_of(from), path, {}, {}, {}, {}};
  auto common = common_of(co_await read_on(on, kBeforeRemoveJob, std::move(asked)));
  if (!common) co_return std::move(common).error();
  // The terminals are listed before the worktree is deleted, while their folders can still be
  // looked up.
  auto inside = co_await core::host::blocking_call(
      on.blocking, [folders = std::move(folders), path = fs::path(path)] {
        const auto terminals = folders ? folders() : removal::TerminalFolders{};
        return removal::terminals_in(terminals, path);
      });
  if (!inside) co_return core::Error("read the worktree before deleting it");
  co_return std::pair(std::move(*common), std::move(*inside));
}

// Takes back a failed creation: the worktree only when git registered it during this run, the
// branch only when this creation made it and it still ends where the creation put it.
asio::awaitable<void> undo_create(fs::path from, fs::path path, std::string branch,
                                  std::optional<std::string> made_at, bool registered_before,
                                  Where on) {
  bool registered = false;
  // A worktree that was there before this run is never removed, so the lookup is skipped. If the
  // lookup fails, value_or(false) leaves the folder alone: an unknown state is not a reason to
  // delete.
  if (!registered_before) {
    auto op = registered_on(on, from, path);
    const auto found = co_await std::move(op);
    registered = found.value_or(false);
  }
  if (registered) {
    // One --force removes a worktree with changed files, and the second one also a locked
    // worktree. Git keeps a worktree locked while it is still adding it, so an add that was cut
    // short can need both.
    std::vector<std::string> args{"worktree", "remove", "--force", "--force", path.string()};
    auto removed = co_await repository::change::git(from, std::move(args), kUndoLimit);
    if (!removed.ok()) {
      kTasksLog.warn("remove a worktree a failed create left error=\"{}\" path={}",
                     removed.error().joined(": "), path.string());
    }
  }
  // Comes after the worktree's removal, so that no worktree is left for a time on a deleted
  // branch. The commit given to update-ref is the expected old value: if the branch has moved
  // since, git refuses and the branch stays. Failures are just logged, as the caller reports the
  // error of the creation itself.
  if (made_at) {
    std::vector<std::string> args{"update-ref", "-d", "refs/heads/" + branch, *made_at};
    auto deleted = co_await repository::change::git(from, std::move(args), kUndoLimit);
    if (!deleted.ok()) {
      kTasksLog.warn("delete a branch a failed create made error=\"{}\" branch={}",
                     deleted.error().joined(": "), branch);
    }
  }
}

// Takes the command by reference, so the caller must keep it alive until this coroutine ends;
// create() does so by awaiting it directly.
asio::awaitable<core::Status> create_checked(const command::CreateWorktree &c, Where on) {
  if (!core::worktrees::valid_branch_name(c.branch)) co_return core::Error(not_a_branch(c.branch));
  // Git runs in `from`, so a relative path would be resolved against that folder, while the checks
  // here would look somewhere else.
  if (c.path.empty() || !c.path.starts_with('/')) {
    co_return core::Error("A new worktree needs a full path.");
  }
  if (c.existing && c.start) co_return core::Error("A branch already there keeps its own commit.");
  // The start is also used as the expected old value when a failed creation is undone, which a
  // short id or a ref name could not serve for reliably.
  if (c.start && !core::worktrees::full_object_id(*c.start)) {
    co_return core::Error("A commit to start at is named in full, in hex.");
  }
  const fs::path from(c.from);
  const fs::path path(c.path);
  // This first read has to run without the lock, because the lock is found by the common folder
  // that it returns.
  auto before_op = before_on(on, from, c.branch, c.start);
  CO_TRY_AWAIT(auto before, std::move(before_op));
  auto lock = creation_lock(before.common);
  // Held until the coroutine returns, which includes the undo. `lock` is declared first and so
  // outlives the guard; the map's weak pointer alone would not keep the mutex alive.
  auto guard = co_await lock->lock();
  if (something_at(path)) co_return core::make_error("There is already something at {}.", c.path);
  auto registered_op = registered_on(on, from, path);
  const auto found = co_await std::move(registered_op);
  // If the lookup failed, the worktree is taken to have been there already, so an undo will not
  // remove it.
  const bool registered_before = found.value_or(true);
  std::vector<std::string> args{"worktree", "add"};
  std::optional<std::string> made_at;
  if (c.existing) {
    args.push_back(c.path);
    args.push_back(c.branch);
  } else {
    // Re-read under the lock: another creation may have made the branch meanwhile.
    auto now_op = before_on(on, from, c.branch, c.start);
    CO_TRY_AWAIT(auto now, std::move(now_op));
    // Say HEAD is at commit A and the branch is absent: made_at becomes A, and an undo deletes the
    // branch only while it is at A. If another creation made the branch while this one waited,
    // made_at stays empty, -b makes git refuse, and the undo leaves that branch alone.
    if (!now.branch_exists) made_at = now.start_commit;
    args.push_back("-b");
    args.push_back(c.branch);
    // The order matters to git: a new branch gives "worktree add -b fix /w/fix", with the start
    // commit last if there is one, and an existing branch gives "worktree add /w/fix fix".
    args.push_back(c.path);
    if (c.start) args.push_back(*c.start);
  }
  auto added = co_await repository::change::git(from, args, kAddLimit);
  if (!added.ok()) {
    co_await undo_create(from, path, c.branch, made_at, registered_before, on);
    co_return std::move(added).error();
  }
  co_return core::ok();
}

asio::awaitable<core::Status> switch_checked(const command::SwitchWorktree &c, Where on) {
  if (!core::worktrees::valid_branch_name(c.branch)) co_return core::Error(not_a_branch(c.branch));
  const fs::path path(c.path);
  auto count_op = changed_on(on, path);
  CO_TRY_AWAIT(const auto count, std::move(count_op));
  if (count != 0) {
    // A path that ends in a slash has an empty filename, so the name comes from its parent:
    // "/w/app/" and "/w/app" both give "app".
    const std::string name = core::lossy_utf8(path.filename().empty()
                                                  ? path.parent_path().filename().string()
                                                  : path.filename().string());
    co_return core::make_error("{} has {} changed {} not yet committed. Commit or stash {} first.",
                               name, count, count == 1 ? "file" : "files",
                               count == 1 ? "it" : "them");
  }
  // Without --no-guess, git could create a local branch from a remote-tracking one of the same
  // name when the local one is missing; here that is an error instead.
  std::vector<std::string> args{"switch", "--no-guess", c.branch};
  co_return co_await repository::change::git(path, std::move(args), kAddLimit);
}

// Deletes the branch only while it still ends at the tip the window saw.
asio::awaitable<core::Status> delete_checked(const fs::path &from,
                                             const core::worktrees::BranchTip &branch, Where on) {
  if (!core::worktrees::valid_branch_name(branch.name)) {
    co_return core::Error(not_a_branch(branch.name));
  }
  auto check_op = before_delete_on(on, from, branch);
  CO_TRY_AWAIT(const auto common, std::move(check_op));
  // Git compares the old value and deletes in one step, so a commit added after the read above is
  // not lost. update-ref checks nothing else about the branch's use, so before_delete_on must stay
  // ahead of it.
  std::vector<std::string> args{"update-ref", "-d", "refs/heads/" + branch.name, branch.tip};
  auto updated = co_await repository::change::git(common, std::move(args), kBranchLimit);
  CO_TRY(std::move(updated));
  // The branch is gone; a section it never had is no failure.
  std::vector<std::string> section{"config", "--remove-section", "branch." + branch.name};
  (void)co_await repository::change::git(common, std::move(section), kBranchLimit);
  co_return core::ok();
}

asio::awaitable<core::Status> tag_checked(const command::CreateTag &c, Where on) {
  if (!core::worktrees::valid_branch_name(c.name)) {
    co_return core::make_error("“{}” is not a name git takes for a tag.", c.name);
  }
  // Git would also take a short id or a ref name, which could come to mean another commit than the
  // one the window showed.
  if (!core::worktrees::full_object_id(c.commit)) {
    co_return core::Error("A commit is tagged by its full id.");
  }
  auto op = before_tag_on(on, fs::path(c.from), c.name, c.commit);
  CO_TRY_AWAIT(const auto common, std::move(op));
  // With no -f, git refuses to move a tag that already exists.
  std::vector<std::string> args{"tag", c.name, c.commit};
  co_return co_await repository::change::git(common, std::move(args), kBranchLimit);
}

// None means success, and the events' error fields rely on that.
std::optional<std::string> error_of(const core::Status &status) {
  if (status.ok()) return std::nullopt;
  return repository::for_a_person(status.error());
}

} // namespace

asio::awaitable<event::WorktreeCreated> create(command::CreateWorktree c, Where on) {
  auto done = co_await create_checked(c, on);
  event::WorktreeCreated out{c.request, c.path, error_of(done), false};
  // Set only for a start commit the repository lacks, which lets the window tell this failure from
  // the others without reading the error text.
  if (!done.ok())
    out.missing_start = done.error().find<repository::change::MissingStart>() != nullptr;
  co_return out;
}

asio::awaitable<event::WorktreeSwitched> switch_to(command::SwitchWorktree c, Where on) {
  auto done = co_await switch_checked(c, on);
  co_return event::WorktreeSwitched{c.request, c.path, error_of(done)};
}

asio::awaitable<event::RemovalChecked> check_removal(command::CheckRemoval c, Terminals terminals,
                                                     Where on) {
  auto op = check_on(on, c, terminals.folders);
  auto checked = co_await std::move(op);
  event::RemovalChecked out;
  out.request = c.request;
  if (checked) out.check = std::move(*checked);
  else out.error = repository::for_a_person(checked.error());
  co_return out;
}

asio::awaitable<event::WorktreeRemoved> remove(command::RemoveWorktree c, Terminals terminals,
                                               Where on) {
  event::WorktreeRemoved out;
  out.request = c.request;
  out.path = c.path;
  auto op = before_remove_on(on, fs::path(c.from), c.path, terminals.folders);
  auto before = co_await std::move(op);
  if (!before) {
    out.error = repository::for_a_person(before.error());
    co_return out;
  }
  // Without --force git refuses a worktree that has changed or untracked files, so c.discard is
  // what allows their loss. The command runs in the common git folder, which is not part of the
  // folder being deleted.
  std::vector<std::string> args{"worktree", "remove"};
  if (c.discard) args.push_back("--force");
  args.push_back(c.path);
  if (auto removed = co_await repository::change::git(before->first, args, kRemoveLimit);
      !removed.ok()) {
    out.error = repository::for_a_person(removed.error());
    co_return out;
  }
  // Closed only after git has succeeded, so a refused removal leaves the terminals running. A
  // terminal that fails to close is logged and the rest are still tried, since the worktree is
  // already gone.
  for (const std::uint64_t terminal : before->second) {
    if (auto closed = co_await terminals.close(terminal); !closed.ok()) {
      kTasksLog.warn("close a terminal in a deleted worktree terminal={} error=\"{}\"", terminal,
                     closed.error().joined(": "));
    }
  }
  // Reached only once the worktree is removed. A failure here goes into branch_error and leaves
  // `error` empty, so the window can tell that the worktree is gone but the branch is not. The
  // temporary path is passed by reference and lives until the awaited call ends.
  if (c.branch)
    out.branch_error = error_of(co_await delete_checked(fs::path(c.from), *c.branch, on));
  co_return out;
}

asio::awaitable<event::BranchDeleted> delete_branch(command::DeleteBranch c, Where on) {
  auto done = co_await delete_checked(fs::path(c.from), c.branch, on);
  co_return event::BranchDeleted{c.request, c.branch.name, error_of(done)};
}

asio::awaitable<event::TagCreated> create_tag(command::CreateTag c, Where on) {
  auto done = co_await tag_checked(c, on);
  co_return event::TagCreated{c.request, c.name, error_of(done)};
}

} // namespace terminal_host::worktrees::tasks
