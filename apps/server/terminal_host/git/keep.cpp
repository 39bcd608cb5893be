#include "apps/server/terminal_host/git/keep.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/server/terminal_host/git/index.h"
#include "apps/server/terminal_host/worktrees/live/live.h"
#include "apps/server/terminal_host/worktrees/open.h"
#include "apps/server/terminal_host/worktrees/watch/handles.h"
#include "core/async/fair.h"
#include "core/host/blocking_call.h"

namespace terminal_host::git::history {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using worktrees::watch::Signal;
using worktrees::watch::Watch;

namespace {

// Raised once for every stop_keeping().
core::async::WatchSender<std::uint64_t>& stops() {
  static auto* sender = new core::async::WatchSender<std::uint64_t>(
      core::async::make_watch<std::uint64_t>(0).first); // outlives every task, even at exit
  return *sender;
}

// The refs watch of the repository whose git folder is `git_folder`: on its common folder, which
// all its worktrees share. Blocking.
Watch watch_refs(const fs::path& git_folder, std::shared_ptr<Signal> signal) {
  fs::path common = git_folder;
  if (auto repo = worktrees::open(git_folder); repo.ok()) {
    if (const char* dir = git_repository_commondir(repo->get())) common = dir;
  }
  return Watch::start_refs(common, std::move(signal));
}

asio::awaitable<std::optional<Watch>> start_watch(asio::any_io_executor blocking, fs::path git_folder,
                                                  std::shared_ptr<Signal> signal) {
  return core::host::blocking_call(
      std::move(blocking), [git_folder = std::move(git_folder), signal = std::move(signal)] {
        return watch_refs(git_folder, signal);
      });
}

asio::awaitable<void> first_refresh(std::shared_ptr<index::Index> index) {
  const std::optional<std::string> failed = co_await index->ready();
  if (!failed) co_await index->refresh();
}

// Returns true once the index has had no viewer for kLinger since the last one left; false when
// the wait was cancelled.
asio::awaitable<bool> lingered(index::Index& index) {
  for (;;) {
    while (index.viewers > 0) {
      if (!co_await index.idle.notified()) co_return false;
    }
    const index::Clock::time_point left = index.left();
    co_await index.loop.clock->sleep_until(left + kLinger);
    if (index.loop.clock->now() < left + kLinger) co_return false; // cancelled
    if (index.viewers == 0 && index.left() == left) co_return true;
  }
}

asio::awaitable<void> keeping(std::shared_ptr<index::Index> index,
                              core::async::WatchReceiver<std::uint64_t> stopping);

} // namespace

void stop_keeping() {
  stops().send_if_modified([](std::uint64_t& n) {
    ++n;
    return true;
  });
}

asio::awaitable<void> keep(std::shared_ptr<index::Index> index) {
  // Subscribed before the task first runs, so that a stop right after the making counts.
  return keeping(std::move(index), stops().subscribe());
}

namespace {

asio::awaitable<void> keeping(std::shared_ptr<index::Index> index,
                              core::async::WatchReceiver<std::uint64_t> stopping) {
  auto signal = std::make_shared<Signal>();
  auto starting = start_watch(index->loop.blocking, index->git_folder, signal);
  // A watch that failed to start leaves the task refreshing on whatever raises still come.
  std::optional<Watch> watch = co_await std::move(starting);
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, first_refresh(index), asio::detached);
  for (;;) {
    auto [order, raise_error, raised, linger_error, gone, stop_error, stopped] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, signal->notify.notified(), asio::deferred),
            asio::co_spawn(executor, lingered(*index), asio::deferred),
            asio::co_spawn(executor, stopping.changed(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    if (!stop_error && stopped) {
      index->unregister();
      co_return;
    }
    const bool heard = !raise_error && raised;
    const bool idle = !linger_error && gone;
    // Both ready at once: either goes first, the other is taken up on the next pass.
    if (idle && (!heard || core::async::random_start(2) == 0)) {
      if (index->end_if_unwatched()) co_return;
      if (heard) signal->notify.notify_one();
      continue;
    }
    if (!heard) continue;
    co_await worktrees::live::settle(signal->notify, kRefsQuiet, kRefsSettleCap);
    if (index->viewers > 0) co_await index->refresh();
    index->hear();
  }
}

} // namespace

} // namespace terminal_host::git::history
