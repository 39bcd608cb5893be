/*
 * Runs one coroutine for each opened diff, chosen in worktree_diffs by the opening command. The
 * task resolves what it has to show, sends the file list, then takes requests from start.work one
 * after another and answers them through diff_send. When nothing can be resolved it stays in
 * refuse_diff_writes, so that writes still get an answer. Diffs of the same worktree share one
 * live Root, which carries the change list, the write lock and the refresh signal.
 */
#include "apps/server/terminal_host/shared_server/views/worktree_diffs.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/server/terminal_host/worktrees/diff.h"
#include "apps/server/terminal_host/worktrees/index_edits.h"
#include "apps/server/terminal_host/worktrees/listing.h"
#include "apps/server/terminal_host/repository/open.h"
#include "apps/server/terminal_host/repository/texts.h"
#include "core/commands/diff_commands.h"
#include "core/events/worktree_events.h"
#include "core/host/blocking_call.h"

namespace terminal_host::shared_server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace command = core::shared::command;
namespace event = core::shared::event;
namespace diff = worktrees::diff;

using DiffTexts = std::vector<event::WorktreeTexts>;

// A write command as the diff's task carries it out, with its request id.
std::optional<std::pair<std::uint32_t, diff::Write>> diff_write_of(ClientCommand &c) {
  if (auto *e = std::get_if<command::SetWorktreeIndexText>(&c.value)) {
    return std::pair(e->request, diff::Write(diff::IndexText{std::move(e->path),
                                                             std::move(e->expected),
                                                             std::move(e->splice)}));
  }
  if (auto *e = std::get_if<command::StageWorktreeFiles>(&c.value)) {
    return std::pair(e->request, diff::Write(diff::Stage{std::move(e->paths), e->unstage}));
  }
  if (auto *e = std::get_if<command::RestoreWorktreeFile>(&c.value)) {
    return std::pair(e->request, diff::Write(diff::Restore{std::move(e->path),
                                                           std::move(e->expected),
                                                           std::move(e->splice)}));
  }
  return std::nullopt;
}

// An empty error is how the window learns that the write succeeded; a text is the reason it did
// not.
event::WorktreeWritten diff_written(std::uint32_t id, std::uint32_t request,
                                    std::optional<std::string> error) {
  return event::WorktreeWritten{id, request, std::move(error)};
}

// Every event of a diff goes through here: dropped once the diff is closed, else sent when the
// window's queue has room (a closed queue drops it too).
asio::awaitable<void> diff_send(const ViewStart &start, ServerEvent e) {
  if (start.ending()) co_return;
  co_await start.events.send(std::move(e));
}

// A diff with nothing to write to: reads get no answer, writes the given refusal.
asio::awaitable<void> refuse_diff_writes(ViewStart &start, std::string_view why) {
  while (auto c = co_await start.work.recv()) {
    if (start.ending()) co_return;
    if (auto write = diff_write_of(*c)) {
      co_await diff_send(start, diff_written(start.id, write->first, std::string(why)));
    }
  }
}

// The folder a diff looks in: the one named, or the terminal's now (read on the blocking pool,
// from /proc); none when the terminal has no folder.
asio::awaitable<std::optional<std::optional<fs::path>>> folder_on(asio::any_io_executor blocking,
                                                                  std::shared_ptr<SessionHost> host,
                                                                  command::OpenWorktreeDiff open) {
  return core::host::blocking_call(
      std::move(blocking),
      [host = std::move(host), open = std::move(open)]() -> std::optional<fs::path> {
        if (!open.terminal) return fs::path(open.worktree);
        return host->terminal_folder(*open.terminal);
      });
}

// Yields a repository, the news that the folder has none, or an error. A named folder is used as
// it is; a terminal's folder is looked up at this moment, so a later change of directory does not
// move an open diff.
asio::awaitable<core::Result<diff::Found>> find_worktree(const ViewStart &start,
                                                         asio::any_io_executor blocking,
                                                         command::OpenWorktreeDiff open) {
  // Read before open is moved away below; it stands unless a terminal is named, which replaces it.
  std::optional<fs::path> folder = fs::path(open.worktree);
  if (open.terminal) {
    auto looking = folder_on(std::move(blocking), start.host, std::move(open));
    auto looked = co_await std::move(looking);
    if (!looked) co_return core::Error("find the worktree");
    folder = std::move(*looked);
  }
  if (!folder) co_return core::Error(worktrees::kNoFolder);
  auto finding = diff::find(std::move(*folder), start.asker());
  co_return co_await std::move(finding);
}

