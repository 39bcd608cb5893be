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

// The blocking steps as plain functions giving their awaitable: their work owns copies.
asio::awaitable<core::Result<diff::Found>> find_on(asio::any_io_executor blocking,
                                                   std::shared_ptr<SessionHost> host,
                                                   command::OpenWorktreeDiff open) {
  return core::host::blocking_result(
      std::move(blocking),
      [host = std::move(host), open = std::move(open)]() -> core::Result<diff::Found> {
        fs::path folder(open.worktree);
        if (open.terminal) {
          auto found = host->terminal_folder(*open.terminal);
          if (!found) return core::Error(worktrees::kNoFolder);
          folder = std::move(*found);
        }
        return diff::find(folder);
      },
      "find the worktree");
}

asio::awaitable<std::optional<DiffTexts>> texts_on(asio::any_io_executor blocking,
                                                   std::uint32_t id, fs::path worktree,
                                                   std::vector<std::string> paths, StopFlag stop) {
  return core::host::blocking_call(
      std::move(blocking),
      [id, worktree = std::move(worktree), paths = std::move(paths), stop = std::move(stop)] {
        return repository::diff::texts(id, worktree, paths, *stop);
      });
}

asio::awaitable<std::optional<DiffTexts>>
commit_texts_on(asio::any_io_executor blocking, std::uint32_t id, fs::path folder,
                repository::commit::Trees trees, std::vector<std::string> paths, StopFlag stop) {
  return core::host::blocking_call(std::move(blocking), [id, folder = std::move(folder), trees,
                                                         paths = std::move(paths),
                                                         stop = std::move(stop)] {
    return repository::diff::commit_texts(id, folder, trees, paths, *stop);
  });
}

asio::awaitable<core::Result<diff::ComparedFiles>>
compared_on(asio::any_io_executor blocking, fs::path folder, diff::Compared compared) {
  return core::host::blocking_result(
      std::move(blocking),
      [folder = std::move(folder), compared = std::move(compared)] {
        return diff::list_compared(folder, compared);
      },
      "list the commit's files");
}

asio::awaitable<void> send_texts(const ViewStart &start, std::optional<DiffTexts> texts) {
  if (!texts) co_return; // the job failed: nothing is said for this read
  for (auto &e : *texts) co_await diff_send(start, std::move(e));
}

// One write under the worktree's write lock, answered after the lock is let go.
asio::awaitable<void> write_in_worktree(const ViewStart &start, repository::live::Root &root,
                                        const fs::path &worktree, std::uint32_t request,
                                        diff::Write write, asio::any_io_executor blocking) {
  core::Status done;
  {
    auto guard = co_await root.writing.lock();
    if (!guard) co_return;
    auto result = co_await diff::write_one(worktree, start.host->file_writes(), std::move(write),
                                           std::move(blocking));
    done = std::move(result);
  }
  // The listing shows the write without waiting for the watch to hear it.
  root.refresh.notify_one();
  std::optional<std::string> error;
  if (!done) error = repository::for_a_person(done.error());
  co_await diff_send(start, diff_written(start.id, request, std::move(error)));
}

asio::awaitable<void> serve_worktree_diff(ViewStart start, asio::any_io_executor blocking,
                                          repository::live::Timing timing) {
  const std::uint32_t id = start.id;
  auto open = std::get<command::OpenWorktreeDiff>(start.opening.value);
  auto found = co_await find_on(blocking, start.host, std::move(open));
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
  const fs::path worktree = std::get<diff::InWorktree>(*found).worktree;
  start.found->set(worktree);

  const auto executor = co_await asio::this_coro::executor;
  repository::live::Viewer viewer = repository::live::view({executor, blocking}, worktree, timing);
  repository::live::Root &root = viewer.root();
  auto listings = root.subscribe();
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
    const bool listing_won = order[0] == 0;
    if (!listing_error && listing_changed) {
      auto current = listings.get_and_update();
      if (current) {
        auto e = diff::files(id, worktree, *current, last.get());
        e.gone = viewer.gone();
        co_await diff_send(start, std::move(e));
        last = std::move(current);
      }
    } else if (listing_won) {
      break; // the live list ended
    }
    if (work_error || !item) {
      if (!listing_won) break; // the diff was closed
      continue;
    }
    if (start.ending()) break;
    if (auto *read = std::get_if<command::ReadWorktreeTexts>(&item->value)) {
      auto texts = co_await texts_on(blocking, id, worktree, std::move(read->paths), start.stop);
      co_await send_texts(start, std::move(texts));
    } else if (auto write = diff_write_of(*item)) {
      co_await write_in_worktree(start, root, worktree, write->first, std::move(write->second),
                                 blocking);
    }
  }
}

asio::awaitable<void> serve_commit_diff(ViewStart start, asio::any_io_executor blocking) {
  const std::uint32_t id = start.id;
  std::string folder;
  diff::Compared compared;
  if (const auto *open = std::get_if<command::OpenCommitDiff>(&start.opening.value)) {
    folder = open->worktree;
    compared = diff::CommitOf{open->commit};
  } else {
    const auto &branch = std::get<command::OpenBranchDiff>(start.opening.value);
    folder = branch.worktree;
    compared = diff::BranchOf{branch.branch};
  }
  auto listed = co_await compared_on(blocking, folder, std::move(compared));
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
  const repository::commit::Trees trees = listed->compared.trees;
  while (auto c = co_await start.work.recv()) {
    if (start.ending()) co_return;
    if (auto *read = std::get_if<command::ReadWorktreeTexts>(&c->value)) {
      auto texts = co_await commit_texts_on(blocking, id, folder, trees, std::move(read->paths),
                                            start.stop);
      co_await send_texts(start, std::move(texts));
    } else if (auto write = diff_write_of(*c)) {
      co_await diff_send(start, diff_written(id, write->first, std::string(diff::kOnlyRead)));
    }
  }
}

} // namespace

bool is_diff_write(const ClientCommand &c) {
  return std::holds_alternative<command::SetWorktreeIndexText>(c.value) ||
         std::holds_alternative<command::StageWorktreeFiles>(c.value) ||
         std::holds_alternative<command::RestoreWorktreeFile>(c.value);
}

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
