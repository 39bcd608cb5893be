// The host's side of the workers: the places shared among owners, starting, reusing, watching
// and ending the workers, and the exchange with one, awaited on the event loop.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "apps/server/terminal_host/process/child.h"
#include "apps/server/terminal_host/repository/worker/progress.h"
#include "apps/server/terminal_host/repository/worker/shares.h"
#include "apps/server/terminal_host/repository/worker/worker.h"
#include "core/async/signal.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CALLOVERDINE_CHECKED_MEMORY 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CALLOVERDINE_CHECKED_MEMORY 1
#endif

namespace terminal_host::repository::worker {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The longest answer line read: a change list of 5,000 files is about 2 MB.
constexpr std::size_t kLineLimit = 64 * 1024 * 1024;
// How often a busy worker is looked at (progress, memory, stop flags), and a waiting job at its
// stop flag.
constexpr std::chrono::milliseconds kLook{100};
// The longest a holder may go without progress and keep its place while an asker under its
// share waits for one (never longer than the stall bound).
constexpr std::chrono::milliseconds kLetGo{1000};

// The bytes one read from a worker takes at most.
constexpr std::size_t kChunk = 65536;
// What a worker keeps of a long answer's room for the next one.
constexpr std::size_t kKeptRoom = 1024 * 1024;
// The most memory of its own a worker may hold and be kept idle: one that grew past it for a
// large read ends, so what it holds goes back to the system rather than wait outside the busy
// workers' budget.
constexpr std::uint64_t kKeptMemory = std::uint64_t{64} << 20;

// --- A worker's pipes on the loop ----------------------------------------------------------

class EndsOnLoop;

// A worker's pipe ends as the loop that serves it knows them: registered with that loop's poller
// at the worker's first exchange there and kept so for the worker's life, since registering them
// for each exchange (and marking them non-blocking again) cost a small job more than the rest of
// its exchange. They never own the worker's descriptors: the worker drops them from the poller
// before it closes its descriptors, so a number the system hands out again is never taken for
// the old pipe. A worker served by another loop next is dropped from the first one's poller, and
// a loop that ends drops every worker registered with it.
struct Ends {
  asio::execution_context *context = nullptr; // the loop they are registered with, if any
  EndsOnLoop *loop = nullptr;
  std::optional<asio::local::stream_protocol::socket> input;
  std::optional<asio::posix::stream_descriptor> output;
  std::list<Ends *>::iterator at{}; // in the loop's list
};

// Guards every worker's `Ends` against its loop ending meanwhile (the loop's ends may be dropped
// by the thread that ends the loop, by the one that reaps the worker, or by another loop's).
std::mutex &ENDS_MUTEX() {
  static auto *mutex = new std::mutex; // used by loops that end as the process ends
  return *mutex;
}

// Drops `ends` from its loop's poller; the worker's descriptors stay open.
void drop_locked(Ends &ends);

// The ends registered with one loop (an io_context): when the loop ends, they are dropped before
// its poller goes.
class EndsOnLoop : public asio::execution_context::service {
public:
  static asio::execution_context::id id;
  explicit EndsOnLoop(asio::execution_context &context)
      : asio::execution_context::service(context) {}
  std::list<Ends *> ends; // under ENDS_MUTEX

private:
  void shutdown() override {
    // A job still waiting on one of them is never resumed: the loop only destroys it.
    std::lock_guard lock(ENDS_MUTEX());
    while (!ends.empty())
      drop_locked(*ends.front());
  }
};

asio::execution_context::id EndsOnLoop::id;

void drop_locked(Ends &ends) {
  if (ends.loop == nullptr) return;
  boost::system::error_code ignored;
  if (ends.input) (void)ends.input->release(ignored);
  if (ends.output) (void)ends.output->release();
  ends.input.reset();
  ends.output.reset();
  ends.loop->ends.erase(ends.at);
  ends.loop = nullptr;
  ends.context = nullptr;
}

struct Worker {
  pid_t pid = -1;
  process::Fd process; // readable once the worker ended
  process::Fd input;
  process::Fd output;
  Ends ends; // under ENDS_MUTEX, and used by the worker's exchange while it runs
  // Made once for the worker's life and never cleared: a buffer made and freed per answer
  // costs more than a small job's whole exchange (its pages are cleared, brought in, and
  // handed back to the system each time).
  std::unique_ptr<char[]> chunk{new char[kChunk]};
  std::string unread; // answer bytes not yet taken as lines; empty between jobs

