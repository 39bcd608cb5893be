// The host's side of the workers: a job's turn, a worker for it, the exchange, and what becomes
// of the worker after; the pool's settings and the diagnostics.

#include "apps/server/terminal_host/repository/worker/pool.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <variant>

#include "apps/server/terminal_host/repository/worker/exchange.h"
#include "apps/server/terminal_host/repository/worker/processes.h"
#include "apps/server/terminal_host/repository/worker/sharers.h"
#include "apps/server/terminal_host/repository/worker/turns.h"
#include "apps/server/terminal_host/repository/worker/watch.h"
#include "core/log/log.h"

namespace terminal_host::repository::worker {

namespace pool {

Pool &POOL() {
  static Pool *pool = new Pool; // used by tasks until the process ends
  return *pool;
}

core::Error unreadable(std::string why) { return core::Error(std::move(why)).context(kUnreadable); }

bool stop_seen(const Asker &asker) { return stopped(asker); }

std::string ending_of(int status) {
  if (WIFSIGNALED(status)) return fmt::format("its reader ended with signal {}", WTERMSIG(status));
  if (WIFEXITED(status)) return fmt::format("its reader ended with status {}", WEXITSTATUS(status));
  return "its reader ended";
}

namespace {

const core::log::Target kLog("terminal_host::worktrees::workers");

thread_local bool IN_THIS_THREAD = false;
std::atomic<Owner> NEXT_OWNER{1};

// The most memory of its own a worker may hold and be kept idle: one that grew past it for a
// large read ends, so what it holds goes back to the system rather than wait outside the busy
// workers' budget.
constexpr std::uint64_t kKeptMemory = std::uint64_t{64} << 20;
// An answer longer than this may have left the worker holding room for it.
constexpr std::uint64_t kLongAnswer = 1024 * 1024;

// The job in the calling thread: the answer lines go straight to `lines`.
core::Status run_here(const Job &job, std::string_view request, const Asker &asker,
                      const Lines &lines) {
  bool over = false;
  bool broken = false;
  const Send send = [&](std::string_view line) {
    if (over) return false;
    const Taken taken = lines(line);
    over = taken != Taken::more;
    broken = taken == Taken::broken;
    return !over;
  };
  const std::atomic<bool> never{false};
  try {
    job.work(request, asker.stop != nullptr ? *asker.stop : never, send);
  } catch (...) {
    return unreadable("its reading failed");
  }
  if (broken) return unreadable("its answer was not wanted or not readable");
  if (!over) return unreadable("the job gave no answer");
  return core::ok();
}

void let_go_all(std::vector<std::unique_ptr<Worker>> workers) {
  for (auto &worker : workers)
    let_go(std::move(worker));
}

// Lets the workers go and waits until each is reaped (or left behind): an idle worker holds
// little, so its end is at hand.
void end_all(std::vector<std::unique_ptr<Worker>> workers) {
  struct Left {
    std::mutex mutex;
    std::condition_variable gone;
    std::size_t count = 0;
  };
  auto left = std::make_shared<Left>();
  left->count = workers.size();
  for (auto &worker : workers) {
    let_go(std::move(worker), [left] {
      std::lock_guard lock(left->mutex);
      if (--left->count == 0) left->gone.notify_all();
    });
  }
  std::unique_lock lock(left->mutex);
  left->gone.wait(lock, [&left] { return left->count == 0; });
}

// A read that gave way for memory before it answered anything: it takes its turn again with
// `need` set aside.
struct GaveWay {
  std::uint64_t need;
};
using Tried = std::variant<core::Status, GaveWay>;

// One try of a job with the turn it took: its worker, the exchange, and what becomes of the
// worker after.
asio::awaitable<Tried> try_with(const Job &job, std::string_view text, const Asker &asker,
                                const Lines &lines, const Settings &now,
                                std::shared_ptr<Turn> turn) {
  bool fresh = false; // the job goes to a worker started for it
  for (;;) {
    auto taking = take_worker(now, fresh);
    auto taken = co_await std::move(taking);
    if (!taken) co_return std::move(taken).error();
    std::unique_ptr<Worker> worker = std::move(*taken);

    Exchange x{*worker, now, asker, lines};
    x.reserve = turn->reserve();
    std::optional<Cut> cut;
    try {
      auto exchanging = exchange(x, text);
      cut = co_await std::move(exchanging);
    } catch (const std::exception &e) {
      cut = Cut{fmt::format("its reader could not be reached: {}", e.what())};
    }
    // A worker the watch ended after its whole answer is let go, never kept.
    if (!cut && !x.ending && !x.cut) {
      // After a long answer the worker is looked at again: what it held for it may have gone
      // back to the system already, or not.
      std::uint64_t held = x.held;
      if (x.bytes > kLongAnswer)
        if (const auto seen = memory_of(worker->pid)) held = *seen;
      keep(std::move(worker), held <= kKeptMemory);
      co_return core::ok();
    }
    if (cut && cut->again) {
      // Its worker is ended, so nothing more of its answer comes: it gives way only if none of
      // it was handed on, since that part would then be handed on twice.
      if (!x.answered.load()) {
        {
          Pool &pool = POOL();
          std::lock_guard lock(pool.mutex);
          ++pool.gave_way;
        }
        kLog.info("a {} read gave way for memory (its reader held {} MiB): it runs again once "
                  "{} MiB are free for it",
                  job.name, x.held >> 20, *cut->again >> 20);
        let_go(std::move(worker), [turn] { turn->give_back(); });
        co_return GaveWay{*cut->again};
      }
      cut = Cut{{},
                core::make_error("the repository readers held more than {} MiB together",
                                 now.budget >> 20)
                    .context(kTooLarge)};
    }
    if (!cut || cut->whole || !cut->why.empty()) {
      if (cut) {
        bool stopping = false;
        {
          Pool &pool = POOL();
          std::lock_guard lock(pool.mutex);
          ++pool.cut_short;
          stopping = pool.stopped;
        }
        // Said, so an operator who sees reads fail can tell the host's own bounds at work; a
        // read its window stopped, or one the host ended as it stops, is no news.
        const std::string why = cut->whole ? cut->whole->joined() : cut->why;
        if (stopping || stop_seen(asker)) kLog.debug("a {} read was cut short: {}", job.name, why);
        else kLog.info("a {} read was cut short: {}", job.name, why);
      }
      let_go(std::move(worker), [turn] { turn->give_back(); });
      if (!cut) co_return core::ok(); // answered, and the worker ends after it
      if (cut->whole) co_return std::move(*cut->whole);
      co_return unreadable(std::move(cut->why));
    }
    // The worker ended by itself: its output is closed, so its end is at hand.
    auto ending = ended(std::move(worker));
    const int status = co_await std::move(ending);
    // One that ended between jobs never read this one: a fresh worker takes it, once.
    if (!fresh && !x.answered.load() && WIFEXITED(status) &&
        WEXITSTATUS(status) == kEndedBetweenJobs) {
      fresh = true;
      continue;
    }
    co_return unreadable(ending_of(status));
  }
}

} // namespace

} // namespace pool

using namespace pool;

Owner new_owner() { return NEXT_OWNER.fetch_add(1); }

bool stopped(const Asker &asker) {
  return (asker.stop != nullptr && asker.stop->load()) ||
         (asker.sharers != nullptr && asker.sharers->all_stopped());
}

std::uint64_t machine_budget() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::uint64_t machine =
      pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
                            : 0;
  return std::max(machine / 4, kWorkerMemory);
}

