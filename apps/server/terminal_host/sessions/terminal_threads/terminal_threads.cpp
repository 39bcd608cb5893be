#include "apps/server/terminal_host/sessions/terminal_threads/terminal_threads.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "apps/server/terminal_host/sessions/memory_release.h"
#include "core/log/log.h"

namespace terminal_host::sessions::terminal_threads {

namespace asio = boost::asio;

namespace {

const core::log::Target kLog("terminal_host::sessions::terminal_threads");

constexpr std::size_t kStackSize = 8 * 1024 * 1024;

// The cgroup v2 processor quota of this process ("<quota> <period>" in cpu.max), rounded up.
std::optional<std::size_t> cgroup_quota() {
  std::ifstream cgroup("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(cgroup, line)) {
    if (line.starts_with("0::")) path = line.substr(3);
  }
  if (path.empty()) return std::nullopt;
  std::ifstream max("/sys/fs/cgroup" + path + "/cpu.max");
  std::string quota;
  double period = 0;
  if (!(max >> quota >> period) || quota == "max" || period <= 0) return std::nullopt;
  try {
    return static_cast<std::size_t>(std::ceil(std::stod(quota) / period));
  } catch (const std::exception &) {
    return std::nullopt;
  }
}

} // namespace

std::size_t available_processors() {
  std::size_t count = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    count = static_cast<std::size_t>(CPU_COUNT(&set));
  if (auto quota = cgroup_quota(); quota && *quota < count) count = *quota;
  return count == 0 ? 1 : count;
}

// One terminal thread: its io_context, kept running by the work guard for the process's life.
struct Pool::Thread {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::atomic<bool> stopped{false};
  std::size_t index = 0;
};

Pool::Pool(std::size_t threads) : slots_(threads == 0 ? 1 : threads) {}

core::Result<std::shared_ptr<Pool::Thread>> Pool::start_thread(std::size_t index) {
  auto thread = std::make_shared<Thread>();
  thread->index = index;
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, kStackSize);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto *owned = new std::shared_ptr<Thread>(thread);
  pthread_t id;
  const int err = ::pthread_create(
      &id, &attr,
      [](void *raw) -> void * {
        std::shared_ptr<Thread> self = std::move(*static_cast<std::shared_ptr<Thread> *>(raw));
        delete static_cast<std::shared_ptr<Thread> *>(raw);
        const std::string name = "terminals-" + std::to_string(self->index);
        ::pthread_setname_np(::pthread_self(), name.c_str());
        try {
          // A terminal's last snapshots are freed into this thread's arena by whoever drops them
          // last, often after the terminal's own trim: a trim asked later reaches that arena's
          // top here, at the latest a second after it was asked, with the stack a terminal's
          // deepest turn left resident.
          while (!self->context.stopped()) {
            self->context.run_one_for(std::chrono::seconds(1));
            if (parking::give_back_if_asked()) parking::give_back_unused_stack();
          }
        } catch (const std::exception &e) {
          kLog.error("a terminal thread stopped error={}", e.what());
        }
        self->stopped = true;
        return nullptr;
      },
      owned);
  ::pthread_attr_destroy(&attr);
  if (err != 0) {
    delete owned;
    return core::Error::from_errno(err).context("start a terminal thread");
  }
  return thread;
}

core::Status Pool::spawn(TerminalJob job) {
  Slot &slot = slots_[next_.fetch_add(1, std::memory_order_relaxed) % slots_.size()];
  std::shared_ptr<Thread> thread;
  {
    std::lock_guard lock(slot.mutex);
    if (!slot.thread) slot.thread = TRY(start_thread(&slot - slots_.data()));
    thread = slot.thread;
  }
  if (thread->stopped) return core::Error("a terminal thread has stopped");
  asio::post(thread->context, [context = &thread->context, job = std::move(job)]() mutable {
    // A task that fails ends alone: detached swallows its exception, the thread goes on.
    try {
      asio::co_spawn(*context, job(), asio::detached);
    } catch (const std::exception &e) {
      kLog.error("a terminal task could not start error={}", e.what());
    }
  });
  return core::ok();
}

Pool &pool() {
  static Pool *const shared = new Pool(available_processors());
  return *shared;
}

core::Status spawn(TerminalJob job) { return pool().spawn(std::move(job)); }

} // namespace terminal_host::sessions::terminal_threads
