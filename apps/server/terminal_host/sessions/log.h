#pragma once
// The sessions area's logger, one for all of its files (so that they can share a translation unit).

#include "core/log/log.h"

namespace terminal_host::sessions {

inline const core::log::Target kLog("terminal_host::sessions");

} // namespace terminal_host::sessions
