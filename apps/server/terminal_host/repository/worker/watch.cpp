// The thread that looks at every busy worker: progress, stop flags, time and memory bounds.

#include "apps/server/terminal_host/repository/worker/watch.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "apps/server/terminal_host/repository/worker/turns.h"

namespace terminal_host::repository::worker::pool {

namespace {

// How often the memory the busy workers hold is looked at: a large read grows by tens of
// megabytes in that time at most, so the budget holds within that of its bound.
constexpr std::chrono::milliseconds kMemoryLook{10};
constexpr int kMemoryLooksPerLook = kLook / kMemoryLook;

struct BusyWatch {
  std::mutex mutex;
  std::condition_variable wake;
  std::map<std::uint64_t, Exchange *> busy; // by serial, never reused
  std::uint64_t next_serial = 0;
  bool asleep = false; // waiting for a first exchange, not looking every `kMemoryLook`
  bool line = false;   // reads may wait in the line: it is looked at every `kLook`
  std::once_flag started;
};

BusyWatch &BUSY_WATCH() {
  static BusyWatch *watch = new BusyWatch; // its thread uses it until the process ends
  return *watch;
}

// What one look reads of one busy worker, outside the watch's lock.
struct Look {
  std::uint64_t serial = 0;
  pid_t pid = -1;
  bool whole = false; // progress and memory, else memory only
  bool unread = false; // answer bytes wait in the worker's pipe for the host
  std::optional<Sample> seen{};
  std::optional<std::uint64_t> memory{};
};

// The processor time a sample shows, in nanoseconds: the worker's clock, else its ticks.
std::uint64_t processor_ns(const Sample &seen) {
  static const std::uint64_t tick =
      1'000'000'000u / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return seen.runtime != 0 ? seen.runtime : seen.cpu * tick;
}

// One whole look at an exchange; why it must end, if it must.
std::optional<Cut> look_at(Exchange &x, const Look &look, Clock::time_point now, bool stopped) {
  if (stop_seen(x.asker)) return Cut{"the reading was stopped"};
  if (stopped) return Cut{"the host is stopping"};
  const std::uint64_t bytes = x.bytes;
  // A worker kept waiting makes no progress of its own, and is no stall: waiting for the host
  // to take what it wrote (a line being taken, answer bytes still in its pipe), or for a
  // processor that other work holds.
  const bool kept = x.taking || look.unread || (look.seen && look.seen->runnable);
  if (kept || bytes != x.seen_bytes || (look.seen && x.last && look.seen->moved_from(*x.last))) {
    x.seen_bytes = bytes;
    x.progressed = now;
  }
  if (look.seen) {
    x.last = look.seen;
    // The job's own processor time: the time other work held the processors is never its own.
    const std::uint64_t used = processor_ns(*look.seen);
    const auto whole = std::chrono::duration_cast<std::chrono::nanoseconds>(x.settings.whole);
    if (used > x.processor_start &&
        used - x.processor_start >= static_cast<std::uint64_t>(whole.count()))
      return Cut{fmt::format("its reader worked for more than {} ms of processor time",
                             x.settings.whole.count())};
  }
  if (now - x.progressed >= x.settings.stall)
    return Cut{fmt::format("its reader made no progress for {} ms", x.settings.stall.count())};
  return std::nullopt;
}

// Past the budget of every busy worker together, workers are ended until the others fit, so a
// large read costs a wait, never the host's memory. The one ended first is a read that answered
// nothing yet, holds more than its share of the budget (the budget over the busy workers) and
// more than was set aside for it: the youngest of those, which has done least, while the older
// ones go on to their end and free what they hold; a read that holds little (a newcomer's small
// read) is never ended for the large ones. It gives way, and takes its turn again with what it
// was seen to need set aside (twice what it held, within the budget), so that each read that
// fits the budget alone is answered whole in the end. A read that held more than the budget
// alone, or that had handed on part of its answer, fails as too large to read.
//
// What the budget's look weighs of one busy worker, taken once: its answer may begin meanwhile.
struct Holding {
  Exchange *x;
  bool answered;
  std::int64_t past; // what it holds beyond the memory set aside for it
};

void cut_past_budget(const std::map<std::uint64_t, Exchange *> &busy, std::uint64_t budget,
                     std::vector<Holding> &holding) {
  std::uint64_t in_all = 0;
  holding.clear();
  for (const auto &[serial, x] : busy) {
    if (x->over || x->cut) continue;
    in_all += x->held;
    holding.push_back(Holding{x, x->answered.load(),
                              static_cast<std::int64_t>(x->held) -
                                  static_cast<std::int64_t>(x->reserve)});
  }
  while (in_all > budget && !holding.empty()) {
    const std::uint64_t share = budget / holding.size();
    // Lower goes first: over its share and past its reserve, then past its reserve, then
    // within it; one that answered part of its answer last.
    const auto rank = [share](const Holding &h) {
      if (h.answered) return 3;
      if (h.past <= 0) return 2;
      return h.x->held > share ? 0 : 1;
    };
    const auto first = std::min_element(
        holding.begin(), holding.end(), [&](const Holding &a, const Holding &b) {
          if (rank(a) != rank(b)) return rank(a) < rank(b);
          if (rank(a) == 0) return a.x->start > b.x->start; // the youngest
          return a.x->held > b.x->held;                     // the largest
        });
    Exchange *x = first->x;
    if (!first->answered && x->held <= budget) {
      x->cut = Cut{{}, {}, std::min(budget, 2 * std::max(x->held, x->reserve))};
    } else {
      x->cut = Cut{{},
                   core::make_error("the repository readers held more than {} MiB together",
                                    budget >> 20)
                       .context(kTooLarge)};
    }
    cut_off(x->worker);
    in_all -= x->held;
    holding.erase(first);
  }
}

void watch_busy_workers() {
  BusyWatch &watch = BUSY_WATCH();
  std::vector<Look> looks;
  std::vector<Holding> holding; // room for the budget's look
  // Looks go on for a while after the last exchange, so a steady run of short jobs never has
  // to wake this thread.
  constexpr int kIdleLooks = 500;
  int idle_looks = 0;
  int tick = 0;
  std::unique_lock lock(watch.mutex);
  for (;;) {
    if (watch.busy.empty() && !watch.line && idle_looks >= kIdleLooks) {
      watch.asleep = true;
      watch.wake.wait(lock, [&watch] { return !watch.busy.empty() || watch.line; });
      watch.asleep = false;
      idle_looks = 0;
    }
    watch.wake.wait_for(lock, kMemoryLook);
    idle_looks = watch.busy.empty() ? idle_looks + 1 : 0;
    const bool whole = ++tick % kMemoryLooksPerLook == 0;
    if (whole && watch.line) {
      watch.line = false; // a read that comes to wait meanwhile sets it again
      lock.unlock();
      const bool waiting = look_at_line();
      lock.lock();
      if (waiting) watch.line = true;
    }
    auto now = Clock::now();
    looks.clear();
    for (const auto &[serial, x] : watch.busy) {
      if (x->over || x->cut) continue;
      const auto age = now - x->start;
      if (age < kMemoryLook) continue;
      Look look{serial, x->worker.pid, whole && age >= kLook};
      // Read here, under the lock, while the exchange (and so its pipe) lives.
      int unread = 0;
      if (look.whole && ::ioctl(x->worker.output.get(), FIONREAD, &unread) == 0)
        look.unread = unread > 0;
      looks.push_back(look);
    }
    if (looks.empty()) continue;

    // Read outside the lock: a job starting or ending meanwhile never waits for /proc.
    lock.unlock();
    bool stopped = false;
    std::uint64_t budget = 0;
    {
      Pool &pool = POOL();
      std::lock_guard pool_lock(pool.mutex);
      stopped = pool.stopped;
      budget = pool.settings.budget;
    }
    for (Look &look : looks) {
      if (look.whole) {
        look.seen = sample(look.pid);
        if (look.seen) look.memory = look.seen->memory;
      } else {
        look.memory = memory_of(look.pid);
      }
    }
    lock.lock();

    now = Clock::now();
    for (const Look &look : looks) {
      const auto found = watch.busy.find(look.serial);
      if (found == watch.busy.end()) continue;
      Exchange &x = *found->second;
      if (x.over || x.cut) continue;
      x.held = look.memory.value_or(0);
      std::optional<Cut> cut;
      if (x.held > x.settings.memory) {
        cut = Cut{{},
                  core::make_error("its reader held more than {} MiB", x.settings.memory >> 20)
                      .context(kTooLarge)};
      } else if (look.whole) {
        cut = look_at(x, look, now, stopped);
      }
      if (cut) {
        x.cut = std::move(cut);
        cut_off(x.worker); // its answer ends at once: the talk reports the cut
      }
    }
    cut_past_budget(watch.busy, budget, holding);
  }
}

// The watch, its thread started at first need.
BusyWatch &STARTED_WATCH() {
  BusyWatch &watch = BUSY_WATCH();
  std::call_once(watch.started, [] { std::thread(watch_busy_workers).detach(); });
  return watch;
}

} // namespace

Watched::Watched(Exchange &x) : x_(x) {
  BusyWatch &watch = STARTED_WATCH();
  bool wake = false;
  {
    std::lock_guard lock(watch.mutex);
    serial_ = watch.next_serial++;
    watch.busy.emplace(serial_, &x);
    wake = watch.asleep;
  }
  if (wake) watch.wake.notify_one();
}

Watched::~Watched() {
  BusyWatch &watch = BUSY_WATCH();
  std::lock_guard lock(watch.mutex);
  watch.busy.erase(serial_);
}

std::optional<Cut> Watched::end(std::optional<Cut> talked) {
  BusyWatch &watch = BUSY_WATCH();
  std::lock_guard lock(watch.mutex);
  x_.over = true;
  // A whole answer stays whole when the watch ended the worker after it was taken: only its
  // asker's stop says the answer is not wanted.
  if (!x_.cut || (!talked && !stop_seen(x_.asker))) return talked;
  return x_.cut;
}

void watch_line() {
  BusyWatch &watch = STARTED_WATCH();
  bool wake = false;
  {
    std::lock_guard lock(watch.mutex);
    watch.line = true;
    wake = watch.asleep;
  }
  if (wake) watch.wake.notify_one();
}

std::vector<pid_t> watched_workers() {
  BusyWatch &watch = BUSY_WATCH();
  std::vector<pid_t> pids;
  std::lock_guard lock(watch.mutex);
  for (const auto &[serial, x] : watch.busy)
    if (!x->over) pids.push_back(x->worker.pid);
  return pids;
}

} // namespace terminal_host::repository::worker::pool