  Worker() = default;
  Worker(const Worker &) = delete;
  Worker &operator=(const Worker &) = delete;
  // Out of the poller before the descriptors close.
  ~Worker() {
    std::lock_guard lock(ENDS_MUTEX());
    drop_locked(ends);
  }
};

// The worker's ends registered with the loop of `executor`, registering them there if they are
// not yet.
Ends &registered(Worker &worker, const asio::any_io_executor &executor) {
  asio::execution_context &context = asio::query(executor, asio::execution::context);
  std::lock_guard lock(ENDS_MUTEX());
  Ends &ends = worker.ends;
  if (ends.context == &context) return ends;
  drop_locked(ends);
  EndsOnLoop &loop = asio::use_service<EndsOnLoop>(context);
  try {
    ends.input.emplace(executor, asio::local::stream_protocol(), worker.input.get());
    ends.output.emplace(executor, worker.output.get());
  } catch (...) {
    boost::system::error_code ignored;
    if (ends.input) (void)ends.input->release(ignored);
    ends.input.reset();
    ends.output.reset();
    throw;
  }
  ends.at = loop.ends.insert(loop.ends.end(), &ends);
  ends.loop = &loop;
  ends.context = &context;
  return ends;
}

// Why a holder is asked to give its place up, at its next look.
enum class LetGo {
  no,
  // It made no progress while an asker under its share waited: it ends, failing its job.
  stalled,
  // Its owner runs more than its share while an asker under its share waits: the job starts
  // again when its owner's turn comes, in a fresh worker.
  over_share,
};

// One job holding a place.
struct Holder {
  Owner owner = kHost;
  Clock::time_point progressed = Clock::now();
  Clock::time_point started = progressed;
  LetGo let_go = LetGo::no;
  // It has handed part of its answer on, so it cannot start again: never asked to give way for
  // a share, only when it stalls.
  bool keeps = false;
  // How long it may pause at its own pace without being taken for stuck (past `kLetGo`):
  // three times the longest pause between two marks of its progress so far.
  Clock::duration patience{};
};

struct OwnerCount {
  std::size_t running = 0;
  std::size_t waiting = 0;
  // When a job of the owner last made no progress until it was let go or ended: for a while
  // the owner's waiting jobs come after others' and let no holder go.
  std::optional<Clock::time_point> stalled;
};

struct Waiter {
  std::uint64_t ticket = 0;
  Owner owner = kHost;
};

struct Pool {
  // Guards everything below; waiting jobs wait on it.
  core::async::detail::Signal signal;
  Settings settings;
  std::vector<std::unique_ptr<Worker>> idle;
  std::set<pid_t> started; // every worker not yet reaped, busy or idle
  bool stopped = false;
  std::map<Owner, OwnerCount> owners; // only owners with jobs running or waiting
  std::deque<Waiter> line;            // in the order they came
  std::list<Holder> holders;
  std::uint64_t next_ticket = 0;
  // The waiter served first once a place is free, as last worked out; none when it must be
  // worked out again (the line, the holders or an owner's count changed).
  std::optional<std::optional<Waiter>> first;
};

thread_local bool IN_THIS_THREAD = false;
std::atomic<Owner> NEXT_OWNER{1};

Pool &POOL() {
  static Pool *pool = new Pool; // used by tasks until the process ends
  return *pool;
}

core::Error unreadable(std::string why) { return core::Error(std::move(why)).context(kUnreadable); }

std::string ending_of(int status) {
  if (WIFSIGNALED(status)) return fmt::format("its reader ended with signal {}", WTERMSIG(status));
  if (WIFEXITED(status)) return fmt::format("its reader ended with status {}", WEXITSTATUS(status));
  return "its reader ended";
}

// --- Places ----------------------------------------------------------------------------------

// How long an owner whose job stalled comes after the others.
constexpr std::chrono::seconds kStalledOwner{30};

std::size_t running_locked(const Pool &pool) { return pool.holders.size(); }

const OwnerCount *count_of(const Pool &pool, Owner owner) {
  const auto it = pool.owners.find(owner);
  return it == pool.owners.end() ? nullptr : &it->second;
}

std::size_t running_of(const Pool &pool, Owner owner) {
  const OwnerCount *count = count_of(pool, owner);
  return count == nullptr ? 0 : count->running;
}

bool stalled_lately(const OwnerCount &count, Clock::time_point now) {
  return count.stalled && now - *count.stalled < kStalledOwner;
}

void changed_locked(Pool &pool) { pool.first.reset(); }

std::size_t share_locked(const Pool &pool) {
  return share_of(pool.settings.most, pool.owners.size());
}

// The waiter served first once a place is free: of those whose owner is under its share, the
// one whose owner runs fewest; among equals, an owner whose job stalled lately comes last, then
// the owner with fewest waiting (a window that asks for little is not held behind one that asks
// for all it may), then the one that came first.
std::optional<Waiter> first_locked(Pool &pool) {
  if (pool.first) return *pool.first;
  const std::size_t share = share_locked(pool);
  const auto now = Clock::now();
  std::optional<Waiter> best;
  std::tuple<std::size_t, bool, std::size_t> best_key{};
  for (const Waiter &waiter : pool.line) {
    const OwnerCount *count = count_of(pool, waiter.owner);
    if (count == nullptr || count->running >= share) continue;
    const std::tuple key{count->running, stalled_lately(*count, now), count->waiting};
    if (!best || key < best_key) {
      best = waiter;
      best_key = key;
    }
  }
  pool.first = best;
  return best;
}

// The waiter served next; none while every place is taken.
std::optional<std::uint64_t> next_locked(Pool &pool) {
  if (running_locked(pool) >= pool.settings.most) return std::nullopt;
  const auto first = first_locked(pool);
  if (!first) return std::nullopt;
  return first->ticket;
}

// When every place is taken while the waiter served first is under its share, one holder gives
// way for it, one at a time: the holder that went longest without progress, if it went `kLetGo`
// without any and its owner runs more than the waiter's (a stuck job gives way to one that may
// make progress, never the other way); else one of an owner over its share, busy or not, which
// starts again later (of the owner running most, the one that started last, losing least). A
// waiter whose owner's job stalled lately lets nobody go: its jobs wait for a place that frees.
void let_go_locked(Pool &pool) {
  if (running_locked(pool) < pool.settings.most) return;
  const auto first = first_locked(pool);
  if (!first) return;
  const auto now = Clock::now();
  const OwnerCount *waiting = count_of(pool, first->owner);
  if (waiting == nullptr || stalled_lately(*waiting, now)) return;
  for (const Holder &holder : pool.holders)
    if (holder.let_go != LetGo::no) return; // its place comes back within a look
  const std::size_t fewest = waiting->running;
  const auto bound = std::min<Clock::duration>(kLetGo, pool.settings.stall / 2);
  Holder *victim = nullptr;
  for (Holder &holder : pool.holders) {
    if (now - holder.progressed < std::max(bound, holder.patience)) continue;
    const std::size_t running = running_of(pool, holder.owner);
    if (running <= fewest) continue;
    if (!victim || running > running_of(pool, victim->owner) ||
        (running == running_of(pool, victim->owner) && holder.progressed < victim->progressed))
      victim = &holder;
  }
  if (victim) {
    victim->let_go = LetGo::stalled;
    pool.owners[victim->owner].stalled = now;
    changed_locked(pool);
    return;
  }
  const std::size_t share = share_locked(pool);
  for (Holder &holder : pool.holders) {
    if (holder.keeps) continue;
    const std::size_t running = running_of(pool, holder.owner);
    if (running <= share) continue;
    if (!victim || running > running_of(pool, victim->owner) ||
        (running == running_of(pool, victim->owner) && holder.started > victim->started))
      victim = &holder;
  }
  if (victim) victim->let_go = LetGo::over_share;
}

void leave_line_locked(Pool &pool, std::uint64_t ticket, Owner owner) {
  std::erase_if(pool.line, [ticket](const Waiter &w) { return w.ticket == ticket; });
  changed_locked(pool);
  auto it = pool.owners.find(owner);
  if (it == pool.owners.end()) return;
  --it->second.waiting;
  if (it->second.running == 0 && it->second.waiting == 0) pool.owners.erase(it);
}

// A job's place, given back when it goes.
class Place {
public:
  explicit Place(std::list<Holder>::iterator holder) : holder_(holder), held_(true) {}
  Place(Place &&other) noexcept
      : holder_(other.holder_), held_(std::exchange(other.held_, false)) {}
  Place &operator=(Place &&) = delete;
  ~Place() { give_back(); }

