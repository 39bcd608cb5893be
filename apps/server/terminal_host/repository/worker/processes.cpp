// The worker processes: their awaited start, the idle ones kept, and the reaping of those let go.

#include "apps/server/terminal_host/repository/worker/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/async/oneshot.h"
#include "core/log/log.h"

namespace terminal_host::repository::worker::pool {

namespace {

// How far below the host's priority a worker runs: the host's loops (every terminal, every
// window) come first.
constexpr int kWorkerNice = 5;

// Reaps a worker that has ended (its process descriptor is readable, so the wait returns at
// once); its wait status. Its number leaves the pool's list first: once reaped, the system may
// give it to another process, which a stop of every worker must never meet.
int reap_ended(pid_t pid) {
  {
    Pool &pool = POOL();
    std::lock_guard lock(pool.mutex);
    pool.started.erase(pid);
  }
  int status = -1;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Whether an idle worker would take a job: it has not ended, and it is not stopped (a stopped
// worker would hold the job without a word until the stall bound ends it).
bool answers(const Worker &worker) {
  pollfd fd{worker.process.get(), POLLIN, 0};
  if (::poll(&fd, 1, 0) != 0) return false; // ended
  siginfo_t stopped{};
  const int options = WSTOPPED | WNOHANG | WNOWAIT; // its state is only looked at
  if (::waitid(P_PID, static_cast<id_t>(worker.pid), &stopped, options) != 0) return true;
  return stopped.si_pid == 0;
}

// One thread of the pool's own watches every worker's end: an idle worker that ends is reaped at
// once (a wait on a loop would keep that loop from ever running out of work), and a worker let
// go is reaped once its teardown is over. It watches each worker it was given until the worker
// ends, busy or idle; only the thread closes the descriptors it polls, so a poll never meets a
// closed one. It knows the workers by their serials: a busy worker that ended is reaped on its
// loop, and its pid may be a new worker's before this thread looks again.
struct EndWatch {
  std::mutex mutex;
  // By serial: a duplicate of each worker's process descriptor.
  std::map<std::uint64_t, process::Fd> watched;
  struct Leaving {
    std::unique_ptr<Worker> worker;
    std::function<void()> after;
    Clock::time_point given_up; // when, not ended yet, it is left behind
    bool left = false;          // left behind: `after` was called
  };
  std::list<Leaving> leaving; // killed, to reap once ended
  process::Fd wake;           // an eventfd: the lists changed
  std::once_flag started;
};

const core::log::Target kLeftLog("terminal_host::worktrees::workers");
std::atomic<std::uint64_t> NEXT_WORKER{1};

void watch_ends();

EndWatch &END_WATCH() {
  static EndWatch *watch = new EndWatch; // its thread uses it until the process ends
  std::call_once(watch->started, [] {
    watch->wake = process::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    std::thread(watch_ends).detach();
  });
  return *watch;
}

void wake(EndWatch &watch) {
  const std::uint64_t one = 1;
  (void)::write(watch.wake.get(), &one, sizeof one);
}

void reap_if_idle(std::uint64_t serial) {
  Pool &pool = POOL();
  std::unique_ptr<Worker> gone;
  {
    std::lock_guard lock(pool.mutex);
    auto it = std::find_if(pool.idle.begin(), pool.idle.end(),
                           [serial](const auto &w) { return w->serial == serial; });
    if (it == pool.idle.end()) return; // busy or let go: reaped by its job or below
    gone = std::move(*it);
    pool.idle.erase(it);
  }
  (void)reap_ended(gone->pid);
}

// The workers let go that have not ended in time are left behind: what waits for them (a turn
// to give back, a stop of every idle worker) goes on, and they are reaped whenever they end.
// The next time one is due, if any.
std::optional<Clock::time_point> leave_behind(EndWatch &watch) {
  const auto now = Clock::now();
  std::optional<Clock::time_point> next;
  std::vector<std::function<void()>> afters;
  std::vector<pid_t> left;
  {
    std::lock_guard lock(watch.mutex);
    for (auto &gone : watch.leaving) {
      if (gone.left) continue;
      if (gone.given_up > now) {
        next = std::min(next.value_or(gone.given_up), gone.given_up);
        continue;
      }
      gone.left = true;
      left.push_back(gone.worker->pid);
      if (gone.after) afters.push_back(std::exchange(gone.after, nullptr));
    }
  }
  for (const pid_t pid : left)
    kLeftLog.warn("a repository reader did not end when it was killed (the system keeps it "
                  "waiting, as on storage that does not answer); it is left behind and reaped "
                  "whenever it ends pid={}",
                  pid);
  for (auto &after : afters)
    after();
  return next;
}

void watch_ends() {
  EndWatch &watch = END_WATCH();
  std::vector<pollfd> fds;
  std::vector<std::uint64_t> serials;
  std::size_t idle = 0; // the watched ones come first, then the leaving ones
  for (;;) {
    const auto due = leave_behind(watch);
    fds.assign(1, pollfd{watch.wake.get(), POLLIN, 0});
    serials.assign(1, 0);
    {
      std::lock_guard lock(watch.mutex);
      for (const auto &[serial, fd] : watch.watched) {
        fds.push_back(pollfd{fd.get(), POLLIN, 0});
        serials.push_back(serial);
      }
      idle = fds.size();
      for (const auto &gone : watch.leaving) {
        fds.push_back(pollfd{gone.worker->process.get(), POLLIN, 0});
        serials.push_back(gone.worker->serial);
      }
    }
    int timeout = -1;
    if (due) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
      timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0) continue;
    if (fds[0].revents != 0) {
      std::uint64_t count = 0;
      (void)::read(watch.wake.get(), &count, sizeof count);
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      if (i < idle) {
        {
          std::lock_guard lock(watch.mutex);
          watch.watched.erase(serials[i]);
        }
        reap_if_idle(serials[i]);
        continue;
      }
      EndWatch::Leaving gone;
      {
        std::lock_guard lock(watch.mutex);
        const auto it = std::find_if(watch.leaving.begin(), watch.leaving.end(),
                                     [&](const auto &l) { return l.worker->serial == serials[i]; });
        gone = std::move(*it);
        watch.leaving.erase(it);
      }
      (void)reap_ended(gone.worker->pid);
      gone.worker.reset();
      if (gone.after) gone.after();
    }
  }
}

// Watches `worker` from now until it ends.
void watch_worker(const Worker &worker) {
  EndWatch &watch = END_WATCH();
  process::Fd copy(::fcntl(worker.process.get(), F_DUPFD_CLOEXEC, 3));
  if (copy.get() < 0) return;
  {
    std::lock_guard lock(watch.mutex);
    watch.watched.emplace(worker.serial, std::move(copy));
  }
  wake(watch);
}

// Starts a worker from one thread that lasts as long as the host. A worker ends with the thread
// that started it (the kernel's parent-death signal follows that thread, not the process), and a
// thread that asks for a worker (a loop of its own, a passing one) may end while the host lives
// on and hands the worker further jobs. The asker awaits the start.
asio::awaitable<core::Result<process::Started>> start_from_lasting_thread(
    process::Command command) {
  using Start = std::function<void()>;
  struct Starts {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Start> waiting;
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
  if (starts == nullptr) co_return process::start(command, true);
  using Answer = core::Result<process::Started>;
  auto [sender, receiver] = core::async::make_oneshot<Answer>();
  auto to = std::make_shared<core::async::OneshotSender<Answer>>(std::move(sender));
  auto asked = std::make_shared<process::Command>(std::move(command));
  {
    std::lock_guard lock(starts->mutex);
    starts->waiting.push_back([to, asked] {
      auto started = process::start(*asked, true);
      const pid_t pid = started ? started->pid : -1;
      if (to->send(std::move(started)) || pid < 0) return;
      // Nobody awaits it any more: it goes at once.
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    });
  }
  starts->wake.notify_one();
  auto answer = co_await receiver.recv();
  if (!answer) co_return core::Error("its start was lost");
  co_return std::move(*answer);
}

// Runs the worker `nice` below the host's own priority.
void lower_priority(const Worker &worker, int nice) {
  errno = 0;
  const int host = ::getpriority(PRIO_PROCESS, 0);
  if (host == -1 && errno != 0) return;
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(worker.pid), std::min(host + nice, 19));
}

asio::awaitable<core::Result<std::unique_ptr<Worker>>> start_worker(const Settings &settings) {
  process::Command command;
  command.program = *settings.program;
  command.args = {kMode};
  command.environment = process::environment_without({});
  command.output_socket = true; // so a cut meets the end of the answer at once (`cut_off`)
  auto started = co_await start_from_lasting_thread(std::move(command));
  if (!started)
    co_return std::move(started).error().context("start a repository reader").context(kUnreadable);
  auto worker = std::make_unique<Worker>();
  worker->serial = NEXT_WORKER.fetch_add(1);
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
  lower_priority(*worker, kWorkerNice);
  for (const int fd : {worker->input.get(), worker->output.get()})
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  co_return worker;
}

} // namespace

asio::awaitable<core::Result<std::unique_ptr<Worker>>> take_worker(Settings settings, bool fresh) {
  Pool &pool = POOL();
  for (;;) {
    std::unique_ptr<Worker> worker;
    {
      std::lock_guard lock(pool.mutex);
      if (pool.stopped) co_return unreadable("the host is stopping");
      if (fresh || pool.idle.empty()) break;
      worker = std::move(pool.idle.back());
      pool.idle.pop_back();
    }
    if (answers(*worker)) co_return worker;
    let_go(std::move(worker)); // died or was stopped while idle: a fresh one takes the job
  }
  auto worker = co_await start_worker(settings);
  if (!worker) co_return worker;
  watch_worker(**worker);
  std::lock_guard lock(pool.mutex);
  pool.started.insert((*worker)->pid);
  if (pool.stopped) ::kill(-(*worker)->pid, SIGKILL); // stop_all ran meanwhile: it fails below
  co_return worker;
}

void keep(std::unique_ptr<Worker> worker, bool keepable) {
  Pool &pool = POOL();
  {
    std::lock_guard lock(pool.mutex);
    if (keepable && !pool.stopped && pool.idle.size() < pool.settings.idle) {
      pool.idle.push_back(std::move(worker));
      return;
    }
  }
  let_go(std::move(worker));
}

void let_go(std::unique_ptr<Worker> worker, std::function<void()> after) {
  ::kill(-worker->pid, SIGKILL);
  const auto given_up = Clock::now() + settings().stall;
  EndWatch &watch = END_WATCH();
  {
    std::lock_guard lock(watch.mutex);
    watch.leaving.push_back(EndWatch::Leaving{std::move(worker), std::move(after), given_up});
  }
  wake(watch);
}

void cut_off(Worker &worker) {
  ::kill(-worker.pid, SIGKILL);
  // A worker the kernel keeps waiting never closes its side: the host ends its own.
  ::shutdown(worker.output.get(), SHUT_RD);
  ::shutdown(worker.input.get(), SHUT_WR);
}

asio::awaitable<int> ended(std::unique_ptr<Worker> worker) {
  // Reaped by the pool's thread instead when the loop ends before the worker does.
  struct Unreaped {
    std::unique_ptr<Worker> worker;
    ~Unreaped() {
      if (worker) let_go(std::move(worker));
    }
  } unreaped{std::move(worker)};
  const pid_t pid = unreaped.worker->pid;
  ::kill(-pid, SIGKILL);
  const auto executor = co_await asio::this_coro::executor;
  const int copy = ::fcntl(unreaped.worker->process.get(), F_DUPFD_CLOEXEC, 3);
  if (copy < 0) co_return -1; // the pool's thread reaps it
  {
    asio::posix::stream_descriptor end(executor, copy);
    (void)co_await end.async_wait(asio::posix::descriptor_base::wait_read, kTuple);
  }
  unreaped.worker.reset();
  co_return reap_ended(pid);
}

} // namespace terminal_host::repository::worker::pool
