// The host's side of the workers: starting, reusing, timing and killing them.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "apps/server/terminal_host/process/child.h"
#include "apps/server/terminal_host/repository/worker/worker.h"

namespace terminal_host::repository::worker {

namespace {

using Clock = std::chrono::steady_clock;

// The longest answer line read: a change list of 5,000 files is about 2 MB.
constexpr std::size_t kLineLimit = 64 * 1024 * 1024;
// How often a wait looks at the stop flags.
constexpr std::chrono::milliseconds kSlice{50};

struct Worker {
  pid_t pid = -1;
  process::Fd process; // readable once the worker ended
  process::Fd input;
  process::Fd output;
  std::string unread; // bytes read past the last whole line
};

struct Pool {
  std::mutex mutex;
  Settings settings;
  std::vector<std::unique_ptr<Worker>> idle;
  std::set<pid_t> started; // every worker not yet reaped, busy or idle
  bool stopped = false;
};

thread_local bool IN_THIS_THREAD = false;

Pool &POOL() {
  static Pool *pool = new Pool; // used by blocking threads until the process ends
  return *pool;
}

core::Error unreadable(std::string why) { return core::Error(std::move(why)).context(kUnreadable); }

std::string ending_of(int status) {
  if (WIFSIGNALED(status)) return fmt::format("its reader ended with signal {}", WTERMSIG(status));
  if (WIFEXITED(status)) return fmt::format("its reader ended with status {}", WEXITSTATUS(status));
  return "its reader ended";
}

// Kills the worker's group and reaps it; gives its wait status.
int end(std::unique_ptr<Worker> worker) {
  Pool &pool = POOL();
  process::Child child(worker->pid);
  const int status = child.reap();
  std::lock_guard lock(pool.mutex);
  pool.started.erase(worker->pid);
  return status;
}

bool ended(const Worker &worker) {
  pollfd fd{worker.process.get(), POLLIN, 0};
  return ::poll(&fd, 1, 0) != 0;
}

core::Result<std::unique_ptr<Worker>> take() {
  Pool &pool = POOL();
  std::filesystem::path program;
  for (;;) {
    std::unique_ptr<Worker> worker;
    {
      std::lock_guard lock(pool.mutex);
      if (pool.stopped) return unreadable("the host is stopping");
      if (pool.idle.empty()) {
        if (pool.started.size() >= pool.settings.most)
          return unreadable("too many repositories are being read at once");
        program = *pool.settings.program;
        break;
      }
      worker = std::move(pool.idle.back());
      pool.idle.pop_back();
    }
    if (!ended(*worker)) return worker;
    (void)end(std::move(worker)); // died while idle: a fresh one takes its place
  }
  process::Command command;
  command.program = program;
  command.args = {kMode};
  command.environment = process::environment_without({});
  auto started = process::start(command, true);
  if (!started)
    return std::move(started).error().context("start a repository reader").context(kUnreadable);
  auto worker = std::make_unique<Worker>();
  worker->pid = started->pid;
  worker->process = std::move(started->process);
  worker->input = std::move(*started->input);
  worker->output = std::move(started->output);
  // What a worker writes to its standard error is not wanted: its writes fail quietly.
  started->errors = process::Fd();
  std::lock_guard lock(pool.mutex);
  pool.started.insert(worker->pid);
  if (pool.stopped) ::kill(-worker->pid, SIGKILL); // stop_all ran meanwhile: it fails below
  return worker;
}

void give_back(std::unique_ptr<Worker> worker) {
  Pool &pool = POOL();
  {
    std::lock_guard lock(pool.mutex);
    if (!pool.stopped && pool.idle.size() < pool.settings.idle) {
      pool.idle.push_back(std::move(worker));
      return;
    }
  }
  (void)end(std::move(worker));
}

bool stopping(const std::atomic<bool> &stop) {
  if (stop.load()) return true;
  Pool &pool = POOL();
  std::lock_guard lock(pool.mutex);
  return pool.stopped;
}

// Why an exchange with a worker ended early; the worker is then killed.
struct Cut {
  std::string why;
};

std::optional<Cut> write_request(Worker &worker, std::string_view text, Clock::time_point deadline,
                                 const std::atomic<bool> &stop) {
  while (!text.empty()) {
    if (stopping(stop)) return Cut{"the reading was stopped"};
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return Cut{"its reader took no request in time"};
    pollfd fd{worker.input.get(), POLLOUT, 0};
    const auto wait = std::min<Clock::duration>(left, kSlice);
    const int ready = ::poll(
        &fd, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    if (ready < 0 && errno != EINTR) return Cut{"its reader could not be written to"};
    if (ready <= 0) continue;
    const ssize_t n =
        ::send(worker.input.get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Cut{"its reader took no request"};
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

std::optional<Cut> read_answer(Worker &worker, const Lines &lines, const Settings &settings,
                               const std::atomic<bool> &stop) {
  const auto each = settings.deadline;
  const auto last = Clock::now() + settings.whole;
  auto deadline = std::min(Clock::now() + each, last);
  std::size_t looked = 0; // bytes of `unread` known to hold no newline
  for (;;) {
    const auto newline = worker.unread.find('\n', looked);
    if (newline != std::string::npos) {
      const std::string line = worker.unread.substr(0, newline);
      worker.unread.erase(0, newline + 1);
      looked = 0;
      switch (lines(line)) {
      case Taken::last:
        return std::nullopt;
      case Taken::broken:
        return Cut{"its answer was not wanted or not readable"};
      case Taken::more:
        deadline = std::min(Clock::now() + each, last);
        continue;
      }
    }
    looked = worker.unread.size();
    if (worker.unread.size() > kLineLimit) return Cut{"its answer was too long"};
    if (stopping(stop)) return Cut{"the reading was stopped"};
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      if (deadline == last)
        return Cut{fmt::format("reading it took longer than {} ms in all", settings.whole.count())};
      return Cut{fmt::format("reading it took longer than {} ms", each.count())};
    }
    pollfd fd{worker.output.get(), POLLIN, 0};
    const auto wait = std::min<Clock::duration>(left, kSlice);
    const int ready = ::poll(
        &fd, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    if (ready < 0 && errno != EINTR) return Cut{"its reader's answer could not be read"};
    if (ready <= 0) continue;
    char chunk[65536];
    const ssize_t n = ::read(worker.output.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Cut{"its reader's answer could not be read"};
    }
    if (n == 0) return Cut{}; // the worker ended: its wait status says how
    worker.unread.append(chunk, static_cast<std::size_t>(n));
  }
}

// The job in the calling thread: the answer lines go straight to `lines`.
core::Status run_here(const Job &job, std::string_view request, const std::atomic<bool> &stop,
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
  try {
    job.work(request, stop, send);
  } catch (...) {
    return unreadable("its reading failed");
  }
  if (broken) return unreadable("its answer was not wanted or not readable");
  if (!over) return unreadable("the job gave no answer");
  return core::ok();
}

} // namespace

void configure(Settings settings) {
  Pool &pool = POOL();
  std::vector<std::unique_ptr<Worker>> idle;
  {
    std::lock_guard lock(pool.mutex);
    pool.settings = std::move(settings);
    pool.stopped = false;
    idle.swap(pool.idle); // started with the old settings and environment
  }
  for (auto &worker : idle)
    (void)end(std::move(worker));
}

Settings settings() {
  Pool &pool = POOL();
  std::lock_guard lock(pool.mutex);
  return pool.settings;
}

core::Status run(const Job &job, std::string_view request, const std::atomic<bool> &stop,
                 const Lines &lines) {
  const Settings now = settings();
  if (!now.program || IN_THIS_THREAD) return run_here(job, request, stop, lines);
  auto taken = take();
  if (!taken) return std::move(taken).error();
  std::unique_ptr<Worker> worker = std::move(*taken);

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
  auto cut = write_request(*worker, text, Clock::now() + now.deadline, stop);
  if (!cut) cut = read_answer(*worker, lines, now, stop);
  if (!cut) {
    give_back(std::move(worker));
    return core::ok();
  }
  const int status = end(std::move(worker));
  return unreadable(cut->why.empty() ? ending_of(status) : std::move(cut->why));
}

InThisThread::InThisThread() : was_(std::exchange(IN_THIS_THREAD, true)) {}
InThisThread::~InThisThread() { IN_THIS_THREAD = was_; }

void stop_all() {
  Pool &pool = POOL();
  std::vector<std::unique_ptr<Worker>> idle;
  {
    std::lock_guard lock(pool.mutex);
    pool.stopped = true;
    // Busy workers are killed here; the jobs waiting on them see their answer end and reap them.
    for (const pid_t pid : pool.started)
      ::kill(-pid, SIGKILL);
    idle.swap(pool.idle);
  }
  for (auto &worker : idle)
    (void)end(std::move(worker));
}

std::size_t workers() {
  Pool &pool = POOL();
  std::lock_guard lock(pool.mutex);
  return pool.started.size();
}

void resume_all() {
  Pool &pool = POOL();
  std::lock_guard lock(pool.mutex);
  pool.stopped = false;
}

} // namespace terminal_host::repository::worker
