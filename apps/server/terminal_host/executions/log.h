#pragma once
// The execution runner's logger, one for all of its files (so that they can share a translation unit).

#include <cstddef>

#include "core/log/log.h"

namespace terminal_host::executions {

inline const core::log::Target kLog("terminal_host::executions");
// Texts from outside (a run's detail) are fitted to this many bytes in a log line.
inline constexpr std::size_t kLoggedDetail = 512;

} // namespace terminal_host::executions