// Sends in the order given, each event waiting for room before the next. If the diff closes
// midway, diff_send drops the rest.
asio::awaitable<void> send_texts(const ViewStart &start, DiffTexts texts) {
  for (auto &e : texts)
    co_await diff_send(start, std::move(e));
}

// One write under the worktree's write lock, answered after the lock is let go.
asio::awaitable<void> write_in_worktree(const ViewStart &start, repository::live::Root &root,
                                        const fs::path &worktree, std::uint32_t request,
                                        diff::Write write, asio::any_io_executor blocking) {
  core::Status done;
  {
    // The inner scope ends the lock before the answer is sent. Sending can wait for room in the
    // window's queue, and a slow window would otherwise hold up other writers of the same
    // worktree. Without a guard the write is not begun.
    auto guard = co_await root.writing.lock();
    if (!guard) co_return;
    // A write once begun is carried through, also when its diff closes meanwhile.
    auto result =
        co_await diff::write_one(worktree, start.host->file_writes(), std::move(write),
                                 std::move(blocking), repository::worker::Asker{start.owner});
    done = std::move(result);
  }
  // The listing shows the write without waiting for the watch to hear it.
  root.refresh.notify_one();
  std::optional<std::string> error;
  if (!done) error = repository::for_a_person(done.error());
  co_await diff_send(start, diff_written(start.id, request, std::move(error)));
}

// Takes start by value because the task is detached and outlives the call that started it. The
// helpers awaited below borrow it by reference from this frame.
asio::awaitable<void> serve_worktree_diff(ViewStart start, asio::any_io_executor blocking,
                                          repository::live::Timing timing) {
  const std::uint32_t id = start.id;
  auto open = std::get<command::OpenWorktreeDiff>(start.opening.value);
  auto finding = find_worktree(start, blocking, std::move(open));
  auto found = co_await std::move(finding);
  // A failed search and a folder without a repository both end in refusals. Only the first sends
  // an error text; the second names the folder and leaves the error empty.
  if (!found) {
    co_await diff_send(start, diff::no_files(id, {}, {}, repository::for_a_person(found.error())));
    co_await refuse_diff_writes(start, diff::kNoRepository);
    co_return;
  }
  if (const auto *none = std::get_if<diff::NoRepository>(&*found)) {
    co_await diff_send(start, diff::no_files(id, {}, none->folder, std::nullopt));
    co_await refuse_diff_writes(start, diff::kNoRepository);
    co_return;
  }
  // Copied out so that the path lives as long as the task; each write borrows it. With
  // NoRepository ruled out above, the variant holds InWorktree here.
  const fs::path worktree = std::get<diff::InWorktree>(*found).worktree;
  start.found->set(worktree);

  const auto executor = co_await asio::this_coro::executor;
  // The root and the subscription below come from this viewer, so it has to stay in scope for as
  // long as the loop uses them.
  repository::live::Viewer viewer =
      repository::live::view({executor, blocking}, worktree, timing, start.owner);
  repository::live::Root &root = viewer.root();
  auto listings = root.subscribe();
  // The subscription is made before the first read, so a change that comes after the read still
  // wakes the loop. If there is no list yet, last stays null and the loop sends the first one
  // whole.
  repository::live::Value last = listings.get_and_update();
  if (last) co_await diff_send(start, diff::files(id, worktree, *last, nullptr));

  for (;;) {
    // A change of the listing or a request, whichever comes first; a request taken by the
    // branch that lost the race is still carried out.
    auto [order, listing_error, listing_changed, work_error, item] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, listings.changed(), asio::deferred),
            asio::co_spawn(executor, start.work.recv(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // order holds the branches in the order they finished: {0, 1} means the listing came first,
    // {1, 0} the request. wait_for_one cancels the slower branch, whose error is then expected and
    // must not end the diff.
    const bool listing_won = order[0] == 0;
    // Tested without asking who won, since both branches can complete in the same round and a
    // change must not be lost to a request.
    if (!listing_error && listing_changed) {
      auto current = listings.get_and_update();
      if (current) {
        // Compares with the list last sent, not with the one just before. If lists A, B and C
        // appear while a write is being carried out and A was sent, the window gets the step from
        // A to C.
        auto e = diff::files(id, worktree, *current, last.get());
        e.gone = viewer.gone();
        co_await diff_send(start, std::move(e));
        last = std::move(current);
      }
    } else if (listing_won) {
      break; // the live list ended
    }
    // After a listing win, an empty item just means that the receive was cancelled, so the loop
    // goes round and receives again. If the request branch finished first, the same result means
    // that the queue has ended.
    if (work_error || !item) {
      if (!listing_won) break; // the diff was closed
      continue;
    }
    // A request taken but not begun is given up once the diff is closing; a write already begun
    // runs to its end inside write_in_worktree.
    if (start.ending()) break;
    if (auto *read = std::get_if<command::ReadWorktreeTexts>(&item->value)) {
      auto reading = repository::diff::texts(id, worktree, std::move(read->paths), start.asker());
      auto texts = co_await std::move(reading);
      co_await send_texts(start, std::move(texts));
    } else if (auto write = diff_write_of(*item)) {
      // Awaited in place, so the next request is not taken until this write is done and answered.
      co_await write_in_worktree(start, root, worktree, write->first, std::move(write->second),
                                 blocking);
    }
  }
}

// Shows a fixed comparison: the list is sent once and there is no live list to follow, so the loop
// waits for requests alone.
asio::awaitable<void> serve_commit_diff(ViewStart start, asio::any_io_executor blocking) {
  const std::uint32_t id = start.id;
  std::string folder;
  diff::Compared compared;
  if (const auto *open = std::get_if<command::OpenCommitDiff>(&start.opening.value)) {
    folder = open->worktree;
    compared = diff::CommitOf{open->commit};
  } else {
    // Relies on worktree_diffs sending nothing but commit and branch openings here; std::get
    // throws for another kind.
    const auto &branch = std::get<command::OpenBranchDiff>(start.opening.value);
    folder = branch.worktree;
    compared = diff::BranchOf{branch.branch};
  }
  auto listing = diff::list_compared(folder, std::move(compared), start.asker());
  auto listed = co_await std::move(listing);
  if (!listed) {
    // Whatever failed, a commit's changes are never written through this diff.
    co_await diff_send(start, diff::no_files(id, {}, {}, repository::for_a_person(listed.error())));
    co_await refuse_diff_writes(start, diff::kOnlyRead);
    co_return;
  }
  {
    event::WorktreeFiles files;
    files.diff = id;
    files.worktree = folder;
    files.branch = listed->compared.branch;
    files.commit = listed->compared.commit;
    files.files = std::move(listed->files.rows);
    files.partial = listed->files.partial;
    co_await diff_send(start, std::move(files));
  }
  // The trees found for the listing are kept for every later read. The texts thus match the files
  // listed, even if the branch moves on while the diff is open.
  const repository::commit::Trees trees = listed->compared.trees;
  while (auto c = co_await start.work.recv()) {
    if (start.ending()) co_return;
    if (auto *read = std::get_if<command::ReadWorktreeTexts>(&c->value)) {
      auto reading =
          repository::diff::commit_texts(id, folder, trees, std::move(read->paths), start.asker());
      auto texts = co_await std::move(reading);
      co_await send_texts(start, std::move(texts));
    } else if (auto write = diff_write_of(*c)) {
      co_await diff_send(start, diff_written(id, write->first, std::string(diff::kOnlyRead)));
    }
  }
}

} // namespace

