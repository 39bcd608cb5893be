#pragma once
// Busy workers are looked at by one thread of the pool's own, never by a timer per exchange: a
// timer armed, raced and cancelled for each answer cost more than a small job's whole read. Every
// `kLook` it looks at each busy worker's progress, stop flags and bounds, and at the reads
// waiting for their turn (turns.h); far more often it looks at the memory the busy workers hold
// together, so that the budget holds between two looks rather than a tenth of a second after.
// The /proc files are read outside the lock that each exchange's start and end take. When a
// bound is passed the thread records why, kills the worker and ends the host's side of its
// pipes; the talk then meets the end of its answer at once, whether or not the worker ends, and
// reports the recorded reason.
//
// The bounds count what the worker did, never the time others took from it: its job may use
// `Settings::whole` of processor time, and it stalls only when it made no progress while it
// could have (a worker waiting for a processor, or for the host to take what it wrote, waits).

#include <list>
#include <optional>
#include <vector>

#include "apps/server/terminal_host/repository/worker/exchange.h"

namespace terminal_host::repository::worker::pool {

// Puts an exchange under the watch for as long as it lives.
class Watched {
public:
  explicit Watched(Exchange &x);
  Watched(const Watched &) = delete;
  ~Watched();

  // The talk ended with `talked`; the watch's cut, if it came first, is the exchange's end. A
  // whole answer stays whole unless its asker stopped the job; the worker that gave it may have
  // been ended all the same (`Exchange::cut` says so).
  std::optional<Cut> end(std::optional<Cut> talked);

private:
  Exchange &x_;
  std::uint64_t serial_;
};

// Keeps the watch's thread looking at the reads waiting for their turn until none waits.
void watch_line();

// The workers whose exchange the watch looks at now.
std::vector<pid_t> watched_workers();

} // namespace terminal_host::repository::worker::pool