  // Records progress now; whether the pool asks the job to let its place go, and why.
  LetGo progressed() {
    Pool &pool = POOL();
    std::lock_guard lock(pool.signal.mutex());
    holder_->progressed = Clock::now();
    return holder_->let_go;
  }
  // How long the job may pause at its own pace before it is taken for stuck.
  void paced(Clock::duration patience) {
    Pool &pool = POOL();
    std::lock_guard lock(pool.signal.mutex());
    holder_->patience = patience;
  }
  // Looks again at the places without progress; whether the pool asks the job to let go.
  LetGo looked() {
    Pool &pool = POOL();
    std::lock_guard lock(pool.signal.mutex());
    let_go_locked(pool);
    return holder_->let_go;
  }
  // The job cannot start again: it keeps its place unless it stalls.
  void keep() {
    Pool &pool = POOL();
    std::lock_guard lock(pool.signal.mutex());
    holder_->keeps = true;
    holder_->let_go = LetGo::no;
  }
  // The job made no progress until it was ended: its owner comes after the others for a while.
  void stalled() {
    Pool &pool = POOL();
    std::lock_guard lock(pool.signal.mutex());
    pool.owners[holder_->owner].stalled = Clock::now();
    changed_locked(pool);
  }

  void give_back() {
    if (!std::exchange(held_, false)) return;
    Pool &pool = POOL();
    {
      std::lock_guard lock(pool.signal.mutex());
      auto it = pool.owners.find(holder_->owner);
      if (it != pool.owners.end()) {
        --it->second.running;
        if (it->second.running == 0 && it->second.waiting == 0) pool.owners.erase(it);
      }
      pool.holders.erase(holder_);
      changed_locked(pool);
    }
    pool.signal.wake_all();
  }

private:
  std::list<Holder>::iterator holder_;
  bool held_;
};

bool stop_seen(const Asker &asker) { return asker.stop != nullptr && asker.stop->load(); }

// Waits for a place for the asker's owner; refused at once past the owner's bound, unless the
// job already held a place and gave it up for a share (`again`).
asio::awaitable<core::Result<Place>> take_place(Asker asker, bool again) {
  Pool &pool = POOL();
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(pool.signal.mutex());
    if (pool.stopped) co_return unreadable("the host is stopping");
    OwnerCount &count = pool.owners[asker.owner];
    if (!again && count.running + count.waiting >= pool.settings.queued) {
      if (count.running == 0 && count.waiting == 0) pool.owners.erase(asker.owner);
      co_return core::Error(kTooMany);
    }
    ticket = pool.next_ticket++;
    pool.line.push_back(Waiter{ticket, asker.owner});
    ++count.waiting;
    changed_locked(pool);
  }
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    std::optional<core::Error> failed;
    std::optional<Place> place;
    {
      std::lock_guard lock(pool.signal.mutex());
      if (pool.stopped) {
        failed = unreadable("the host is stopping");
      } else if (stop_seen(asker)) {
        failed = unreadable("the reading was stopped");
      } else if (next_locked(pool) == ticket) {
        leave_line_locked(pool, ticket, asker.owner);
        ++pool.owners[asker.owner].running;
        pool.holders.push_back(Holder{asker.owner});
        changed_locked(pool);
        place.emplace(std::prev(pool.holders.end()));
      } else {
        let_go_locked(pool);
      }
      if (failed) leave_line_locked(pool, ticket, asker.owner);
    }
    if (failed || place) {
      // The next in line may be served now.
      pool.signal.wake_all();
      if (failed) co_return std::move(*failed);
      co_return std::move(*place);
    }
    // A wake only says "look again"; a stop flag and a holder's progress wake nobody, so a
    // look comes at least every `kLook`.
    asio::steady_timer look(executor, kLook);
    (void)co_await (pool.signal.wait_async([&pool, ticket] {
      return pool.stopped || next_locked(pool) == ticket;
    }) || look.async_wait(kTuple));
  }
}

