#pragma once
// What the repository-worker tests share: workers from the built server program for one test,
// the files that make the git library wait for ever (a FIFO where it reads) or burn a processor,
// and the workers of this process as /proc shows them.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "apps/server/terminal_host/repository/worker/progress.h"
#include "apps/server/terminal_host/repository/worker/worker.h"
#include "apps/server/tests/support/git_fixture.h"
#include "apps/server/tests/support/server_process.h"
#include "apps/server/tests/support/watch_helpers.h"

namespace terminal_host::test {

// Whether the pool is at rest: every worker it started reaped (one let go may take the kernel a
// while to tear down, longer on a busy machine), no read running or waiting.
inline bool pool_at_rest() {
  return repository::worker::workers() == 0 && repository::worker::running() == 0 &&
         repository::worker::waiting() == 0;
}

// The pool configured for one test, from a pool at rest, so that the workers a test finds in the
// pool's records are its own, never one the test before left to be reaped. As it goes, every
// worker is ended, and the settings are put back: a test that failed half way leaves no worker
// and no read behind.
class Workers {
public:
  // Workers from the built server program; `stall` is how long a worker may go without progress:
  // short, so a stuck repository is given up quickly, or long, so that only something else can
  // end it; it is never a bound on how fast a healthy repository must be read.
  explicit Workers(std::chrono::milliseconds stall,
                   std::uint64_t memory = repository::worker::kWorkerMemory,
                   std::uint64_t budget = repository::worker::machine_budget())
      : Workers(repository::worker::Settings{
            .program = server_program(), .stall = stall, .memory = memory, .budget = budget}) {}
  explicit Workers(repository::worker::Settings settings) {
    EXPECT_TRUE(host_test::eventually(pool_at_rest))
        << repository::worker::workers() << " workers left unreaped, "
        << repository::worker::running() << " reads running and "
        << repository::worker::waiting() << " waiting from before";
    repository::worker::configure(std::move(settings));
  }
  ~Workers() {
    repository::worker::stop_all();
    repository::worker::configure({});
  }
  Workers(const Workers &) = delete;
  Workers &operator=(const Workers &) = delete;
};

// A read awaited on a thread of its own. A test that returns early (a failed assertion) never
// waits for it to the end of its bounds, which may be minutes: as it goes, a read still under
// way is ended with every busy worker.
template <class T> class ReadApart {
public:
  explicit ReadApart(std::function<T()> read)
      : answer_(std::async(std::launch::async, std::move(read))) {}
  ~ReadApart() {
    if (!answer_.valid() || answered_within(std::chrono::seconds(0))) return;
    repository::worker::stop_all();
    answer_.wait();
    repository::worker::resume_all();
  }
  ReadApart(ReadApart &&) noexcept = default;
  ReadApart &operator=(ReadApart &&) = delete;

  template <class Rep, class Period> bool answered_within(std::chrono::duration<Rep, Period> d) {
    return answer_.wait_for(d) == std::future_status::ready;
  }
  T answer() { return answer_.get(); }

private:
  std::future<T> answer_;
};
template <class F> ReadApart(F) -> ReadApart<std::invoke_result_t<F>>;

// A FIFO in place of whatever was at `path`.
inline void fifo_at(const std::filesystem::path &path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

inline void append(const std::filesystem::path &file, const std::string &text) {
  std::ofstream out(file, std::ios::app);
  out << text;
}

// The checkout at `at` with its objects packed and a FIFO in place of each pack's index.
inline void fifo_pack_indexes(host_test::GitFixture &git, const std::filesystem::path &at) {
  git.git("repack -adq", at);
  for (const auto &entry : std::filesystem::directory_iterator(at / ".git/objects/pack"))
    if (entry.path().extension() == ".idx") fifo_at(entry.path());
}

// A FIFO beside the checkout at `at`, named by its configuration under `section`.`key`
// ("include", "path" or "core", "excludesFile").
inline void fifo_in_config(const std::filesystem::path &at, const std::string &section,
                           const std::string &key) {
  const std::filesystem::path named = at.parent_path() / (at.filename().string() + "." + key);
  fifo_at(named);
  append(at / ".git/config", "[" + section + "]\n\t" + key + " = " + named.string() + "\n");
}

// The workers of this process now (one that has ended has no command line), the one
// `freeze_next_worker` holds included.
inline std::vector<pid_t> worker_children() {
  std::vector<pid_t> out;
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent != ::getpid()) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string arg;
    for (int i = 0; i < 3 && std::getline(cmdline, arg, '\0'); ++i) {
      if (arg != repository::worker::kMode) continue;
      out.push_back(static_cast<pid_t>(std::stol(name)));
      break;
    }
  }
  return out;
}

