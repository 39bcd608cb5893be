/*
 * Keeps the totals of uncommitted changes for a repository's worktrees and hands them to the
 * history index. One coroutine on the event loop owns the table of worktrees: each turn it matches
 * the table to the index's worktree heads and the terminals' folders, counts what is due,
 * publishes, then sleeps until some source wakes it. A worktree with a live list gets its totals
 * from listings queued by a small forwarding task; the others are counted by a listing followed by
 * file times read on the blocking executor. Windows share a tracker, whose viewer count is raised,
 * and checked for the end, under the index's tracker mutex.
 */
#include "apps/server/terminal_host/git/tracking.h"

#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>
#include <map>
#include <string>

#include "apps/server/terminal_host/git/index.h"
#include "apps/server/terminal_host/repository/place.h"
#include "core/async/fair.h"
#include "core/async/queue.h"
#include "core/async/task_group.h"
#include "core/async/until_cancelled.h"
#include "core/host/blocking_call.h"
#include "core/text/fit_text.h"

namespace terminal_host::git::wip {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace live = repository::live;

namespace {

// Stops at the largest value instead of wrapping, and the test itself cannot overflow: for a =
// 4294967290 and b = 10, most - b is 4294967285, which a exceeds, so the result is 4294967295.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t most = std::numeric_limits<std::uint32_t>::max();
  return a > most - b ? most : a + b;
}

// A clock set before 1970 gives 0, so the time is never negative.
std::int64_t wall_seconds() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// Length and modification time of a file, following links; none when unreadable.
using FileStamp = std::optional<std::tuple<std::int64_t, std::int64_t, long>>;
using Stamp = std::pair<FileStamp, FileStamp>;

// A missing file and one with nanoseconds out of range both give none, so two such readings
// compare equal and count as no change.
FileStamp file_stamp(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  if (st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1'000'000'000) return std::nullopt;
  return std::tuple<std::int64_t, std::int64_t, long>(st.st_size, st.st_mtim.tv_sec,
                                                      st.st_mtim.tv_nsec);
}

// Without a git folder the stamp is none each time, so comparing stamps never marks that worktree
// dirty; a joining window still does.
std::optional<Stamp> stamp(const std::optional<fs::path>& git) {
  if (!git) return std::nullopt;
  return Stamp{file_stamp(*git / "index"), file_stamp(*git / "HEAD")};
}

// Compares whole components, not characters: "/a/b" holds "/a/b/c" but not "/a/bc". A folder also
// holds itself.
bool component_prefix(const fs::path& folder, const fs::path& inside) {
  auto a = folder.begin();
  auto b = inside.begin();
  for (; a != folder.end(); ++a, ++b) {
    if (a->empty()) continue; // a trailing separator
    if (b == inside.end() || *a != *b) return false;
  }
  return true;
}

using Listing = std::pair<fs::path, live::Value>;
using Member = core::async::TaskGroup::Member;

// Every tracking task and its countings.
const core::async::TaskGroup& tracking_tasks() {
  static const auto* group = new core::async::TaskGroup; // outlives every task, even at exit
  return *group;
}

// A followed live list: the viewer hold and a flag that ends the forwarding task.
struct Live {
  // The forwarding task shares `stop`, so the flag stays valid after this object is gone. Setting
  // it does not wake that task; the task sees it when its list next changes.
  live::Viewer viewer;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  Live(live::Viewer v) : viewer(std::move(v)) {}
  Live(Live&&) = default;
  ~Live() {
    // A moved-from Live has a null `stop`. Without the check, moving one into an Entry would
    // dereference null when the source is destroyed.
    if (stop) stop->store(true);
  }
};

// What the tracking knows of one worktree. `totals` is none before the first count and after a
// failed one, and `totals_at` is the wall time of the totals, which stands in when no file time
// could be read. Once set, `live` stays until the entry is erased, even if the terminals leave.
// `dirty` starts true so that a new worktree is counted on the next pass.
struct Entry {
  std::optional<Counted> totals;
  std::int64_t totals_at = 0;
  std::vector<std::uint64_t> terminals;
  std::optional<fs::path> git;
  std::optional<Stamp> stamp;
  std::optional<Live> live;
  bool dirty = true;
};

using Entries = std::map<fs::path, Entry>; // paths order by components

// Forwards every listing of a followed live list until the list ends or is let go.
asio::awaitable<void> listen(fs::path folder, core::async::WatchReceiver<live::Value> listing,
                             core::async::QueueSender<Listing> listings,
                             std::shared_ptr<std::atomic<bool>> stop) {
  // The value already there is forwarded first, as the loop below only wakes for later ones. An
  // empty first value is skipped; later empty ones are passed on and ignored by the receiver.
  if (auto first = listing.get_and_update(); first && !stop->load()) {
    (void)listings.try_send(Listing{folder, std::move(first)});
  }
  while (co_await listing.changed()) {
    // Checked after each wake, so a change that arrives once the entry is gone is not forwarded.
    if (stop->load()) co_return;
    (void)listings.try_send(Listing{folder, listing.get()});
  }
}

// Brings the entries in line with the worktrees and terminals of this moment. Entries that remain
// keep their totals, stamps and live lists; only their terminals are worked out anew.
void sync(index::Index& index, const Terminals& terminals, Entries& entries,
          const core::async::QueueSender<Listing>& listings) {
  // The folders are copied out so that the slower work below runs outside the index's state.
  const std::vector<fs::path> heads = index.with_state([](index::State& s) {
    std::vector<fs::path> out;
    for (const auto& [folder, head] : s.refs.heads) out.push_back(folder);
    return out;
  });
  // Erasing an entry also destroys its Live, which drops the viewer hold and tells the forwarding
  // task to stop.
  std::erase_if(entries, [&](const auto& entry) {
    return std::find(heads.begin(), heads.end(), entry.first) == heads.end();
  });
  for (const fs::path& folder : heads) {
    if (entries.contains(folder)) continue;
    Entry made;
    made.git = repository::head_folder(folder);
    entries.emplace(folder, std::move(made));
  }
  // Terminals change folder, so the lists are rebuilt from nothing rather than amended.
  for (auto& [folder, entry] : entries) entry.terminals.clear();
  if (terminals.folders) {
    for (const auto& [terminal, place] : terminals.folders()) {
      // Worktrees can be nested, and the innermost one gets the terminal: with "/r" and "/r/wt", a
      // terminal in "/r/wt/src" fits both and goes to "/r/wt", the longer path. All candidates are
      // prefixes of the same place, so the longest is the deepest.
      Entry* deepest = nullptr;
      std::size_t longest = 0;
      for (auto& [folder, entry] : entries) {
        if (!component_prefix(folder, place)) continue;
        if (deepest == nullptr || folder.native().size() > longest) {
          deepest = &entry;
          longest = folder.native().size();
        }
      }
      // Past the limit a terminal is left out; it is not handed to an outer worktree.
      if (deepest != nullptr && deepest->terminals.size() < kTerminalsPerWorktree) {
        deepest->terminals.push_back(terminal);
      }
    }
  }
  const live::Loop loop{index.loop.events, index.loop.blocking};
  for (auto& [folder, entry] : entries) {
    if (entry.live) continue;
    // Without terminals a live list is not started here, only joined when one already exists.
    if (entry.terminals.empty() && !live::find(folder)) continue;
    live::Viewer viewer = live::view(loop, folder);
    // The subscription is taken before the viewer is moved into the entry.
    auto listing = viewer.root().subscribe();
    entry.live.emplace(std::move(viewer));
    asio::co_spawn(index.loop.events, listen(folder, std::move(listing), listings, entry.live->stop),
                   asio::detached);
  }
}

// One folder's outcome. `counted` is none when the count returned an error; the stamp is still
// kept then, so the folder is not retried until something marks it dirty.
struct CountResult {
  fs::path folder;
  std::optional<Stamp> stamp;
  std::optional<Counted> counted;
};

// Built in a plain function, so no closure that owns something sits in a coroutine frame.
asio::awaitable<std::optional<Counted>> totals_on(asio::any_io_executor blocking, fs::path folder,
                                                  live::Listed listed) {
  return core::host::blocking_call(
      std::move(blocking), [folder = std::move(folder), listed = std::move(listed)] {
        return totals(folder, listed);
      });
}

// Sends exactly one message however it ends, since count_all waits for one per folder. The
// arguments are held by value because the task is detached, and `member` keeps all_ended waiting
// until the count is over.
asio::awaitable<void> count_one(asio::any_io_executor blocking, fs::path folder,
                                std::optional<fs::path> git,
                                core::async::QueueSender<std::optional<CountResult>> done,
                                Member member, repository::worker::Asker asker) {
  std::optional<CountResult> out;
  try {
    // Looked at before the post: the host may be about to let the blocking executor go.
    if (!member.ending()) {
      // The stamp is taken before the count. A change made while counting then differs from the
      // stored stamp and leads to another count; a stamp taken afterwards would hide it.
      CountResult result{folder, stamp(git), std::nullopt};
      auto job = count(folder, std::move(blocking), std::move(asker));
      core::Result<Counted> counted = co_await std::move(job);
      if (counted.ok()) result.counted = std::move(*counted);
      out = std::move(result);
    }
  } catch (...) {
    out.reset(); // the entry stays to be counted again
  }
  (void)done.try_send(std::move(out));
}

// Counts the folders all at once (as many at a time as the repository workers let run for the
// windows viewing the index) and gives what each gave.
asio::awaitable<std::vector<CountResult>>
count_all(asio::any_io_executor events, asio::any_io_executor blocking,
          std::vector<std::pair<fs::path, std::optional<fs::path>>> folders, const Member& member,
          repository::worker::Asker asker) {
  // This function keeps its own sender, so the queue does not close when the tasks finish; the
  // loop below ends by counting messages. Results come in order of completion, not of folder.
  auto [sender, receiver] = core::async::make_unbounded<std::optional<CountResult>>();
  for (auto& [folder, git] : folders) {
    asio::co_spawn(events,
                   count_one(blocking, std::move(folder), std::move(git), sender, member.share(),
                             asker),
                   asio::detached);
  }
  std::vector<CountResult> out;
  // The loop above moved from the elements of `folders` but not from the vector, so its size still
  // tells how many tasks were started.
  for (std::size_t k = 0; k < folders.size(); ++k) {
    std::optional<std::optional<CountResult>> one = co_await receiver.recv();
    if (!one) break;
    // An empty message means the task was ending or threw. Its folder gets no result and so stays
    // dirty.
    if (*one) out.push_back(std::move(**one));
  }
  co_return out;
}

// Turns the entries into rows and counts, newest first. Worktrees not yet counted, or without
// changed files, give none. The pointers in `kept` hold because `entries` does not change here.
void publish(index::Index& index, const Entries& entries) {
  struct Kept {
    const fs::path* folder;
    const Entry* entry;
    std::int64_t time;
  };
  std::vector<Kept> kept;
  for (const auto& [folder, entry] : entries) {
    if (!entry.totals || entry.totals->changes.files == 0) continue;
    // When no changed file has a readable time, as when all of them were deleted, the time of
    // counting is used; the counts below carry a flag for that case.
    kept.push_back({&folder, &entry, entry.totals->time.value_or(entry.totals_at)});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    // Equal times fall back to folder order, so the cut at kMaxWipRows picks the same worktrees
    // each time.
    return a.time != b.time ? a.time > b.time : *a.folder < *b.folder;
  });
  if (kept.size() > index::kMaxWipRows) kept.resize(index::kMaxWipRows);
  std::vector<std::pair<fs::path, std::int64_t>> rows;
  std::vector<core::history::WipCounts> counts;
  for (const Kept& k : kept) {
    rows.emplace_back(*k.folder, k.time);
    counts.push_back(core::history::WipCounts{core::lossy_utf8(k.folder->native()),
                                              k.entry->totals->changes, k.time,
                                              !k.entry->totals->time, k.entry->terminals});
  }
  index.set_wip(std::move(rows), std::move(counts));
}

// Under the tracker lock: the tracking ends when nobody holds it.
bool end_if_unwatched(index::Index& index, const std::shared_ptr<Tracker>& tracker) {
  std::lock_guard lock(index.tracker_mutex);
  if (tracker->viewers != 0) return false;
  if (index.tracker == tracker) index.tracker.reset();
  return true;
}

// The terminals' next move, or a wait that ends only when cancelled when they are not followed.
asio::awaitable<bool> terminals_moved(const Terminals& terminals) {
  if (terminals.moved) {
    const bool changed = co_await terminals.moved();
    co_return changed;
  }
  // Returning at once would complete the caller's wait-for-one group immediately, and the tracking
  // loop would spin.
  co_await core::async::until_cancelled();
  co_return false;
}

// Takes the tracker off its index (a later window starts a fresh one).
void leave_index(index::Index& index, const std::shared_ptr<Tracker>& tracker) {
  std::lock_guard lock(index.tracker_mutex);
  if (index.tracker == tracker) index.tracker.reset();
}

// Waits until `until`, or less when the host ends the tracking.
asio::awaitable<void> pause_until(std::chrono::steady_clock::time_point until, Member& member) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor, until);
  (void)co_await asio::experimental::make_parallel_group(
      pause.async_wait(asio::deferred), asio::co_spawn(executor, member.ended(), asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

// The tracking loop, sole owner of `entries`, which therefore needs no lock. It ends when the host
// stops it, when no window is left, or when the index's heard channel closes.
asio::awaitable<void> track(std::shared_ptr<index::Index> index, std::shared_ptr<Tracker> tracker,
                            Terminals terminals, Member member) {
  // Subscribed before the first sync, so that a change made during the first pass still wakes the
  // wait below.
  auto changes = index->changes();
  auto heard = index->heard();
  auto roots = live::roots_changed();
  auto [listings_in, listings] = core::async::make_unbounded<Listing>();
  Entries entries;
  auto next = std::chrono::steady_clock::now();
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // Looked at before anything that could post to the blocking executor.
    if (member.ending()) break;
    sync(*index, terminals, entries, listings_in);
    std::vector<std::pair<fs::path, std::optional<fs::path>>> due;
    for (const auto& [folder, entry] : entries) {
      // Followed worktrees are passed over even while dirty, as their totals come with the
      // listings.
      if (entry.dirty && !entry.live) due.emplace_back(folder, entry.git);
    }
    if (!due.empty()) {
      co_await pause_until(next, member);
      if (member.ending()) break;
      const auto t0 = std::chrono::steady_clock::now();
      std::vector<CountResult> counted =
          co_await count_all(executor, index->loop.blocking, std::move(due), member,
                             index->for_viewers());
      if (member.ending()) break;
      const std::int64_t at = wall_seconds();
      for (CountResult& result : counted) {
        const auto found = entries.find(result.folder);
        if (found == entries.end()) continue;
        Entry& entry = found->second;
        entry.dirty = false;
        entry.stamp = std::move(result.stamp);
        entry.totals = std::move(result.counted);
        entry.totals_at = at;
      }
      const auto took = std::chrono::steady_clock::now() - t0;
      // Paced from the start of the pass: one of 300 ms lets the next begin 600 ms after it began,
      // one of 50 ms is raised to the 250 ms minimum, and one of 8 s is cut from 16 s to 10 s.
      next = t0 + std::clamp<std::chrono::steady_clock::duration>(2 * took, kLeastPace, kMostPace);
    }
    // Done on every turn, counted or not, because a listing or a moved terminal may have changed
    // what the rows show.
    publish(*index, entries);
    tracker->passes.send_if_modified([](std::uint64_t& n) { return ++n, true; });

    // The first source to finish cancels the others. Each source yields an exception pointer that
    // must be checked before its value. The results of `changed`, `moved` and `roots_moved` are
    // dropped because the wake is enough: the next sync reads heads, terminals and live lists
    // afresh.
    auto [order, e0, joined, e1, idle, e2, heard_now, e3, listing, e4, changed, e5, moved, e6,
          roots_moved, e7, ended] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, tracker->joined.notified(), asio::deferred),
            asio::co_spawn(executor, tracker->idle.notified(), asio::deferred),
            asio::co_spawn(executor, heard.changed(), asio::deferred),
            asio::co_spawn(executor, listings.recv(), asio::deferred),
            asio::co_spawn(executor, changes.changed(), asio::deferred),
            asio::co_spawn(executor, terminals_moved(terminals), asio::deferred),
            asio::co_spawn(executor, roots.changed(), asio::deferred),
            asio::co_spawn(executor, member.ended(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)changed;
    (void)moved;
    (void)roots_moved;
    (void)e7;
    (void)ended;
    if (member.ending()) break;
    // Everything that came is taken up, starting at a source drawn at random.
    const std::size_t first = core::async::random_start(4);
    // With `first` = 2 the cases run 2, 3, 0, 1, so each is tried once.
    for (std::size_t k = 0; k < 4; ++k) {
      switch ((first + k) % 4) {
      case 0:
        if (!e0 && joined) {
          // A joining window gets fresh counts even where no stamp has moved.
          for (auto& [folder, entry] : entries) entry.dirty = true;
        }
        break;
      case 1:
        if (!e1 && idle && end_if_unwatched(*index, tracker)) co_return;
        break;
      case 2:
        if (!e2 && heard_now) {
          for (auto& [folder, entry] : entries) {
            // Only worktrees whose "index" or "HEAD" differs from the last count are counted
            // again.
            if (!entry.live && stamp(entry.git) != entry.stamp) entry.dirty = true;
          }
        } else if (!e2 && heard.is_closed()) {
          end_if_unwatched(*index, tracker);
          co_return;
        }
        break;
      default:
        // One listing is taken per wake; others wait in the queue for the next turns. A listing
        // for an erased worktree is ignored, and a value that is empty or not a Listed leaves the
        // earlier totals in place.
        if (!e3 && listing) {
          const auto found = entries.find(listing->first);
          const auto* listed =
              listing->second ? std::get_if<live::Listed>(listing->second.get()) : nullptr;
          if (found != entries.end() && listed != nullptr) {
            found->second.totals = totals(found->first, *listed);
            found->second.totals_at = wall_seconds();
          }
        }
        break;
      }
    }
  }
  leave_index(*index, tracker);
}

} // namespace

