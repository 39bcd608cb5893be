#pragma once
// A window's Dump of a terminal's screen. The terminal's owner only copies its visible cells on
// its own thread, a slice of rows at a time (dump_copy.h); the text or HTML is built from that
// copy, row by row, on the dumps' own threads (dump_places.h).

#include <cstddef>
#include <string>

#include "client/framing/shared_wire.h"
#include "core/error/result.h"
#include "core/shared/dump.h"
#include "terminal-engine/screen_copy.h"

namespace terminal_host::sessions {

// The largest dump answered: what one frame's message holds. A larger one (the HTML of a large
// screen whose cells each have their own colours) is refused with why, never sent cut short.
inline constexpr std::size_t kMaxDumpBytes = framing::shared_wire::kMaxMessage;

// The screen as text or HTML; "This terminal's screen is too large to dump ..." past
// kMaxDumpBytes, for HTML before it is built when its least size already passes. Blocking work:
// its cost grows with the screen's cells.
core::Result<std::string> render_dump(const terminal_engine::ScreenCopy &screen,
                                      core::shared::dump::DumpFormat format);

} // namespace terminal_host::sessions
