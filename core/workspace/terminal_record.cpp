/*
 * Converts terminal records to JSON and back, through overloads that call each other by argument
 * type: a TerminalRecord hands its completion and running program to the readers and writers here,
 * and a completion hands over its kind. The two directions must agree on names and on what may be
 * absent: a member the writer leaves out is marked defaulted in the reader.
 */
#include "core/workspace/terminal_record.h"

#include "core/json/json.h"
#include "core/shared/shared_json.h"
#include "core/terminal/terminal_json.h"

namespace core::workspace {
namespace {
// Kept in the order of the enumerators of TerminalCompletionKind. Reading and writing share this
// one table, so a renamed entry changes both at once and stops matching files already saved.
constexpr std::string_view kKindNames[] = {"finished", "stopped", "interrupted_unknown"};
constexpr json::Variants kKind{"TerminalCompletionKind", kKindNames};
} // namespace

bool read_json(json::Reader& r, TerminalCompletionKind& v) {
  return json::read_unit_enum(r, kKind, v);
}
void write_json(json::Writer& w, TerminalCompletionKind v) { json::write_unit_enum(w, kKind, v); }

// Only kind is required. A completion without a code or signal has the single member "kind", and
// reads back with both optionals unset.
bool read_json(json::Reader& r, TerminalCompletion& v) {
  return r.read_struct("TerminalCompletion", {
                                                 json::field("kind", v.kind),
                                                 json::field("exit_code", v.exit_code).defaulted(),
                                                 json::field("signal", v.signal).defaulted(),
                                             });
}

void write_json(json::Writer& w, const TerminalCompletion& v) {
  w.begin_object();
  w.field("kind", v.kind);
  w.field_if_some("exit_code", v.exit_code);
  w.field_if_some("signal", v.signal);
  w.end_object();
}

bool read_json(json::Reader& r, RunningProgram& v) {
  return r.read_struct("RunningProgram", {
                                             json::field("argv", v.argv),
                                             json::field("session", v.session).defaulted(),
                                         });
}

void write_json(json::Writer& w, const RunningProgram& v) {
  w.begin_object();
  w.field("argv", v.argv);
  w.field_if_some("session", v.session);
  w.end_object();
}

// The members up to startup_command must be present, even the optional shell, cwd and
// startup_command. From startup_argv on, absence stands for empty, false or unset, so a new member
// that older files lack belongs in that second group.
bool read_json(json::Reader& r, TerminalRecord& v) {
  return r.read_struct(
      "TerminalRecord",
      {
          json::field("id", v.id),
          json::field("group", v.group),
          json::field("name", v.name),
          json::field("size", v.size),
          json::field("shell", v.shell),
          json::field("cwd", v.cwd),
          json::field("startup_command", v.startup_command),
          json::field("startup_argv", v.startup_argv).defaulted(),
          json::field("close_on_exit", v.close_on_exit).defaulted(),
          json::field("completion", v.completion).defaulted(),
          json::field("managed_run", v.managed_run).defaulted(),
          json::field("running", v.running).defaulted(),
      });
}

// Values equal to the defaults of the struct are omitted: close_on_exit == false writes nothing
// and comes back as false from its initializer.
void write_json(json::Writer& w, const TerminalRecord& v) {
  w.begin_object();
  w.field("id", v.id);
  w.field("group", v.group);
  w.field("name", v.name);
  w.field("size", v.size);
  w.field("shell", v.shell);
  w.field("cwd", v.cwd);
  w.field("startup_command", v.startup_command);
  w.field_if_not_empty("startup_argv", v.startup_argv);
  w.field_if_true("close_on_exit", v.close_on_exit);
  w.field_if_some("completion", v.completion);
  w.field_if_some("managed_run", v.managed_run);
  w.field_if_some("running", v.running);
  w.end_object();
}

} // namespace core::workspace
