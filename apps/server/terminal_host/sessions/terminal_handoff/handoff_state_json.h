#pragma once
// The JSON form of one terminal on its way to the next daemon, as the live upgrade carries it:
// compact, fields in their declared order, the always-written ones first (id, pid, revision,
// size, checkpoint, title, color_origins, program, exited, pending_input) and the rest only when
// they hold something. Byte strings (pending input, continuation) are arrays of numbers 0-255.
// The reader also takes the array form, of at least the first five fields.

#include "apps/server/terminal_host/sessions/terminal_handoff/terminal_handoff.h"
#include "core/json/json.h"

namespace terminal_host::sessions::terminal_handoff {

bool read_json(core::json::Reader &r, TerminalHandoffState &out);
void write_json(core::json::Writer &w, const TerminalHandoffState &state);

} // namespace terminal_host::sessions::terminal_handoff
