/*
 * Converts a shell's exit status to and from JSON: the writer emits only the object form, while
 * the reader looks at the next token and accepts an object or an array.
 */
#include "apps/server/terminal_host/sessions/shell_exit_json.h"

namespace terminal_host::sessions {

bool read_json(core::json::Reader &r, ShellExit &out) {
  if (r.peek() != core::json::Reader::Next::Array) {
    return r.read_struct("ShellExit", {core::json::field("code", out.code),
                                       core::json::field("signal", out.signal)});
  }
  // Both fields may be absent, yet the array form needs at least the code and at most both.
  std::size_t count = 0;
  const bool read = r.read_seq(core::json::Expected{"struct ShellExit"}, [&] {
    ++count;
    if (count == 1) return r.read(out.code);
    if (count == 2) return r.read(out.signal);
    return r.fail("invalid length " + std::to_string(count) +
                  ", expected struct ShellExit with 2 elements");
  });
  if (!read) return false;
  // An empty array never runs the callback, so the missing code has to be caught after the loop.
  // With [3] the count ends at 1, which passes and leaves out.signal as the caller had it.
  if (count == 0) return r.fail("invalid length 0, expected struct ShellExit with 2 elements");
  return true;
}

void write_json(core::json::Writer &w, const ShellExit &exit) {
  w.begin_object();
  w.key("code");
  if (exit.code) {
    w.value(*exit.code);
  } else {
    w.null();
  }
  w.field_if_some("signal", exit.signal);
  w.end_object();
}

} // namespace terminal_host::sessions
