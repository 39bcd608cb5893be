#pragma once
// What a repository worker does for the git area: a commit's details and the history's reads.
// A job is served by a worker only once it stands in its area's list, which the worker's program
// joins with the others'.

#include <array>

#include "apps/server/terminal_host/git/commit_detail.h"
#include "apps/server/terminal_host/git/history_jobs.h"

namespace terminal_host::git {

inline constexpr std::array kWorkerJobs{
    &kCommitJob,     &jobs::kRefsJob,  &jobs::kCompareJob,
    &jobs::kWalkJob, &jobs::kTextsJob, &jobs::kNamedJob, &jobs::kRefsNamedJob,
};

} // namespace terminal_host::git