void configure(Settings settings) {
  Pool &pool = POOL();
  std::vector<std::unique_ptr<Worker>> idle;
  {
    std::lock_guard lock(pool.mutex);
    pool.settings = std::move(settings);
    pool.stopped = false;
    pool.first.reset();
    idle.swap(pool.idle); // started with the old settings and environment
  }
  wake_line();
  end_all(std::move(idle));
}

Settings settings() {
  Pool &pool = POOL();
  std::lock_guard lock(pool.mutex);
  return pool.settings;
}

boost::asio::awaitable<core::Status> run(const Job &job, std::string request, Asker asker,
                                         Lines lines) {
  const Settings now = settings();
  if (!now.program || IN_THIS_THREAD) co_return run_here(job, request, asker, lines);

  std::string text;
  {
    core::json::Writer w(text);
    w.begin_object();
    w.field("job", job.name);
    w.end_object();
  }
  text += '\n';
  text.append(request);
  text += '\n';
  std::string().swap(request); // copied into text: its memory goes while the job waits

  // A read that gave way for memory takes its turn again with what it needs set aside.
  std::optional<Again> again;
  for (;;) {
    auto turning = take_turn(asker, again);
    core::Result<Turn> taken_turn = co_await std::move(turning);
    if (!taken_turn) co_return std::move(taken_turn).error();
    // Given back once the job's worker is kept or reaped, so no more workers live than turns.
    auto turn = std::make_shared<Turn>(std::move(*taken_turn));
    const std::uint64_t ticket = turn->ticket();
    auto trying = try_with(job, text, asker, lines, now, std::move(turn));
    Tried tried = co_await std::move(trying);
    if (auto *status = std::get_if<core::Status>(&tried)) co_return std::move(*status);
    again = Again{ticket, std::get<GaveWay>(tried).need};
  }
}

InThisThread::InThisThread() : was_(std::exchange(IN_THIS_THREAD, true)) {}
InThisThread::~InThisThread() { IN_THIS_THREAD = was_; }

void stop_all() {
  Pool &pool = POOL();
  std::vector<std::unique_ptr<Worker>> idle;
  {
    std::lock_guard lock(pool.mutex);
    pool.stopped = true;
    // Busy workers are killed here, and the watch cuts their jobs off at its next look: no job
    // waits for a worker that the kill does not end.
    for (const pid_t pid : pool.started)
      ::kill(-pid, SIGKILL);
    idle.swap(pool.idle);
  }
  wake_line();
  let_go_all(std::move(idle));
}

void resume_all() {
  Pool &pool = POOL();
  {
    std::lock_guard lock(pool.mutex);
    pool.stopped = false;
  }
  wake_line();
}

std::size_t workers() {
  Pool &pool = POOL();
  std::lock_guard lock(pool.mutex);
  return pool.started.size();
}

std::vector<pid_t> busy_workers() { return watched_workers(); }

std::size_t running() {
  Pool &pool = POOL();
  std::lock_guard lock(pool.mutex);
  return pool.holders.size();
}

std::size_t waiting() {
  Pool &pool = POOL();
  std::lock_guard lock(pool.mutex);
  return pool.line.size();
}

std::uint64_t gave_way() {
  Pool &pool = POOL();
  std::lock_guard lock(pool.mutex);
  return pool.gave_way;
}

std::uint64_t cut_short() {
  Pool &pool = POOL();
  std::lock_guard lock(pool.mutex);
  return pool.cut_short;
}

} // namespace terminal_host::repository::worker
