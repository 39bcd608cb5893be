#pragma once
// A window's Dump of a terminal's screen, made by the terminal's owner on its own thread: the
// visible cells only (never the history or the checkpoint text), so its cost is bounded by the
// screen's size, and a text too large for the answer's frame is refused rather than sent.

#include <cstddef>
#include <string>

#include "core/error/result.h"
#include "core/shared/dump.h"
#include "terminal-engine/emulator.h"

namespace terminal_host::sessions {

// The largest dump answered: its event stays within a frame's limits whatever the text holds
// (JSON escapes at most double it; the compressed frame may hold 4 MiB).
inline constexpr std::size_t kMaxDumpBytes = 2 * 1024 * 1024;

// The screen as text or HTML; "This terminal's screen is too large to dump ..." past
// kMaxDumpBytes, or the snapshot's error.
core::Result<std::string> screen_dump(terminal_engine::Emulator &emulator,
                                      core::shared::dump::DumpFormat format);

} // namespace terminal_host::sessions
