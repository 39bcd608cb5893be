// The pool's thread that watches the workers' ends knows each worker by itself, never by its pid:
// a worker reaped on its loop may see its pid given to the next worker before that thread looks
// again, and the new worker must be neither taken for the old one nor left unwatched.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>

#include "apps/server/terminal_host/repository/worker/pool.h"
#include "apps/server/terminal_host/repository/worker/processes.h"
#include "apps/server/terminal_host/repository/worker/worker.h"
#include "apps/server/tests/support/await.h"
#include "apps/server/tests/support/server_process.h"
#include "apps/server/tests/support/stuck_repository.h"
#include "apps/server/tests/support/watch_helpers.h"

namespace terminal_host::test {
namespace repository_worker_ends_test {

namespace worker = repository::worker;
using namespace std::chrono_literals;

// How long the pool's thread may take to reap a worker that has ended: ample on two busy
// processors, so that only a thread that waits for ever runs it out.
constexpr auto kReaped = 10s;

// A new worker of the pool, not yet handed a job.
std::unique_ptr<worker::pool::Worker> fresh_worker() {
  auto taken = test::await(worker::pool::take_worker(worker::settings(), true));
  EXPECT_TRUE(taken.ok()) << (taken ? "" : taken.error().joined());
  return taken ? std::move(*taken) : nullptr;
}

// Whether the pool keeps an idle worker whose pid is `pid`.
bool idle_with_pid(pid_t pid) {
  worker::pool::Pool &pool = worker::pool::POOL();
  std::lock_guard lock(pool.mutex);
  return std::any_of(pool.idle.begin(), pool.idle.end(),
                     [pid](const auto &w) { return w->pid == pid; });
}

// The thread is kept busy while a busy worker is reaped on its loop and the next worker started
// is given the very same pid (the kernel's next pid set for it). When the thread looks again, it
// takes the old worker's end for that worker's alone: the new one, kept idle, is left alone and
// watched (killed, it is reaped at once), and the workers let go after are reaped as before.
TEST(WorkerEnds, APidGivenAgainToTheNextWorkerIsNeverTakenForTheOldWorkers) {
  worker::configure(worker::Settings{.program = server_program(), .stall = 10min});

  // The thread is held inside the end of a worker let go.
  auto entered = std::make_shared<std::promise<void>>();
  std::promise<void> go_on;
  std::shared_future<void> going_on = go_on.get_future().share();
  bool held = false;
  const auto release = [&] {
    if (std::exchange(held, false)) go_on.set_value();
  };
  auto first = fresh_worker();
  ASSERT_TRUE(first);
  worker::pool::let_go(std::move(first), [entered, going_on] {
    entered->set_value();
    going_on.wait();
  });
  held = entered->get_future().wait_for(kReaped) == std::future_status::ready;
  ASSERT_TRUE(held) << "the pool's thread never reaped the worker let go";

  // A busy worker reaped on its loop, its pid then given to the next worker.
  auto busy = fresh_worker();
  if (!busy) release();
  ASSERT_TRUE(busy);
  const pid_t pid = busy->pid;
  EXPECT_TRUE(WIFSIGNALED(test::await(worker::pool::ended(std::move(busy)))));
  std::unique_ptr<worker::pool::Worker> next;
  bool settable = true;
  for (int attempt = 0; attempt < 100 && settable && (!next || next->pid != pid); ++attempt) {
    if (next) worker::pool::let_go(std::move(next));
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << pid - 1 << std::flush;
    settable = last.good();
    if (settable) next = fresh_worker();
  }
  if (!next || next->pid != pid) {
    release();
    if (next) worker::pool::let_go(std::move(next));
    worker::configure({});
    if (!settable) GTEST_SKIP() << "this machine does not let the test choose the next pid";
    FAIL() << "the pid " << pid << " was never given to the next worker";
  }
  worker::pool::keep(std::move(next), true);

  // The thread goes on: a worker let go after is reaped, the new one left alone.
  release();
  auto reaped = std::make_shared<std::promise<void>>();
  auto later = fresh_worker();
  ASSERT_TRUE(later);
  worker::pool::let_go(std::move(later), [reaped] { reaped->set_value(); });
  const bool went_on = reaped->get_future().wait_for(kReaped) == std::future_status::ready;
  if (!went_on) {
    ::kill(pid, SIGKILL); // frees the thread, which waits on the new worker
    worker::configure({});
    FAIL() << "the pool's thread took the new worker for the old one and waited for its end";
  }
  EXPECT_TRUE(idle_with_pid(pid));
  EXPECT_NE(state_of(pid), 0);
  // And its end is watched: killed while idle, it is reaped at once.
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(host_test::eventually([pid] { return !idle_with_pid(pid) && only_live_workers(); }));
  worker::configure({});
}

} // namespace repository_worker_ends_test
} // namespace terminal_host::test
