#include "core/commands/folder_commands.h"

#include "core/shared/shared_json.h"

namespace core::shared::command {

using json::field;

namespace {
// FindFolders and FindPaths share their fields.
template <class Find> bool read_find(json::VariantReader &v, Find &c) {
  return v.fields({
      field("request", c.request),
      field("query", c.query),
      field("skip", c.skip).defaulted(),
      field("limit", c.limit),
  });
}
template <class Find> void write_find(json::Writer &w, const Find &c) {
  w.field("request", c.request);
  w.field("query", c.query);
  if (c.skip != 0) w.field("skip", c.skip);
  w.field("limit", c.limit);
}
} // namespace

bool SetFolder::read(json::VariantReader &v) {
  return v.fields({field("session_id", session_id), field("folder", folder)});
}
void SetFolder::write(json::Writer &w) const {
  w.field("session_id", session_id);
  w.field("folder", folder);
}

bool FindFolders::read(json::VariantReader &v) { return read_find(v, *this); }
void FindFolders::write(json::Writer &w) const { write_find(w, *this); }

bool OpenPaths::read(json::VariantReader &v) {
  return v.fields({
      field("terminal", terminal).defaulted(),
      field("folder", folder).defaulted(),
      field("files", files).defaulted(),
  });
}
void OpenPaths::write(json::Writer &w) const {
  w.field_if_some("terminal", terminal);
  w.field_if_not_empty("folder", folder);
  w.field_if_true("files", files);
}

bool FindPaths::read(json::VariantReader &v) { return read_find(v, *this); }
void FindPaths::write(json::Writer &w) const { write_find(w, *this); }

bool SetDefaultFolder::read(json::VariantReader &v) { return v.fields({field("folder", folder)}); }
void SetDefaultFolder::write(json::Writer &w) const { w.field("folder", folder); }

bool OpenTunnel::read(json::VariantReader &v) { return v.fields({field("target", target)}); }
void OpenTunnel::write(json::Writer &w) const { w.field("target", target); }

bool ListListening::read(json::VariantReader &v) { return v.fields({field("request", request)}); }
void ListListening::write(json::Writer &w) const { w.field("request", request); }

} // namespace core::shared::command
