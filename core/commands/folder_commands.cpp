/*
 * Converts the folder, path and port commands to and from JSON fields. FindFolders and FindPaths
 * inherit the PagedSearch pair, so a change to it alters both on the wire. ClosePaths has no
 * fields and no pair here.
 */
#include "core/commands/folder_commands.h"

#include "core/shared/shared_json.h"

namespace core::shared::command {

using json::field;

bool SetFolder::read(json::VariantReader& v) {
  return v.fields({field("session_id", session_id), field("folder", folder)});
}
void SetFolder::write(json::Writer& w) const {
  w.field("session_id", session_id);
  w.field("folder", folder);
}

bool PagedSearch::read(json::VariantReader& v) {
  return v.fields({
      field("request", request),
      field("query", query),
      field("skip", skip).defaulted(),
      field("limit", limit),
  });
}
// A first page with skip 0 and limit 20 is sent as request, query and limit; the next, with skip
// 20, carries all four fields.
void PagedSearch::write(json::Writer& w) const {
  w.field("request", request);
  w.field("query", query);
  if (skip != 0) w.field("skip", skip);
  w.field("limit", limit);
}

bool OpenPaths::read(json::VariantReader& v) {
  return v.fields({
      field("terminal", terminal).defaulted(),
      field("folder", folder).defaulted(),
      field("files", files).defaulted(),
  });
}
// When no member is set, nothing is written between the braces, and read accepts that because all
// three fields are defaulted.
void OpenPaths::write(json::Writer& w) const {
  w.field_if_some("terminal", terminal);
  w.field_if_not_empty("folder", folder);
  w.field_if_true("files", files);
}

bool SetDefaultFolder::read(json::VariantReader& v) { return v.fields({field("folder", folder)}); }
void SetDefaultFolder::write(json::Writer& w) const { w.field("folder", folder); }

bool OpenTunnel::read(json::VariantReader& v) { return v.fields({field("target", target)}); }
void OpenTunnel::write(json::Writer& w) const { w.field("target", target); }

bool ListListening::read(json::VariantReader& v) { return v.fields({field("request", request)}); }
void ListListening::write(json::Writer& w) const { w.field("request", request); }

} // namespace core::shared::command