// --- Workers ---------------------------------------------------------------------------------

// Waits without blocking for an ended worker and reaps it.
int reap_now(pid_t pid) {
  int status = -1;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Pool &pool = POOL();
  std::lock_guard lock(pool.signal.mutex());
  pool.started.erase(pid);
  return status;
}

// Kills a worker's group and reaps it once it has ended, awaited on `executor`; the place (if
// any) goes back once it is reaped, so no more workers live than places allow.
asio::awaitable<void> reap_when_ended(std::unique_ptr<Worker> worker, std::optional<Place> place) {
  ::kill(-worker->pid, SIGKILL);
  const auto executor = co_await asio::this_coro::executor;
  {
    asio::posix::stream_descriptor ended(executor, worker->process.release());
    (void)co_await ended.async_wait(asio::posix::descriptor_base::wait_read, kTuple);
  }
  (void)reap_now(worker->pid);
}

// The same where no loop is at hand: a killed worker that only waited for its input ends at once.
void reap_here(std::unique_ptr<Worker> worker) {
  ::kill(-worker->pid, SIGKILL);
  (void)reap_now(worker->pid);
}

bool ended(const Worker &worker) {
  pollfd fd{worker.process.get(), POLLIN, 0};
  return ::poll(&fd, 1, 0) != 0;
}

// Idle workers are watched by one thread of the pool's own, which reaps a worker as soon as it
// ends in the idle list: a wait on a loop would keep that loop from ever running out of work.
// It watches each worker it was given until the worker ends, busy or idle; only the thread
// closes its descriptors, so a poll never meets a closed one.
struct IdleWatch {
  std::mutex mutex;
  std::map<pid_t, process::Fd> watched; // a duplicate of each worker's process descriptor
  process::Fd wake;                     // an eventfd: the list changed
  std::once_flag started;
};

IdleWatch &IDLE_WATCH() {
  static IdleWatch *watch = new IdleWatch; // its thread uses it until the process ends
  return *watch;
}

void reap_if_idle(pid_t pid) {
  Pool &pool = POOL();
  std::unique_ptr<Worker> gone;
  {
    std::lock_guard lock(pool.signal.mutex());
    auto it = std::find_if(pool.idle.begin(), pool.idle.end(),
                           [pid](const auto &w) { return w->pid == pid; });
    if (it == pool.idle.end()) return; // busy: its job reaps it
    gone = std::move(*it);
    pool.idle.erase(it);
  }
  reap_here(std::move(gone)); // it has ended: the reap does not wait
}

