#pragma once
// The JSON form of ShellExit in a handed-over terminal's state: {"code":3}, {"code":null,
// "signal":9}, or {"code":null} for an adopted shell whose status was not seen. The reader also
// takes [code] and [code, signal]; a missing key, a missing element or null is an absent value.

#include "apps/server/terminal_host/sessions/pty_process.h"
#include "core/json/json.h"

namespace terminal_host::sessions {

bool read_json(core::json::Reader &r, ShellExit &out);
void write_json(core::json::Writer &w, const ShellExit &exit);

} // namespace terminal_host::sessions
