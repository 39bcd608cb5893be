#pragma once
// The worker processes: started from one thread that lasts as long as the host (the start is
// awaited), kept idle for the next jobs, and let go. A worker let go is killed and reaped by the
// pool's own thread once it has ended, never by a wait on an event loop's thread: a worker that
// held much memory takes the kernel a while to tear down. One that the kill does not end (the
// kernel keeps it waiting on storage that never answers) is left behind: nothing waits for it.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "apps/server/terminal_host/process/child.h"
#include "apps/server/terminal_host/repository/worker/ends.h"
#include "apps/server/terminal_host/repository/worker/pool.h"
#include "core/error/result.h"

namespace terminal_host::repository::worker::pool {

// The bytes one read from a worker takes at most.
inline constexpr std::size_t kChunk = 65536;

struct Worker {
  // Which worker this is, never given to another: its pid may be given to another process once
  // it is reaped.
  std::uint64_t serial = 0;
  pid_t pid = -1;
  process::Fd process; // readable once the worker ended
  process::Fd input;
  process::Fd output;
  Ends ends; // used by the worker's exchange while it runs
  // Made once for the worker's life and never cleared: a buffer made and freed per answer
  // costs more than a small job's whole exchange (its pages are cleared, brought in, and
  // handed back to the system each time).
  std::unique_ptr<char[]> chunk{new char[kChunk]};
  std::string unread; // answer bytes not yet taken as lines; empty between jobs

  Worker() = default;
  Worker(const Worker &) = delete;
  Worker &operator=(const Worker &) = delete;
  // Out of the poller before the descriptors close.
  ~Worker() { drop(ends); }
};

// An idle worker, or a new one (always, when `fresh`), whose start is awaited.
boost::asio::awaitable<core::Result<std::unique_ptr<Worker>>> take_worker(Settings settings,
                                                                           bool fresh);

// Keeps the worker idle for the next job when `keepable` and there is room, or lets it go.
void keep(std::unique_ptr<Worker> worker, bool keepable);

// Kills the worker's group; the pool's thread reaps it once it has ended, then calls `after`.
// A worker that has not ended `Settings::stall` after the kill cannot be ended (the kernel keeps
// it waiting, as on storage that never answers): `after` is called then, and the worker, left
// behind, is reaped whenever it ends.
void let_go(std::unique_ptr<Worker> worker, std::function<void()> after = {});

// Kills the worker's group and ends the host's side of its pipes: the exchange under way meets
// the end of its answer at once, whether the worker ends or not. Never kept after.
void cut_off(Worker &worker);

// Kills the worker's group and awaits its end; its wait status.
boost::asio::awaitable<int> ended(std::unique_ptr<Worker> worker);

} // namespace terminal_host::repository::worker::pool
