#pragma once
// One job's exchange with one worker on the event loop: the request written, the answer lines
// read as the worker's pipe becomes readable and handed on, under the watch (watch.h) that ends
// a worker past its bounds.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apps/server/terminal_host/repository/worker/pool.h"
#include "apps/server/terminal_host/repository/worker/processes.h"
#include "apps/server/terminal_host/repository/worker/progress.h"

namespace terminal_host::repository::worker::pool {

// Why an exchange with a worker ended early; the worker is then killed. A `whole` message
// replaces the usual "The repository could not be read: ..." chain. `again`: the read gave way
// for memory before it answered anything, and takes its turn again with that much set aside.
// None of them: the worker ended by itself, and its wait status says how.
struct Cut {
  std::string why;
  std::optional<core::Error> whole{};
  std::optional<std::uint64_t> again{};
};

// What the talk of one exchange on the loop and the watch's thread share: progress is atomic,
// the rest is the watch's, under its lock, until the exchange is over.
struct Exchange {
  Worker &worker;
  const Settings &settings;
  const Asker &asker;
  const Lines &lines;
  std::atomic<std::uint64_t> bytes{0}; // written and read so far: progress seen from here
  // Set while the host takes in a line: the worker may wait on the host meanwhile (its pipe
  // full), which is no stall of its own.
  std::atomic<bool> taking{false};
  std::atomic<bool> answered{false}; // a line of its answer was handed on
  bool ending = false;               // the worker said it ends after this job
  std::uint64_t reserve = 0;         // the memory set aside for the read (Holder::reserve)
  // The worker's processor time when the job was handed to it, in nanoseconds: the job's own
  // time is counted from there.
  std::uint64_t processor_start = processor_time(worker.pid).value_or(0);

  // The watch's view.
  Clock::time_point start = Clock::now();
  Clock::time_point progressed = start;
  std::uint64_t seen_bytes = 0;
  std::uint64_t held = 0;       // the worker's own memory at the last look
  std::optional<Sample> last{}; // first read at the first look: most jobs end before it
  bool over = false;            // the talk ended: the watch no longer looks
  std::optional<Cut> cut{};     // the watch ended the worker, and why
};

// The talk under the watch: a worker the watch ended ends the talk too. None when the job
// answered whole.
boost::asio::awaitable<std::optional<Cut>> exchange(Exchange &x, std::string_view text);

} // namespace terminal_host::repository::worker::pool
