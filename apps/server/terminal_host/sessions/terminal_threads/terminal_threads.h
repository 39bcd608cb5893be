#pragma once
// The terminal threads: a fixed pool of threads ("terminals-<n>", 8 MiB stacks, at most one per
// available processor, started when first needed), each with its own single-threaded io_context.
// A terminal's owner task is built on the thread it is assigned to (round robin) and never leaves
// it, so the emulator and the PTY it holds are only ever touched by one thread.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "apps/server/terminal_host/sessions/terminal_threads/unique_function.h"
#include "core/error/result.h"

namespace terminal_host::sessions::terminal_threads {

// Called on its terminal thread, builds the terminal's task. It owns everything the task needs,
// so dropping it unrun releases all of that.
using TerminalJob = UniqueFunction<boost::asio::awaitable<void>()>;

// The processors this process may run on (affinity set and cgroup quota), at least 1.
std::size_t available_processors();

class Pool {
public:
  explicit Pool(std::size_t threads);
  Pool(const Pool &) = delete;
  Pool &operator=(const Pool &) = delete;

  // Queues the job on the next thread in turn, starting that thread first if needed. Does not
  // wait for the job. The turn is used up even when this fails ("start a terminal thread", or "a
  // terminal thread has stopped").
  core::Status spawn(TerminalJob job);
  std::size_t size() const { return slots_.size(); }

private:
  struct Thread;
  struct Slot {
    std::mutex mutex;
    std::shared_ptr<Thread> thread; // set once, never replaced
  };
  static core::Result<std::shared_ptr<Thread>> start_thread(std::size_t index);

  std::vector<Slot> slots_;
  std::atomic<std::size_t> next_{0};
};

// The process-wide pool, made on first use with one slot per available processor; never
// destroyed.
Pool &pool();

// terminal_threads::pool().spawn(job).
core::Status spawn(TerminalJob job);

} // namespace terminal_host::sessions::terminal_threads