// Adds up a listing and finds the newest file time: times 100, 300 and 200 give 300. The result is
// partial if the listing is, or if one file was too large.
Counted totals(const fs::path& worktree, const live::Listed& listed) {
  Counted out;
  out.changes.files = static_cast<std::uint32_t>(
      std::min<std::size_t>(listed.files.size(), std::numeric_limits<std::uint32_t>::max()));
  out.changes.partial = listed.partial;
  for (const auto& file : listed.files) {
    out.changes.added = saturating_add(out.changes.added, file.added);
    out.changes.removed = saturating_add(out.changes.removed, file.removed);
    out.changes.partial = out.changes.partial || file.too_large;
    struct stat st {};
    // lstat reads a symbolic link's own time, not its target's. A deleted file fails here and adds
    // its lines but no time.
    if (::lstat((worktree / file.path).c_str(), &st) != 0) continue;
    if (st.st_mtim.tv_sec < 0 || st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1'000'000'000) {
      continue;
    }
    out.time = std::max<std::int64_t>(out.time.value_or(0), st.st_mtim.tv_sec);
  }
  return out;
}

// Lists first, then reads file times on `blocking`. A listing error is passed on as it is; a
// blocking call that gives nothing becomes an error of its own.
asio::awaitable<core::Result<Counted>> count(fs::path worktree, asio::any_io_executor blocking,
                                             repository::worker::Asker asker) {
  auto listing = live::listed(worktree, asker);
  auto listed = co_await std::move(listing);
  if (!listed.ok()) co_return std::move(listed).error();
  auto counting = totals_on(std::move(blocking), std::move(worktree), std::move(*listed));
  std::optional<Counted> counted = co_await std::move(counting);
  if (!counted) co_return core::Error("count the worktree's changes");
  co_return std::move(*counted);
}