// The state of the process `pid` as its /proc entry says ('T' when stopped; 0 when it cannot be
// read).
inline char state_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// The next worker the pool starts stops (SIGSTOP) as it starts, so the job handed to it is held,
// answered by nothing, until the worker is killed or the job stopped; the workers started after
// it serve as usual. The idle workers are ended first, so that the next job starts one (an idle
// worker found stopped is never handed a job). The script that starts it is written in `folder`.
inline void freeze_next_worker(const std::filesystem::path &folder) {
  static int made = 0;
  const std::string n = std::to_string(++made);
  const std::filesystem::path script = folder / ("freezing-worker-" + n);
  const std::filesystem::path frozen = folder / ("frozen-" + n);
  std::ofstream(script) << "#!/bin/sh\n"
                        << "mkdir '" << frozen.string() << "' 2>/dev/null && kill -STOP $$\n"
                        << "exec '" << server_program().string() << "' \"$@\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  repository::worker::Settings settings = repository::worker::settings();
  settings.program = script;
  repository::worker::configure(std::move(settings));
}

// Whether the worker `freeze_next_worker` holds has started and stopped, with a job handed to it
// (a job is counted running before its worker has started): a worker busy with a job, as the
// pool knows it, that is stopped.
inline bool worker_frozen() {
  const std::vector<pid_t> pids = repository::worker::busy_workers();
  return std::any_of(pids.begin(), pids.end(), [](pid_t pid) { return state_of(pid) == 'T'; });
}

// Ends every worker of this process at once, as the kernel's out-of-memory killer would. The
// pool reaps them soon after; a job handed to one of them before that fails too.
// Returns once the kernel has ended them (on a loaded machine that is not at once), so that what
// follows meets their ends and not a worker that only seems alive.
inline void kill_workers() {
  const std::vector<pid_t> killed = worker_children();
  for (const pid_t pid : killed) ::kill(pid, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const std::vector<pid_t> now = worker_children();
    const bool gone = std::none_of(killed.begin(), killed.end(), [&](pid_t pid) {
      return std::find(now.begin(), now.end(), pid) != now.end();
    });
    if (gone || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Whether every worker the pool has not reaped is alive (the killed ones are reaped).
inline bool only_live_workers() {
  return repository::worker::workers() == worker_children().size();
}

// The most processor time a worker of this process has used, in milliseconds.
inline std::uint64_t busiest_worker_ms() {
  std::uint64_t most = 0;
  for (const pid_t pid : worker_children())
    if (const auto seen = repository::worker::sample(pid))
      most = std::max<std::uint64_t>(most, seen->runtime / 1'000'000);
  return most;
}

// An ignore file that makes the status walk burn a processor for minutes, in the worktree at
// `at`: ten thousand patterns that each backtrack over long names, and many such names.
inline void burning_ignore(const std::filesystem::path &at) {
  std::string lines;
  for (int i = 0; i < 10000; ++i)
    lines += "*a*a*a*a*a*a*a*a*a*a*b" + std::to_string(i) + "\n";
  append(at / ".gitignore", lines);
  const std::string name(200, 'a');
  for (int i = 0; i < 200; ++i)
    std::ofstream(at / (name + std::to_string(i))) << "x\n";
}

} // namespace terminal_host::test
