#pragma once
// What a repository worker does for the workflow sources: the HEAD commit's files they compare
// with. A job is served by a worker only once it stands in its area's list, which the worker's
// program joins with the others'.

#include <array>

#include "apps/server/terminal_host/workflow_sources/git_bases.h"

namespace terminal_host::workflow_sources {

inline constexpr std::array kWorkerJobs{
    &kHeadCommitJob,
    &kHeadSidesJob,
    &kHeadBytesJob,
};

} // namespace terminal_host::workflow_sources
