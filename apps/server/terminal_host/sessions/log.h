#pragma once
// The sessions area's logger, one for all of its files (so that they can share a translation unit).

#include <cstddef>

#include "core/log/log.h"

namespace terminal_host::sessions {

inline const core::log::Target kLog("terminal_host::sessions");
// Texts from outside (names, folders) are fitted to this many bytes in a log line.
inline constexpr std::size_t kLoggedText = 512;

} // namespace terminal_host::sessions
