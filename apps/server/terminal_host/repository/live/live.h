#pragma once
// One shared, live list of the uncommitted changes of each worktree someone is looking at: one
// watch, one listing at a time and one published value however many viewers. Changes heard by the
// watch settle (75 ms of quiet, at most 500 ms), listings are paced, each is a repository
// worker's job counted for whichever viewing window the workers serve first (never merely the
// one that made the list), and a list nobody has viewed for 30 s ends and releases its watch.
// A host that stops ends every list, and waits for their tasks, before it lets go of the
// executors they post their work to.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "apps/server/terminal_host/repository/watch/signals.h"
#include "core/async/cancellation.h"
#include "core/async/notify.h"
#include "core/async/semaphore.h"
#include "core/async/watch.h"
#include "apps/server/terminal_host/repository/worker/sharers.h"
#include "apps/server/terminal_host/repository/worker/worker.h"
#include "core/error/result.h"
#include "core/worktrees/records.h"

namespace terminal_host::repository::live {

// One listing of a worktree.
struct Listed {
  std::vector<core::worktrees::WorktreeFile> files; // in byte order of path
  std::optional<std::string> branch;                // HEAD's branch, none when detached
  std::optional<std::string> commit;                // HEAD's commit in full hex
  bool partial = false;                             // a limit or the stop flag cut it short
  bool operator==(const Listed &) const = default;
};

// A published value: a listing, or an error text for a person (at most 1024 bytes).
using Published = std::variant<Listed, std::string>;
// Null until the first listing.
using Value = std::shared_ptr<const Published>;

inline constexpr char kGone[] = "The worktree's folder is gone.";

struct Timing {
  std::chrono::milliseconds quiet{75};
  std::chrono::milliseconds settle_cap{500};
  std::chrono::milliseconds pacing_least{250};
  std::chrono::milliseconds pacing_most{10000};
  std::chrono::milliseconds linger{30000};
};

// Where a list's task runs and where its blocking work goes.
struct Loop {
  boost::asio::any_io_executor events;
  boost::asio::any_io_executor blocking;
};

class Root {
public:
  Root(std::filesystem::path folder, Timing timing);

  const std::filesystem::path folder; // the key in the table, as the first viewer named it
  const Timing timing;
  // The windows viewing the list: its repository work is counted for the one of them the
  // workers serve first.
  const std::shared_ptr<worker::Sharers> viewing = worker::Sharers::make();
  const std::shared_ptr<watch::Signal> signal = std::make_shared<watch::Signal>();
  const std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // The stop flag of the root's reads (its watch's start, each listing): set with `stop`, and
  // when its last viewer leaves, so a read nobody will be shown ends at once rather than hold a
  // worker until its bound; cleared as each read starts.
  const std::shared_ptr<std::atomic<bool>> unviewed = std::make_shared<std::atomic<bool>>(false);
  // Cancelled, after `stop` is set, when the host ends every list: wakes the task from any wait.
  core::async::CancellationToken ending;
  std::atomic<std::size_t> viewers{0};
  core::async::Notify viewers_left;
  // Asks for a fresh listing: raised by a joining viewer that needs one, and by a viewer after it
  // changed the worktree. A listing answers every ask raised before it began.
  core::async::Notify refresh;
  // Held by viewers around their own changes to the worktree, so writes never overlap.
  core::async::Mutex writing;
  std::atomic<bool> stale{false}; // a change was heard while nobody viewed

  core::async::WatchReceiver<Value> subscribe() const { return listing_.subscribe(); }
  Value current() const { return listing_.get(); }
  // How much of the worktree the watch covers now (`nothing` without a watch).
  watch::Coverage coverage() const;
  void set_covered(std::shared_ptr<watch::Covered> covered);
  // Stores the value and wakes viewers, unless it equals the current one.
  bool publish(Published value);
  // A failed listing shown now goes back to no listing yet, so whoever looks is shown the next
  // listing, even one that fails alike; true when there was one.
  bool take_back_failure();
  // Listings run so far (the channel changes with each): for diagnostics and tests.
  core::async::WatchReceiver<std::uint64_t> listings() const { return listings_.subscribe(); }
  void counted_listing() {
    listings_.send_if_modified([](std::uint64_t &n) { return ++n, true; });
  }
  // Ends the root when nobody views it: out of the table, `stop` set.
  bool end_if_unwatched();
  // Takes the root out of the table at once (its folder is gone): a new view starts afresh.
  void leave_table();

private:
  mutable std::mutex covered_mutex_;
  std::shared_ptr<watch::Covered> covered_;
  core::async::WatchSender<Value> listing_;
  core::async::WatchSender<std::uint64_t> listings_;
};

// One viewer's hold on a root; dropping it counts the viewer out.
class Viewer {
public:
  Viewer(std::shared_ptr<Root> root, worker::Owner owner)
      : root_(std::move(root)), viewing_(root_->viewing->join(owner)) {}
  Viewer(Viewer &&) noexcept = default;
  Viewer &operator=(Viewer &&) = delete;
  ~Viewer();
  Root &root() const { return *root_; }
  bool gone() const { return root_->signal->gone.load(); }

private:
  std::shared_ptr<Root> root_;
  worker::Sharers::Part viewing_;
};

// Joins the live list of `folder` for the window `owner`, making it (and starting its task on
// `loop`) when there is none.
Viewer view(const Loop &loop, const std::filesystem::path &folder, Timing timing = {},
            worker::Owner owner = worker::kHost);

// The root of a folder, when it has a live list.
std::shared_ptr<Root> find(const std::filesystem::path &folder);
// Changes (a counter) each time a root is added to or removed from the table.
core::async::WatchReceiver<std::uint64_t> roots_changed();

// Ends every live list: each leaves the table at once (a later view starts a fresh one), its
// listing is told to stop and its task to end without posting more work.
void end_all();
// Completes once no list's task runs any more: a list ended while its work was on the blocking
// executor waits for that work and drops its result.
boost::asio::awaitable<void> all_ended();

// Returns when the changes behind `notify` have settled: `quiet` without another raise, or once
// `cap` has passed since it began.
boost::asio::awaitable<void> settle(core::async::Notify &notify, std::chrono::milliseconds quiet,
                                    std::chrono::milliseconds cap);

// Lists the worktree's changes with HEAD's branch and commit, in a repository worker awaited on
// the event loop.
boost::asio::awaitable<core::Result<Listed>> listed(std::filesystem::path folder,
                                                    worker::Asker asker);
// The job that lists them, for the workers' table.
extern const worker::Job kListedJob;

bool read_json(core::json::Reader &r, Listed &out);
void write_json(core::json::Writer &w, const Listed &v);

} // namespace terminal_host::repository::live