void watch_idle_workers() {
  IdleWatch &watch = IDLE_WATCH();
  std::vector<pollfd> fds;
  std::vector<pid_t> pids;
  for (;;) {
    fds.assign(1, pollfd{watch.wake.get(), POLLIN, 0});
    pids.assign(1, -1);
    {
      std::lock_guard lock(watch.mutex);
      for (const auto &[pid, fd] : watch.watched) {
        fds.push_back(pollfd{fd.get(), POLLIN, 0});
        pids.push_back(pid);
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      (void)::read(watch.wake.get(), &count, sizeof count);
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      {
        std::lock_guard lock(watch.mutex);
        watch.watched.erase(pids[i]);
      }
      reap_if_idle(pids[i]);
    }
  }
}

// Watches `worker` from now until it ends.
void watch_worker(const Worker &worker) {
  IdleWatch &watch = IDLE_WATCH();
  std::call_once(watch.started, [&watch] {
    watch.wake = process::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    std::thread(watch_idle_workers).detach();
  });
  process::Fd copy(::fcntl(worker.process.get(), F_DUPFD_CLOEXEC, 3));
  if (copy.get() < 0) return;
  {
    std::lock_guard lock(watch.mutex);
    if (watch.watched.contains(worker.pid)) return;
    watch.watched.emplace(worker.pid, std::move(copy));
  }
  const std::uint64_t one = 1;
  (void)::write(watch.wake.get(), &one, sizeof one);
}

// Starts a worker from one thread that lasts as long as the host. A worker ends with the thread
// that started it (the kernel's parent-death signal follows that thread, not the process), and a
// thread that asks for a worker (a loop of its own, a passing one) may end while the host lives
// on and hands the worker further jobs. The asking thread waits for the start alone.
core::Result<process::Started> start_from_lasting_thread(const process::Command &command) {
  using Start = std::packaged_task<core::Result<process::Started>()>;
  struct Starts {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Start> waiting; // one a thread that waits for it
  };
  static Starts *const starts = []() -> Starts * {
    auto *made = new Starts; // its thread uses it until the process ends
    try {
      std::thread([made] {
        for (;;) {
          Start start;
          {
            std::unique_lock lock(made->mutex);
            made->wake.wait(lock, [made] { return !made->waiting.empty(); });
            start = std::move(made->waiting.front());
            made->waiting.pop_front();
          }
          start();
        }
      }).detach();
    } catch (const std::system_error &) {
      delete made;
      return nullptr; // no thread to be had: each asking thread starts its own
    }
    return made;
  }();
  if (starts == nullptr) return process::start(command, true);
  Start start([&command] { return process::start(command, true); });
  auto started = start.get_future();
  {
    std::lock_guard lock(starts->mutex);
    starts->waiting.push_back(std::move(start));
  }
  starts->wake.notify_one();
  return started.get();
}

core::Result<std::unique_ptr<Worker>> start_worker(const Settings &settings) {
  process::Command command;
  command.program = *settings.program;
  command.args = {kMode};
  command.environment = process::environment_without({});
  auto started = start_from_lasting_thread(command);
  if (!started)
    return std::move(started).error().context("start a repository reader").context(kUnreadable);
  auto worker = std::make_unique<Worker>();
  worker->pid = started->pid;
  worker->process = std::move(started->process);
  worker->input = std::move(*started->input);
  worker->output = std::move(started->output);
  // What a worker writes to its standard error is not wanted: its writes fail quietly.
  started->errors = process::Fd();
#if !defined(CALLOVERDINE_CHECKED_MEMORY)
  // The allocations past the bound fail in the worker, which answers that the repository is too
  // large; the checked builds' address-space checkers map far more than they use, and are
  // looked at from here only.
  const rlimit data{static_cast<rlim_t>(settings.memory), static_cast<rlim_t>(settings.memory)};
  ::prlimit(worker->pid, RLIMIT_DATA, &data, nullptr);
#endif
  for (const int fd : {worker->input.get(), worker->output.get()})
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return worker;
}

// An idle worker, or a new one (always, when `fresh`).
core::Result<std::unique_ptr<Worker>> take_worker(const Settings &settings, bool fresh) {
  Pool &pool = POOL();
  for (;;) {
    std::unique_ptr<Worker> worker;
    {
      std::lock_guard lock(pool.signal.mutex());
      if (pool.stopped) return unreadable("the host is stopping");
      if (fresh || pool.idle.empty()) break;
      worker = std::move(pool.idle.back());
      pool.idle.pop_back();
    }
    if (!ended(*worker)) return worker;
    reap_here(std::move(worker)); // died while idle before its watch saw it
  }
  auto worker = start_worker(settings);
  if (!worker) return worker;
  watch_worker(**worker);
  std::lock_guard lock(pool.signal.mutex());
  pool.started.insert((*worker)->pid);
  if (pool.stopped) ::kill(-(*worker)->pid, SIGKILL); // stop_all ran meanwhile: it fails below
  return worker;
}

// Keeps the worker for the next job, or ends it; `held` is its own memory when last looked at.
void give_back(std::unique_ptr<Worker> worker, std::uint64_t held = 0) {
  Pool &pool = POOL();
  {
    std::lock_guard lock(pool.signal.mutex());
    if (!pool.stopped && pool.idle.size() < pool.settings.idle && held <= kKeptMemory) {
      pool.idle.push_back(std::move(worker));
      return;
    }
  }
  reap_here(std::move(worker)); // an idle worker only waits for its input: it ends at once
}

// --- The exchange with a worker --------------------------------------------------------------

// Why an exchange with a worker ended early; the worker is then killed. A `whole` message
// replaces the usual "The repository could not be read: ..." chain.
struct Cut {
  std::string why;
  std::optional<core::Error> whole{};
  bool again = false; // the job gave its place up for a share: it starts again later
};

// How far a job's answer went, as its talk and the watcher agree on it.
struct Handed {
  enum : int {
    nothing = 0,
    some = 1,    // a line was handed on: the job can no longer start again
    claimed = 2, // the watcher ended it to start again: no line may be handed on
  };
};

// What the talk of one exchange on the loop and the watcher's thread share: progress is atomic,
// the end is decided under the watcher's lock (the place takes the pool's lock).
struct Exchange {
  Worker &worker;
  const Settings &settings;
  const Asker &asker;
  const Lines &lines;
  Place &place;
  std::atomic<std::uint64_t> bytes{0}; // written and read so far: progress seen from here
  // Set while the host takes in a line: the worker may wait on the host meanwhile (its pipe
  // full), which is no stall of its own.
  std::atomic<bool> taking{false};
  std::atomic<int> handed{Handed::nothing};
  bool ending = false; // the worker said it ends after this job

  // The watcher's view, under its lock.
  Clock::time_point start = Clock::now();
  Clock::time_point progressed = start;
  // The longest pause between two marks of progress: a reader of a slow file system waits in
  // each read, and its reads come back at a pace of their own.
  Clock::duration pace{};
  std::uint64_t seen_bytes = 0;
  std::uint64_t held = 0;       // the worker's own memory at the last look
  std::optional<Sample> last{}; // first read at the first look: most jobs end before it
  bool over = false;            // the talk ended: the watcher no longer looks
  std::optional<Cut> cut{};     // the watcher ended the worker, and why
};

// Writes the request and reads answer lines until the last; none when the job answered whole.
asio::awaitable<std::optional<Cut>> talk(Exchange &x, std::string_view text,
                                         asio::local::stream_protocol::socket &input,
                                         asio::posix::stream_descriptor &output) {
  std::string_view left = text;
  while (!left.empty()) {
    auto [ec, n] = co_await input.async_write_some(asio::buffer(left.data(), left.size()), kTuple);
    if (ec) co_return Cut{"its reader took no request"};
    left.remove_prefix(n);
    x.bytes += n;
  }
  // Lines are taken from `begin` on; what they leave is moved to the front once per read, not
  // once per line, so an answer of many short lines costs no more than its bytes.
  std::string &unread = x.worker.unread;
  unread.clear();
  std::size_t begin = 0;
  std::size_t looked = 0; // bytes of `unread` from `begin` known to hold no newline
  char *const chunk = x.worker.chunk.get();
  for (;;) {
    const auto newline = unread.find('\n', begin + looked);
    if (newline != std::string::npos) {
      const std::string_view line(unread.data() + begin, newline - begin);
      if (line == kEndingLine) {
        x.ending = true;
        begin = newline + 1;
        looked = 0;
        continue;
      }
      if (x.handed.load(std::memory_order_relaxed) != Handed::some) {
        int before = Handed::nothing;
        if (!x.handed.compare_exchange_strong(before, Handed::some))
          co_return Cut{.again = true}; // the watcher ends it to start again
      }
      x.taking = true;
      const Taken taken = x.lines(line);
      x.taking = false;
      x.bytes += 1; // taken: a mark of progress even when no byte came since
      begin = newline + 1;
      looked = 0;
      if (taken == Taken::last) {
        // A worker answers one job at a time: nothing follows its last line.
        unread.clear();
        if (unread.capacity() > kKeptRoom) unread.shrink_to_fit();
        co_return std::nullopt;
      }
      if (taken == Taken::broken) co_return Cut{"its answer was not wanted or not readable"};
      continue;
    }
    unread.erase(0, begin);
    begin = 0;
    looked = unread.size();
    if (unread.size() > kLineLimit) co_return Cut{"its answer was too long"};
    auto [ec, n] = co_await output.async_read_some(asio::buffer(chunk, kChunk), kTuple);
    if (n > 0) {
      x.bytes += n;
      unread.append(chunk, n);
      continue;
    }
    if (ec == asio::error::eof || !ec) co_return Cut{}; // ended: its wait status says how
    co_return Cut{"its reader's answer could not be read"};
  }
}

// Busy workers are looked at every `kLook` by one thread of the pool's own, never by a timer
// per exchange: a timer armed, raced and cancelled for each answer cost more than a small job's
// whole read. When a bound is passed the thread records why and kills the worker; the talk then
// meets the end of its answer and reports the recorded reason.
struct BusyWatch {
  std::mutex mutex;
  std::condition_variable wake;
  std::list<Exchange *> busy;
  bool asleep = false; // waiting for a first exchange, not looking every `kLook`
  std::once_flag started;
};

BusyWatch &BUSY_WATCH() {
  static BusyWatch *watch = new BusyWatch; // its thread uses it until the process ends
  return *watch;
}

// One look at an exchange; why it must end, if it must.
std::optional<Cut> look_at(Exchange &x, Clock::time_point now) {
  if (stop_seen(x.asker)) return Cut{"the reading was stopped"};
  {
    Pool &pool = POOL();
    std::lock_guard lock(pool.signal.mutex());
    if (pool.stopped) return Cut{"the host is stopping"};
  }
  const std::optional<Sample> seen = sample(x.worker.pid);
  x.held = seen ? seen->memory : 0;
  if (seen && seen->memory > x.settings.memory) {
    return Cut{{},
               core::make_error("its reader held more than {} MiB", x.settings.memory >> 20)
                   .context(kTooLarge)};
  }
  LetGo let_go = LetGo::no;
  const std::uint64_t bytes = x.bytes;
  if (x.taking || bytes != x.seen_bytes || (seen && x.last && seen->moved_from(*x.last))) {
    x.pace = std::max(x.pace, now - x.progressed);
    x.seen_bytes = bytes;
    x.progressed = now;
    x.place.paced(std::min<Clock::duration>(3 * x.pace, x.settings.stall));
    let_go = x.place.progressed();
  } else {
    let_go = x.place.looked();
  }
  if (seen) x.last = seen;
  if (let_go == LetGo::stalled) return Cut{"it made no progress while other reads waited"};
  if (let_go == LetGo::over_share) {
    int before = Handed::nothing;
    if (x.handed.compare_exchange_strong(before, Handed::claimed)) return Cut{.again = true};
    x.place.keep(); // part of its answer went on: it finishes
  }
  if (now - x.start >= x.settings.whole)
    return Cut{fmt::format("reading it took longer than {} ms in all", x.settings.whole.count())};
  if (now - x.progressed >= x.settings.stall) {
    x.place.stalled();
    return Cut{fmt::format("its reader made no progress for {} ms", x.settings.stall.count())};
  }
  return std::nullopt;
}

// Past the budget of every busy worker together, the workers holding most fail their jobs as
// too large until the others fit: one large read costs its own answer, never the host's memory.
void cut_past_budget(const std::list<Exchange *> &busy, std::vector<Exchange *> &largest) {
  std::uint64_t in_all = 0;
  largest.clear();
  for (Exchange *x : busy) {
    if (x->over || x->cut) continue;
    in_all += x->held;
    largest.push_back(x);
  }
  std::uint64_t budget = 0;
  {
    Pool &pool = POOL();
    std::lock_guard lock(pool.signal.mutex());
    budget = pool.settings.budget;
  }
  if (in_all <= budget) return;
  std::sort(largest.begin(), largest.end(),
            [](const Exchange *a, const Exchange *b) { return a->held > b->held; });
  for (Exchange *x : largest) {
    in_all -= x->held;
    x->cut = Cut{{},
                 core::make_error("the repository readers held more than {} MiB together",
                                  budget >> 20)
                     .context(kTooLarge)};
    ::kill(-x->worker.pid, SIGKILL);
    if (in_all <= budget) return;
  }
}

void watch_busy_workers() {
  BusyWatch &watch = BUSY_WATCH();
  std::vector<Exchange *> largest; // room for the budget's look
  // Looks go on for a while after the last exchange, so a steady run of short jobs never has
  // to wake this thread.
  constexpr int kIdleLooks = 50;
  int idle_looks = 0;
  std::unique_lock lock(watch.mutex);
  for (;;) {
    if (watch.busy.empty() && idle_looks >= kIdleLooks) {
      watch.asleep = true;
      watch.wake.wait(lock, [&watch] { return !watch.busy.empty(); });
      watch.asleep = false;
      idle_looks = 0;
    }
    watch.wake.wait_for(lock, kLook);
    idle_looks = watch.busy.empty() ? idle_looks + 1 : 0;
    const auto now = Clock::now();
    for (Exchange *x : watch.busy) {
      if (x->over || x->cut || now - x->start < kLook) continue;
      if (auto cut = look_at(*x, now)) {
        x->cut = std::move(cut);
        ::kill(-x->worker.pid, SIGKILL); // its answer ends: the talk reports the cut
      }
    }
    cut_past_budget(watch.busy, largest);
  }
}

// Puts an exchange under the watch for as long as it lives.
class Watched {
public:
  explicit Watched(Exchange &x) : x_(x) {
    BusyWatch &watch = BUSY_WATCH();
    std::call_once(watch.started, [] { std::thread(watch_busy_workers).detach(); });
    bool wake = false;
    {
      std::lock_guard lock(watch.mutex);
      at_ = watch.busy.insert(watch.busy.end(), &x);
      wake = watch.asleep;
    }
    if (wake) watch.wake.notify_one();
  }
  Watched(const Watched &) = delete;
  ~Watched() {
    BusyWatch &watch = BUSY_WATCH();
    std::lock_guard lock(watch.mutex);
    watch.busy.erase(at_);
  }

  // The talk ended with `talked`; the watcher's cut, if it came first, is the exchange's end.
  std::optional<Cut> end(std::optional<Cut> talked) {
    BusyWatch &watch = BUSY_WATCH();
    std::lock_guard lock(watch.mutex);
    x_.over = true;
    if (x_.cut) return std::move(x_.cut);
    return talked;
  }

private:
  Exchange &x_;
  std::list<Exchange *>::iterator at_;
};

// The talk under the watch: a worker the watcher ended ends the talk too.
asio::awaitable<std::optional<Cut>> exchange(Exchange &x, std::string_view text) {
  const auto executor = co_await asio::this_coro::executor;
  Watched watched(x);
  std::optional<Cut> talked;
  try {
    Ends &ends = registered(x.worker, executor);
    talked = co_await talk(x, text, *ends.input, *ends.output);
  } catch (const std::exception &e) {
    talked = Cut{fmt::format("its reader could not be reached: {}", e.what())};
  }
  co_return watched.end(std::move(talked));
}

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

} // namespace

