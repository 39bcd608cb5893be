#pragma once
// What a repository worker does for the files area: the base texts of a folder's files.
// A job is served by a worker only once it stands in its area's list, which the worker's program
// joins with the others'.

#include <array>

#include "apps/server/terminal_host/files/folder.h"

namespace terminal_host::files {

inline constexpr std::array kWorkerJobs{
    &kBasesJob,
};

} // namespace terminal_host::files
