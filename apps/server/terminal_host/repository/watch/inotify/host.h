#pragma once
// The host-wide watcher: one inotify instance and one thread "worktree-watch" owning every watch,
// made on first use and made again after it has ended. Other threads reach it only through its
// command queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "apps/server/terminal_host/repository/watch/inotify/commands.h"
#include "apps/server/terminal_host/repository/watch/inotify/kernel.h"
#include "core/error/result.h"

namespace terminal_host::repository::watch::inotify {

// A new watch id: host-wide, never 0, never reused; roots and blocks share the sequence.
std::uint64_t next_id();

// The live watcher's queue, making a watcher when there is none or the last one ended; none when
// no watcher can be made (logged), in which case watches are inert.
std::optional<Sender> host();

// Starts a watcher thread on `kernel` with `budget`; none when the thread cannot start.
std::optional<Sender> spawn(std::unique_ptr<Kernel> kernel, std::uint64_t budget);

// How `host()` makes its next watcher: tests put a kernel stand-in or a budget here. Passing
// empty functions goes back to the real inotify and the host's limit.
struct Making {
  std::function<core::Result<std::unique_ptr<Kernel>>()> kernel;
  std::function<std::uint64_t()> budget;
};
void set_making(Making making);

} // namespace terminal_host::repository::watch::inotify
