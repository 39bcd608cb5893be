#pragma once
// The watcher's logger, one for all of its files (so that they can share a translation unit).

#include "core/log/log.h"

namespace terminal_host::repository::watch::inotify {

inline const core::log::Target kLog("terminal_host::worktrees::watch");

} // namespace terminal_host::repository::watch::inotify