Owner new_owner() { return NEXT_OWNER.fetch_add(1); }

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
    std::lock_guard lock(pool.signal.mutex());
    pool.settings = std::move(settings);
    pool.stopped = false;
    changed_locked(pool);
    idle.swap(pool.idle); // started with the old settings and environment
  }
  pool.signal.wake_all();
  for (auto &worker : idle)
    reap_here(std::move(worker));
}

Settings settings() {
  Pool &pool = POOL();
  std::lock_guard lock(pool.signal.mutex());
  return pool.settings;
}

asio::awaitable<core::Status> run(const Job &job, std::string request, Asker asker, Lines lines) {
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

  const auto executor = co_await asio::this_coro::executor;
  bool again = false; // the job gave its place up for a share and waits for another
  bool fresh = false; // the job goes to a worker started for it
  for (;;) {
    auto placing = take_place(asker, again);
    core::Result<Place> taken_place = co_await std::move(placing);
    if (!taken_place) co_return std::move(taken_place).error();
    Place place = std::move(*taken_place);
    for (;;) {
      auto taken = take_worker(now, fresh);
      if (!taken) co_return std::move(taken).error();
      std::unique_ptr<Worker> worker = std::move(*taken);

      Exchange x{*worker, now, asker, lines, place};
      std::optional<Cut> cut;
      try {
        auto exchanging = exchange(x, std::string_view(text));
        cut = co_await std::move(exchanging);
      } catch (const std::exception &e) {
        cut = Cut{fmt::format("its reader could not be reached: {}", e.what())};
      }
      if (!cut && !x.ending) {
        // After a long answer the worker is looked at again: what it held for it may have gone
        // back to the system already, or not.
        std::uint64_t held = x.held;
        if (x.bytes > kKeptRoom)
          if (const auto seen = sample(worker->pid)) held = seen->memory;
        give_back(std::move(worker), held);
        co_return core::ok();
      }
      if (!cut || cut->again || cut->whole || !cut->why.empty()) {
        // Its place goes back once it has gone, so no more workers live than places allow.
        auto reaping = reap_when_ended(std::move(worker), std::move(place));
        asio::co_spawn(executor, std::move(reaping), asio::detached);
        if (!cut) co_return core::ok(); // answered, and the worker ends after it
        if (cut->again) break;
        if (cut->whole) co_return std::move(*cut->whole);
        co_return unreadable(std::move(cut->why));
      }
      // The worker ended by itself: its output is closed, so its end is at hand.
      const pid_t pid = worker->pid;
      ::kill(-pid, SIGKILL);
      const int status = reap_now(pid);
      // One that ended between jobs never read this one: a fresh worker takes it, once.
      if (!fresh && x.handed.load() == Handed::nothing && WIFEXITED(status) &&
          WEXITSTATUS(status) == kEndedBetweenJobs) {
        fresh = true;
        continue;
      }
      place.give_back();
      co_return unreadable(ending_of(status));
    }
    again = true;
  }
}

