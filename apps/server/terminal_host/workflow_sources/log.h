/*
 * Gives the workflow source code one shared log target.
 */
#pragma once
#include "core/log/log.h"

namespace terminal_host::workflow_sources {
inline const core::log::Target kLog("terminal_host::workflow_sources");
} // namespace terminal_host::workflow_sources
