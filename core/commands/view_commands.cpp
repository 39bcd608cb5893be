/*
 * Converts the window's view commands to and from JSON fields. No key here is defaulted and every
 * write is unconditional, so a field added to one half must be added to the other.
 */
#include "core/commands/view_commands.h"

#include "core/terminal/terminal_json.h"

namespace core::shared::command {

using json::field;

bool Select::read(json::VariantReader& v) {
  return v.fields({field("session_id", session_id), field("event", event)});
}
void Select::write(json::Writer& w) const {
  w.field("session_id", session_id);
  w.field("event", event);
}

bool ResizeView::read(json::VariantReader& v) {
  return v.fields({field("session_id", session_id), field("size", size)});
}
void ResizeView::write(json::Writer& w) const {
  w.field("session_id", session_id);
  w.field("size", size);
}

bool SaveView::read(json::VariantReader& v) {
  return v.fields({field("key", key), field("view", view)});
}
void SaveView::write(json::Writer& w) const {
  w.field("key", key);
  w.field("view", view);
}

bool SaveLayout::read(json::VariantReader& v) {
  return v.fields({field("revision", revision), field("layout", layout)});
}
void SaveLayout::write(json::Writer& w) const {
  // Written even when 0, because the layout is stored only while the workspace is at this revision
  // and the comparison needs the number.
  w.field("revision", revision);
  w.field("layout", layout);
}

} // namespace core::shared::command
