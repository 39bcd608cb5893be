#pragma once
// The execution runner's logger, one for all of its files (so that they can share a translation unit).

#include "core/log/log.h"

namespace terminal_host::executions {

inline const core::log::Target kLog("terminal_host::executions");

} // namespace terminal_host::executions
