#pragma once
// What a repository worker does for the worktrees area: listings, diffs, the index's edits and the
// checks before a worktree, branch or tag task.
// A job is served by a worker only once it stands in its area's list, which the worker's program
// joins with the others'.

#include <array>

#include "apps/server/terminal_host/worktrees/diff.h"
#include "apps/server/terminal_host/worktrees/index_edits.h"
#include "apps/server/terminal_host/worktrees/listing.h"
#include "apps/server/terminal_host/worktrees/tasks.h"

namespace terminal_host::worktrees {

inline constexpr std::array kWorkerJobs{
    &kListingJob,
    &diff::kFindJob,
    &diff::kCompareJob,
    &diff::kIndexSideJob,
    &diff::kIndexPathsJob,
    &diff::kRestoreTextsJob,
    &tasks::kBeforeCreateJob,
    &tasks::kRegisteredJob,
    &tasks::kChangedJob,
    &tasks::kBeforeDeleteJob,
    &tasks::kBeforeTagJob,
    &tasks::kRemovalCheckJob,
    &tasks::kBeforeRemoveJob,
};

} // namespace terminal_host::worktrees