// Finds the ids in whichever command is held, without naming the types. A command with diff 4 and
// request 9 gives an answer for 4 and 9; one lacking either field leaves both at 0. The requires
// test lets the visitor compile for commands without these fields.
ServerEvent diff_write_refused(const ClientCommand &write, std::string_view why) {
  std::uint32_t id = 0, request = 0;
  std::visit(
      [&](const auto &c) {
        if constexpr (requires { c.request; c.diff; }) {
          id = c.diff;
          request = c.request;
        }
      },
      write.value);
  return diff_written(id, request, std::string(why));
}

ServerEvent diff_not_open(const ClientCommand &write) {
  return diff_write_refused(write, kDiffNotOpen);
}

// The starter holds copies of both executors and the timing, so it can be called at any later
// time. Nobody awaits the tasks it spawns, which is why each reports its own failures as events.
ViewStarter worktree_diffs(asio::any_io_executor executor, asio::any_io_executor blocking,
                           repository::live::Timing timing) {
  return [executor, blocking, timing](ViewStart start) {
    if (std::holds_alternative<command::OpenWorktreeDiff>(start.opening.value)) {
      asio::co_spawn(executor, serve_worktree_diff(std::move(start), blocking, timing),
                     asio::detached);
    } else {
      asio::co_spawn(executor, serve_commit_diff(std::move(start), blocking), asio::detached);
    }
  };
}

} // namespace terminal_host::shared_server