// The mutex covers finding or making the tracker and raising its count, so a tracking about to end
// cannot slip in between. `terminals` is used only when a tracking is started; one already running
// keeps those it was given.
Tracking Tracking::start(const std::shared_ptr<index::Index>& index, Terminals terminals) {
  std::lock_guard lock(index->tracker_mutex);
  if (!index->tracker) {
    index->tracker = std::make_shared<Tracker>();
    asio::co_spawn(index->loop.events,
                   track(index, index->tracker, std::move(terminals), tracking_tasks().join()),
                   asio::detached);
  }
  const std::shared_ptr<Tracker>& tracker = index->tracker;
  ++tracker->viewers;
  // Subscribed before the join is announced, so the window sees the pass that its joining causes.
  Tracking made(tracker, tracker->passes.subscribe());
  tracker->joined.notify_one();
  return made;
}

Tracking::~Tracking() {
  // A moved-from hold has no tracker and must not count a window out twice.
  if (!tracker_) return;
  // Only the hold that takes the count from 1 to 0 gives notice. The task then decides under the
  // mutex whether to end.
  if (tracker_->viewers.fetch_sub(1) == 1) tracker_->idle.notify_one();
}

void end_all() { tracking_tasks().end_all(); }

asio::awaitable<void> all_ended() { return tracking_tasks().all_ended(); }

// Gives 0 once a tracking has left its index, even if windows still hold its tracker.
std::size_t tracking_viewers(index::Index& index) {
  std::lock_guard lock(index.tracker_mutex);
  return index.tracker ? index.tracker->viewers.load() : 0;
}

} // namespace terminal_host::git::wip
