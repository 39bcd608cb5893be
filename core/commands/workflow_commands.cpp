/*
 * Converts the workflow snapshot commands to and from JSON fields. Keys that write omits for an
 * empty, absent or false value are defaulted in read, so leaving them out loses nothing.
 */
#include "core/commands/workflow_commands.h"

namespace core::shared::command {

using json::field;

bool OpenWorkflowSources::read(json::VariantReader& v) {
  return v.fields({
      field("snapshot", snapshot),
      field("root", root).defaulted(),
      field("terminal", terminal).defaulted(),
      field("languages", languages).defaulted(),
  });
}
void OpenWorkflowSources::write(json::Writer& w) const {
  w.field("snapshot", snapshot);
  w.field_if_not_empty("root", root);
  w.field_if_some("terminal", terminal);
  w.field_if_not_empty("languages", languages);
}

bool ReadWorkflowSources::read(json::VariantReader& v) {
  return v.fields({
      field("snapshot", snapshot),
      field("revision", revision),
      field("paths", paths),
      field("last", last).defaulted(),
  });
}
void ReadWorkflowSources::write(json::Writer& w) const {
  w.field("snapshot", snapshot);
  w.field("revision", revision);
  // An empty list of paths is still written, as [], because read does not default this key;
  // languages in OpenWorkflowSources is dropped when empty.
  w.field("paths", paths);
  // In a series of three reads, the first two go out without this key and the third carries true.
  w.field_if_true("last", last);
}

bool CloseWorkflowSources::read(json::VariantReader& v) {
  return v.fields({field("snapshot", snapshot)});
}
void CloseWorkflowSources::write(json::Writer& w) const { w.field("snapshot", snapshot); }

bool WatchWorkflowSources::read(json::VariantReader& v) {
  return v.fields({field("snapshot", snapshot), field("paths", paths)});
}
void WatchWorkflowSources::write(json::Writer& w) const {
  w.field("snapshot", snapshot);
  w.field("paths", paths);
}

} // namespace core::shared::command
