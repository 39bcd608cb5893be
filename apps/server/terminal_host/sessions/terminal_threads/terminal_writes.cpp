#include "apps/server/terminal_host/sessions/terminal_threads/terminal_writes.h"

#include <pthread.h>

#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "apps/server/terminal_host/sessions/memory_release.h"
#include "core/async/queue.h"
#include "core/log/log.h"

namespace terminal_host::sessions::terminal_threads {

namespace {

const core::log::Target kWritesLog("terminal_host::sessions::terminal_threads");

void run_job(WriteJob &job) {
  try {
    job();
  } catch (const std::exception &e) {
    kWritesLog.error("a terminal state write failed error={}", e.what());
  }
}

// The writer thread: takes the jobs one at a time in queue order until every sender is gone,
// which does not happen while the process keeps its sender.
void drain(core::async::QueueReceiver<WriteJob> jobs) {
  ::pthread_setname_np(::pthread_self(), "terminal-writes");
  while (std::optional<WriteJob> job = jobs.blocking_recv())
    run_job(*job);
}

struct Writer {
  std::mutex mutex; // held to queue one job, or to start the thread and queue
  std::optional<core::async::QueueSender<WriteJob>> sender;
  // The buffers of a finished history's write lie at the top of this thread's arena, which no
  // event loop thread may share: each trim of the heap queues the give-back of that top.
  std::shared_ptr<void> trims;
};

Writer &writer() {
  static Writer *const shared = [] {
    auto *made = new Writer;
    made->trims = parking::poke_on_trims([] { write_later([] { parking::give_back_arena_top(); }); });
    return made;
  }();
  return *shared;
}

} // namespace

void write_later(WriteJob job) {
  Writer &w = writer();
  std::lock_guard lock(w.mutex);
  if (w.sender && w.sender->try_send(job) == core::async::SendStatus::Sent) return;
  auto [sender, receiver] = core::async::make_unbounded<WriteJob>();
  try {
    std::thread(drain, std::move(receiver)).detach();
  } catch (const std::system_error &e) {
    // Under the lock, in-place writes still run one at a time, in the order of the lock.
    kWritesLog.warn("start the terminal writer thread; writing in place error={}", e.what());
    run_job(job);
    return;
  }
  sender.try_send(job);
  w.sender = std::move(sender);
}

WriteDone write(WriteJob work) {
  auto [done, waiter] = core::async::make_oneshot<std::monostate>();
  write_later([work = std::move(work), done = std::move(done)]() mutable {
    run_job(work);
    done.send(std::monostate{});
  });
  return std::move(waiter);
}

boost::asio::awaitable<void> flush_writes() {
  co_await write([] {}).recv();
}

} // namespace terminal_host::sessions::terminal_threads
