#pragma once
// Following the uncommitted work of a repository's worktrees for a history index while some
// window shows its work in progress: one task per index, shared by every such window. A worktree
// with terminals in it, or with a live change list someone else keeps, is followed through that
// list; every other one is counted on the blocking pool when first seen, when a window joins, and
// when its "index" or "HEAD" file changed at a change heard on the refs. Counting passes are
// paced. After each pass the totals go to the index (Index::set_wip), which gives the rows.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "apps/server/terminal_host/repository/live/live.h"
#include "core/async/notify.h"
#include "core/async/watch.h"
#include "core/error/result.h"
#include "core/worktrees/records.h"

namespace terminal_host::git::index {
class Index;
}

namespace terminal_host::git::wip {

inline constexpr std::size_t kTerminalsPerWorktree = 64;
// A counting pass starts no sooner than twice the last one's length after it began, within these.
inline constexpr std::chrono::milliseconds kLeastPace{250};
inline constexpr std::chrono::milliseconds kMostPace{10000};

// The host's terminals as the tracking sees them.
struct Terminals {
  // (terminal, current folder) of every live terminal that has one.
  std::function<std::vector<std::pair<std::uint64_t, std::filesystem::path>>()> folders;
  // Returns when the terminals' folders may have changed; false when cancelled or when they
  // never will again. None: they are never looked at again.
  std::function<boost::asio::awaitable<bool>()> moved;
};

// The totals of one counting.
struct Counted {
  // The newest modification time among the changed files that could be read (whole seconds).
  std::optional<std::int64_t> time;
  core::worktrees::WorktreeChanges changes;

  bool operator==(const Counted&) const = default;
};

// The totals of a listing of `worktree`'s changes.
Counted totals(const std::filesystem::path& worktree, const repository::live::Listed& listed);
// Counts the worktree's uncommitted changes: listed by a repository worker awaited on the event
// loop, the files' times read on `blocking`.
boost::asio::awaitable<core::Result<Counted>> count(std::filesystem::path worktree,
                                                    boost::asio::any_io_executor blocking,
                                                    repository::worker::Asker asker);

// Shared by the tracking task and every window's hold.
struct Tracker {
  // Raised after every publishing pass.
  core::async::WatchSender<std::uint64_t> passes = core::async::make_watch<std::uint64_t>(0).first;
  std::atomic<std::size_t> viewers{0};
  core::async::Notify joined;
  core::async::Notify idle;
};

// A window's hold on the tracking of an index; dropping it counts the window out.
class Tracking {
public:
  // Joins the index's tracking or starts it; never fails.
  static Tracking start(const std::shared_ptr<index::Index>& index, Terminals terminals);
  Tracking(Tracking&& other) noexcept = default;
  Tracking& operator=(Tracking&&) = delete;
  ~Tracking();

  // Changes after each publishing pass of the tracking.
  core::async::WatchReceiver<std::uint64_t>& passes() { return passes_; }

private:
  Tracking(std::shared_ptr<Tracker> tracker, core::async::WatchReceiver<std::uint64_t> passes)
      : tracker_(std::move(tracker)), passes_(std::move(passes)) {}
  std::shared_ptr<Tracker> tracker_;
  core::async::WatchReceiver<std::uint64_t> passes_;
};

// Ends every tracking running now (the host stopping): each wakes from any wait, posts no more
// work and leaves its index; a window that starts one later starts a fresh one.
void end_all();
// Completes once no tracking task runs any more: one ended while its counting was on the
// blocking executor waits for that counting first.
boost::asio::awaitable<void> all_ended();

// The windows holding a tracking of `index` now (for checks).
std::size_t tracking_viewers(index::Index& index);

} // namespace terminal_host::git::wip