InThisThread::InThisThread() : was_(std::exchange(IN_THIS_THREAD, true)) {}
InThisThread::~InThisThread() { IN_THIS_THREAD = was_; }

void stop_all() {
  Pool &pool = POOL();
  std::vector<std::unique_ptr<Worker>> idle;
  {
    std::lock_guard lock(pool.signal.mutex());
    pool.stopped = true;
    // Busy workers are killed here; the jobs waiting on them see their answer end and reap them.
    for (const pid_t pid : pool.started)
      ::kill(-pid, SIGKILL);
    idle.swap(pool.idle);
  }
  pool.signal.wake_all();
  for (auto &worker : idle)
    reap_here(std::move(worker));
}

std::size_t workers() {
  Pool &pool = POOL();
  std::lock_guard lock(pool.signal.mutex());
  return pool.started.size();
}

std::size_t running() {
  Pool &pool = POOL();
  std::lock_guard lock(pool.signal.mutex());
  return pool.holders.size();
}

std::size_t waiting() {
  Pool &pool = POOL();
  std::lock_guard lock(pool.signal.mutex());
  return pool.line.size();
}

void resume_all() {
  Pool &pool = POOL();
  {
    std::lock_guard lock(pool.signal.mutex());
    pool.stopped = false;
  }
  pool.signal.wake_all();
}

} // namespace terminal_host::repository::worker
