/*
 * Reads and writes the JSON bodies of the events that list a project's workflow sources, report
 * changes to them and deliver their texts. All three begin with the snapshot number and carry a
 * revision, by which a receiver can tie a change or a text to the listing it holds. Keys that a
 * writer may omit are marked defaulted in the matching read.
 */
#include "core/events/workflow_events.h"

#include "core/shared/shared_json.h"

namespace core::shared::event {

using json::field;

bool WorkflowSourcesOpened::read(json::VariantReader& v) {
  return v.fields({
      field("snapshot", snapshot),
      field("root", root),
      field("revision", revision),
      field("files", files),
      field("cut", cut).defaulted(),
      field("diagnostics", diagnostics).defaulted(),
      field("error", error).defaulted(),
      field("place", place).defaulted(),
      field("commit", commit).defaulted(),
      field("bases", bases).defaulted(),
  });
}
void WorkflowSourcesOpened::write(json::Writer& w) const {
  w.field("snapshot", snapshot);
  w.field("root", root);
  w.field("revision", revision);
  // Written even when empty, as on an error, because read requires the key.
  w.field("files", files);
  w.field_if_true("cut", cut);
  w.field_if_not_empty("diagnostics", diagnostics);
  w.field_if_some("error", error);
  w.field_if_some("place", place);
  w.field_if_some("commit", commit);
  w.field_if_not_empty("bases", bases);
}

bool WorkflowSourcesChanged::read(json::VariantReader& v) {
  return v.fields({
      field("snapshot", snapshot),
      field("since", since),
      field("revision", revision),
      field("files", files).defaulted(),
      field("removed", removed).defaulted(),
      field("bases", bases).defaulted(),
      field("error", error).defaulted(),
  });
}
void WorkflowSourcesChanged::write(json::Writer& w) const {
  w.field("snapshot", snapshot);
  w.field("since", since);
  w.field("revision", revision);
  w.field_if_not_empty("files", files);
  w.field_if_not_empty("removed", removed);
  // Tests the optional, not the list inside it: unchanged bases give no key, while bases that are
  // all gone give an empty list. field_if_not_empty would merge the two cases.
  w.field_if_some("bases", bases);
  w.field_if_some("error", error);
}

bool WorkflowSourceTexts::read(json::VariantReader& v) {
  return v.fields({
      field("snapshot", snapshot),
      field("revision", revision),
      field("files", files),
      field("complete", complete).defaulted(),
      field("stale", stale).defaulted(),
      field("error", error).defaulted(),
  });
}
void WorkflowSourceTexts::write(json::Writer& w) const {
  w.field("snapshot", snapshot);
  w.field("revision", revision);
  w.field("files", files);
  // Left out when false, so a missing complete means that this is not known to be a last read.
  w.field_if_true("complete", complete);
  w.field_if_true("stale", stale);
  w.field_if_some("error", error);
}

} // namespace core::shared::event
