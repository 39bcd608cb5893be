#pragma once
// The host-wide bound on repository jobs running at once: worktree listings, listings of live
// change lists and work-in-progress counts each hold one permit around their blocking work.

#include "core/async/semaphore.h"

namespace terminal_host::repository {

inline core::async::Semaphore JOBS{4};

} // namespace terminal_host::repository
