#include "apps/server/terminal_host/sessions/terminal_threads/terminal_writes.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

namespace terminal_host::sessions::terminal_threads {

namespace {

// The writer thread's queue. The thread holds it for good once started; jobs are taken one at a
// time in the order they were queued.
struct Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<WriteJob> jobs;
};

void run_job(WriteJob &job) {
  try {
    job();
  } catch (const std::exception &e) {
    spdlog::error("a terminal state write failed: {}", e.what());
  }
}

void drain(const std::shared_ptr<Queue> &queue) {
  ::pthread_setname_np(::pthread_self(), "terminal-writes");
  for (;;) {
    WriteJob job;
    {
      std::unique_lock lock(queue->mutex);
      queue->ready.wait(lock, [&] { return !queue->jobs.empty(); });
      job = std::move(queue->jobs.front());
      queue->jobs.pop_front();
    }
    run_job(job);
  }
}

struct Writer {
  std::mutex mutex; // held to queue one job, or to start the thread and queue
  std::shared_ptr<Queue> queue;
};

Writer &writer() {
  static Writer *const shared = new Writer;
  return *shared;
}

} // namespace

void write_later(WriteJob job) {
  Writer &w = writer();
  std::lock_guard lock(w.mutex);
  if (!w.queue) {
    auto queue = std::make_shared<Queue>();
    try {
      std::thread(drain, queue).detach();
    } catch (const std::system_error &e) {
      // Held lock: in-place writes still run one at a time, in the order of the lock.
      spdlog::warn("start the terminal writer thread; writing in place error={}", e.what());
      run_job(job);
      return;
    }
    w.queue = std::move(queue);
  }
  {
    std::lock_guard queue_lock(w.queue->mutex);
    w.queue->jobs.push_back(std::move(job));
  }
  w.queue->ready.notify_one();
}

boost::asio::awaitable<void> flush_writes() {
  co_await write([] {}, boost::asio::use_awaitable);
}

} // namespace terminal_host::sessions::terminal_threads
