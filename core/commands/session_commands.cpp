/*
 * Converts session and terminal commands to and from the fields of their JSON form. The read and
 * write of a command must agree on key names and on which keys may be absent: a key that write
 * leaves out under some condition is marked defaulted in read. Every read returns what v.fields
 * returns, while write gives no result. Ids and combinations of fields are not checked here, so a
 * command that reads well may still name a terminal that does not exist.
 */
#include "core/commands/session_commands.h"

#include "core/shared/shared_json.h"
#include "core/terminal/terminal_json.h"

namespace core::shared::command {

using json::field;

bool Create::read(json::VariantReader& v) {
  return v.fields({
      field("name", name),
      field("size", size),
      field("cwd", cwd).defaulted(),
      field("label", label).defaulted(),
      field("execution", execution).defaulted(),
      field("shell_integration", shell_integration).defaulted(),
  });
}
void Create::write(json::Writer& w) const {
  w.field("name", name);
  w.field("size", size);
  w.field_if_some("cwd", cwd);
  w.field_if_some("label", label);
  w.field_if_some("execution", execution);
  // The default is true, so false is the value that has to be sent. Writing it with field_if_true
  // would drop exactly that value, and the reader would take the missing key for true.
  if (!shell_integration) w.field("shell_integration", false);
}

bool CreateTerminal::read(json::VariantReader& v) {
  return v.fields({
      field("group_id", group_id),
      field("name", name),
      field("size", size),
      field("cwd", cwd).defaulted(),
      field("command", command).defaulted(),
      field("execution", execution).defaulted(),
      field("split", split).defaulted(),
      field("cwd_from", cwd_from).defaulted(),
      field("tab", tab).defaulted(),
      field("shell_integration", shell_integration).defaulted(),
  });
}
void CreateTerminal::write(json::Writer& w) const {
  w.field("group_id", group_id);
  w.field("name", name);
  w.field("size", size);
  w.field_if_some("cwd", cwd);
  w.field_if_some("command", command);
  w.field_if_some("execution", execution);
  // split, cwd_from and tab are written independently of one another, so a command with several of
  // them set keeps them all; no precedence is applied at this point.
  w.field_if_some("split", split);
  w.field_if_some("cwd_from", cwd_from);
  w.field_if_some("tab", tab);
  if (!shell_integration) w.field("shell_integration", false);
}

// Attach, Detach, Close, Stop and ProcessInfo have the same single field, so their fields alone do
// not tell them apart; that rests on the command's name.
bool Attach::read(json::VariantReader& v) { return v.fields({field("session_id", session_id)}); }
void Attach::write(json::Writer& w) const { w.field("session_id", session_id); }

bool Detach::read(json::VariantReader& v) { return v.fields({field("session_id", session_id)}); }
void Detach::write(json::Writer& w) const { w.field("session_id", session_id); }

bool Input::read(json::VariantReader& v) {
  return v.fields({field("session_id", session_id), field("event", event)});
}
void Input::write(json::Writer& w) const {
  w.field("session_id", session_id);
  w.field("event", event);
}

bool Resize::read(json::VariantReader& v) {
  return v.fields({field("session_id", session_id), field("size", size)});
}
void Resize::write(json::Writer& w) const {
  w.field("session_id", session_id);
  w.field("size", size);
}

bool Rename::read(json::VariantReader& v) {
  return v.fields({field("session_id", session_id), field("name", name)});
}
void Rename::write(json::Writer& w) const {
  w.field("session_id", session_id);
  w.field("name", name);
}

bool Close::read(json::VariantReader& v) { return v.fields({field("session_id", session_id)}); }
void Close::write(json::Writer& w) const { w.field("session_id", session_id); }

bool Stop::read(json::VariantReader& v) { return v.fields({field("session_id", session_id)}); }
void Stop::write(json::Writer& w) const { w.field("session_id", session_id); }

// The key is group_id, since a whole session is meant; session_id would name one terminal.
// RenameSession and Rename differ in the same way.
bool DeleteSession::read(json::VariantReader& v) { return v.fields({field("group_id", group_id)}); }
void DeleteSession::write(json::Writer& w) const { w.field("group_id", group_id); }

bool RenameSession::read(json::VariantReader& v) {
  return v.fields({field("group_id", group_id), field("name", name)});
}
void RenameSession::write(json::Writer& w) const {
  w.field("group_id", group_id);
  w.field("name", name);
}

bool MoveBlocks::read(json::VariantReader& v) {
  return v.fields({field("request", request), field("what", what), field("to", to)});
}
void MoveBlocks::write(json::Writer& w) const {
  w.field("request", request);
  w.field("what", what);
  w.field("to", to);
}

bool ProcessInfo::read(json::VariantReader& v) {
  return v.fields({field("session_id", session_id)});
}
void ProcessInfo::write(json::Writer& w) const { w.field("session_id", session_id); }

bool Dump::read(json::VariantReader& v) {
  // format has to be sent even for a text dump: the member starts as Text, but the key is not
  // defaulted.
  return v.fields({field("session_id", session_id), field("format", format)});
}
void Dump::write(json::Writer& w) const {
  w.field("session_id", session_id);
  w.field("format", format);
}

} // namespace core::shared::command
