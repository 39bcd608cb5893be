#pragma once
// What the host sees of a busy worker from outside: whether it moves (its own processor time,
// the bytes it read, the pages it had to bring in), whether it waits for a processor, and how
// much memory it holds of its own, read from /proc without waiting on the worker.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace terminal_host::repository::worker {

struct Sample {
  std::uint64_t cpu = 0;    // user and system clock ticks
  std::uint64_t faults = 0; // major page faults: pages read in from files
  std::uint64_t read = 0;   // bytes its reads returned (0 when that cannot be seen)
  std::uint64_t memory = 0; // resident bytes that are its own, not a file's
  // Processor time of all its threads in nanoseconds (0 when that cannot be read): a thread
  // that only gives way to others (a wait kept awake) shows here, never in whole ticks.
  std::uint64_t runtime = 0;
  // Waiting for storage to bring data in (the kernel's disk sleep, "D"). No progress by itself:
  // storage that moves wakes the worker for each part it brings in, which shows in `runtime`
  // (then in the bytes read and the pages brought in), while storage that stopped answering (a
  // hung network mount) keeps it asleep with every count still. A wait for a pipe, a FIFO or a
  // lock is an ordinary sleep, never this.
  bool storage = false;
  // Runnable (the kernel's "R"): running, or waiting for a processor that other work holds.
  bool runnable = false;

  // Whether the worker did anything between `before` and this sample.
  bool moved_from(const Sample &before) const {
    return cpu != before.cpu || faults != before.faults || read != before.read ||
           runtime != before.runtime;
  }
};

// The worker `pid` now; none when it cannot be read (it ended).
std::optional<Sample> sample(pid_t pid);

// The same from the texts of /proc/<pid>/stat, statm and io (the last may be empty).
std::optional<Sample> sample_of(std::string_view stat, std::string_view statm, std::string_view io,
                                std::uint64_t page_size);

// The processor time of all the threads of the worker `pid` so far, in nanoseconds; none when it
// cannot be read.
std::optional<std::uint64_t> processor_time(pid_t pid);

// Only the memory of its own that the worker `pid` holds now (one small read, for frequent
// looks); none when it cannot be read.
std::optional<std::uint64_t> memory_of(pid_t pid);

} // namespace terminal_host::repository::worker
