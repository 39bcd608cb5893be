#pragma once
// What a repository worker does for the repository area: its live change lists, the watch's walk,
// texts of a diff and the place a history starts from.
// A job is served by a worker only once it stands in its area's list, which the worker's program
// joins with the others'.

#include <array>

#include "apps/server/terminal_host/repository/history_place.h"
#include "apps/server/terminal_host/repository/live/live.h"
#include "apps/server/terminal_host/repository/live/start.h"
#include "apps/server/terminal_host/repository/texts.h"
#include "apps/server/terminal_host/repository/watch/walk.h"

namespace terminal_host::repository {

inline constexpr std::array kWorkerJobs{
    &live::kListedJob, &live::kWatchedJob, &watch::kWalkJob, &kTextsJob, &kHistoryPlaceJob,
};

} // namespace terminal_host::repository
