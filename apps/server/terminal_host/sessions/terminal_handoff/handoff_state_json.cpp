/*
 * Converts a TerminalHandoffState to JSON and back, through a table of named fields in the reader
 * and a matching run of writes in the writer. The two must change together, since a key spelt
 * differently on one side never reaches its member on the other. Raw terminal bytes pass through
 * the byte helpers because a JSON string cannot hold arbitrary bytes.
 */
#include "apps/server/terminal_host/sessions/terminal_handoff/handoff_state_json.h"

#include <cstdint>
#include <vector>

#include "apps/server/terminal_host/sessions/shell_exit_json.h"
#include "core/terminal/terminal_json.h"

namespace terminal_host::sessions::terminal_handoff {

using core::json::field;

namespace {

// Any byte value, including 0 and bytes that are not UTF-8.
bool read_bytes(core::json::Reader &r, std::string &out) {
  // Filled apart from `out`, which keeps its old value when the array cannot be read.
  std::vector<std::uint8_t> bytes;
  if (!r.read(bytes)) return false;
  out.assign(bytes.begin(), bytes.end());
  return true;
}

// An empty array still yields a present journal of length zero. catch_up relies on this: empty
// means the early checkpoint still holds, while absent is an error.
bool read_journal(core::json::Reader &r, std::optional<std::string> &out) {
  std::string bytes;
  if (!read_bytes(r, bytes)) return false;
  out.emplace(std::move(bytes));
  return true;
}

constexpr std::string_view kDroppedSequenceNames[] = {"control", "osc", "string"};
constexpr core::json::Variants kDroppedSequenceVariants{"DroppedSequence", kDroppedSequenceNames};

bool read_dropped(core::json::Reader &r, std::optional<vt::DroppedSequence> &out) {
  vt::DroppedSequence kind{};
  if (!core::json::read_unit_enum(r, kDroppedSequenceVariants, kind)) return false;
  out = kind;
  return true;
}

void write_bytes(core::json::Writer &w, std::string_view bytes) {
  w.begin_array();
  // Through unsigned char, byte 0xFF is written as 255; a signed char would widen from -1 to
  // 18446744073709551615.
  for (unsigned char byte : bytes) w.value(static_cast<std::uint64_t>(byte));
  w.end_array();
}

} // namespace

// The five fields without defaulted() must be present. The list's order matters for the array
// form, whose values carry no names, so a new field belongs at the end.
bool read_json(core::json::Reader &r, TerminalHandoffState &out) {
  // Absent on reading means the cursor style is not known to be in the checkpoint.
  out.marks_default_cursor = false;
  // Read into a local because the member points to a const Status and cannot be filled in place.
  std::optional<core::terminal::program_status::Status> status;
  const bool read = r.read_struct(
      "TerminalHandoffState",
      {field("id", out.id), field("pid", out.pid), field("revision", out.revision),
       field("size", out.size), field("checkpoint", out.checkpoint),
       field("title", out.title).defaulted(), field("color_origins", out.color_origins).defaulted(),
       field("program", out.program).defaulted(), field("exited", out.exited).defaulted(),
       field("pending_input", out.pending_input, read_bytes).defaulted(),
       field("startup_pending", out.startup_pending).defaulted(),
       field("root_is_command", out.root_is_command).defaulted(),
       field("managed_run", out.managed_run).defaulted(),
       field("managed_output", out.managed_output).defaulted(),
       field("managed_timeout_at_ms", out.managed_timeout_at_ms).defaulted(),
       field("managed_collection_cwd", out.managed_collection_cwd).defaulted(),
       field("activity", out.activity).defaulted(),
       field("program_status", status).defaulted(),
       field("continuation", out.continuation, read_bytes).defaulted(),
       field("marks_default_cursor", out.marks_default_cursor).defaulted(),
       field("journal", out.journal, read_journal).defaulted(),
       field("dropped_sequence", out.dropped_sequence, read_dropped).defaulted()});
  if (!read) return false;
  if (status) {
    out.program_status =
        std::make_shared<const core::terminal::program_status::Status>(std::move(*status));
  }
  return true;
}

void write_json(core::json::Writer &w, const TerminalHandoffState &state) {
  w.begin_object();
  w.field("id", state.id);
  w.field("pid", state.pid);
  w.field("revision", state.revision);
  w.field("size", state.size);
  // Written even when a journal leaves it empty, because the reader requires the key.
  w.field("checkpoint", state.checkpoint);
  w.field("title", state.title);
  w.field("color_origins", state.color_origins);
  w.field("program", state.program);
  w.field("exited", state.exited);
  w.key("pending_input");
  write_bytes(w, state.pending_input);
  w.field_if_true("startup_pending", state.startup_pending);
  w.field_if_true("root_is_command", state.root_is_command);
  w.field_if_some("managed_run", state.managed_run);
  w.field_if_some("managed_output", state.managed_output);
  w.field_if_some("managed_timeout_at_ms", state.managed_timeout_at_ms);
  w.field_if_some("managed_collection_cwd", state.managed_collection_cwd);
  if (!state.activity.is_idle()) w.field("activity", state.activity);
  if (state.program_status) w.field("program_status", *state.program_status);
  if (!state.continuation.empty()) {
    w.key("continuation");
    write_bytes(w, state.continuation);
  }
  // Needed whenever true: the reader starts from false, although a newly made state starts from
  // true.
  w.field_if_true("marks_default_cursor", state.marks_default_cursor);
  // Tests presence, not emptiness as for the continuation: an empty journal must arrive as [] and
  // not vanish.
  if (state.journal) {
    w.key("journal");
    write_bytes(w, *state.journal);
  }
  if (state.dropped_sequence) {
    w.key("dropped_sequence");
    core::json::write_unit_enum(w, kDroppedSequenceVariants, *state.dropped_sequence);
  }
  w.end_object();
}

} // namespace terminal_host::sessions::terminal_handoff
