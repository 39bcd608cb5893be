#pragma once
// Every job a repository worker started from this program serves: the lists the areas declare,
// joined.

#include "apps/server/terminal_host/files/worker_jobs.h"
#include "apps/server/terminal_host/git/worker_jobs.h"
#include "apps/server/terminal_host/repository/worker/worker.h"
#include "apps/server/terminal_host/repository/worker_jobs.h"
#include "apps/server/terminal_host/workflow_sources/worker_jobs.h"
#include "apps/server/terminal_host/worktrees/worker_jobs.h"

namespace terminal_host::daemon {

inline constexpr auto kRepositoryJobs =
    repository::worker::join(repository::kWorkerJobs, worktrees::kWorkerJobs, git::kWorkerJobs,
                             workflow_sources::kWorkerJobs, files::kWorkerJobs);

} // namespace terminal_host::daemon
