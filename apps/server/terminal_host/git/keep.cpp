#include "apps/server/terminal_host/git/keep.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/server/terminal_host/git/index.h"
#include "apps/server/terminal_host/repository/live/live.h"
#include "apps/server/terminal_host/repository/place.h"
#include "apps/server/terminal_host/repository/watch/handles.h"
#include "core/async/fair.h"
#include "core/async/task_group.h"
#include "core/host/blocking_call.h"

namespace terminal_host::git::history {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using repository::watch::Signal;
using repository::watch::Watch;

namespace {

// Every keeping task and its first refresh.
const core::async::TaskGroup& keeping_tasks() {
  static const auto* group = new core::async::TaskGroup; // outlives every task, even at exit
  return *group;
}

// The refs watch of the repository whose git folder is `git_folder`: on its common folder, which
// all its worktrees share. Blocking.
Watch watch_refs(const fs::path& git_folder, std::shared_ptr<Signal> signal) {
  fs::path common = git_folder;
  // A folder without a "commondir" is a common folder itself (histories name theirs so). The
  // file is read as a short line, never through the library, which would read the repository's
  // configuration (and whatever it includes) to open it.
  if (auto text = repository::read_small(git_folder / "commondir")) {
    if (auto line = repository::first_line(*text)) {
      const fs::path named(*line);
      common = (named.is_absolute() ? named : git_folder / named).lexically_normal();
    }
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

// The member comes first among the parameters of a keeping task, so it is the last to go: a
// frame's parameters are destroyed in the reverse of their order, and whoever waits for the
// keeping to end must find the index let go.
asio::awaitable<void> first_refresh(core::async::TaskGroup::Member member,
                                    std::shared_ptr<index::Index> index) {
  if (member.ending()) co_return;
  const std::optional<std::string> failed = co_await index->ready();
  if (!failed && !member.ending()) co_await index->refresh(index->for_viewers());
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

asio::awaitable<void> keeping(core::async::TaskGroup::Member member,
                              std::shared_ptr<index::Index> index);

// Whether the host stopped keeping; the index leaves the registry then.
bool stop_seen(index::Index& index, const core::async::TaskGroup::Member& member) {
  if (!member.ending()) return false;
  index.unregister();
  return true;
}

} // namespace

void stop_keeping() { keeping_tasks().end_all(); }

asio::awaitable<void> keep(std::shared_ptr<index::Index> index) {
  // Subscribed before the task first runs, so that a stop right after the making counts.
  return keeping(keeping_tasks().join(), std::move(index));
}

asio::awaitable<void> keeping_ended() { return keeping_tasks().all_ended(); }

namespace {

asio::awaitable<void> keeping(core::async::TaskGroup::Member member,
                              std::shared_ptr<index::Index> index) {
  // Looked at before every post to the blocking executor: the host may be about to let it go.
  if (stop_seen(*index, member)) co_return;
  auto signal = std::make_shared<Signal>();
  auto starting = start_watch(index->loop.blocking, index->git_folder, signal);
  // A watch that failed to start leaves the task refreshing on whatever raises still come.
  std::optional<Watch> watch = co_await std::move(starting);
  if (stop_seen(*index, member)) co_return;
  const auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, first_refresh(member.share(), index), asio::detached);
  for (;;) {
    auto [order, raise_error, raised, linger_error, gone, stop_error, stopped] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, signal->notify.notified(), asio::deferred),
            asio::co_spawn(executor, lingered(*index), asio::deferred),
            asio::co_spawn(executor, member.ended(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)stop_error;
    (void)stopped;
    if (stop_seen(*index, member)) co_return;
    const bool heard = !raise_error && raised;
    const bool idle = !linger_error && gone;
    // Both ready at once: either goes first, the other is taken up on the next pass.
    if (idle && (!heard || core::async::random_start(2) == 0)) {
      if (index->end_if_unwatched()) co_return;
      if (heard) signal->notify.notify_one();
      continue;
    }
    if (!heard) continue;
    co_await repository::live::settle(signal->notify, kRefsQuiet, kRefsSettleCap);
    if (stop_seen(*index, member)) co_return;
    if (index->viewers > 0) co_await index->refresh(index->for_viewers());
    index->hear();
  }
}

} // namespace

} // namespace terminal_host::git::history
