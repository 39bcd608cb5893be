/*
 * Converts these commands to and from JSON fields, one read and one write for each, which must
 * agree on key names. A key that write may leave out is marked defaulted in read; the others are
 * written even when zero or empty.
 */
#include "core/commands/kamal_commands.h"

namespace core::shared::command {

using json::field;

bool OpenKamal::read(json::VariantReader& v) {
  return v.fields({
      field("kamal", kamal),
      field("root", root).defaulted(),
      field("terminal", terminal).defaulted(),
  });
}
void OpenKamal::write(json::Writer& w) const {
  w.field("kamal", kamal);
  // An empty root is left out, so the JSON makes no difference between an empty root and an absent
  // one. With kamal 3, root "" and terminal 7, only kamal and terminal are written.
  w.field_if_not_empty("root", root);
  w.field_if_some("terminal", terminal);
}

bool WatchKamal::read(json::VariantReader& v) {
  return v.fields({field("kamal", kamal), field("servers", servers).defaulted()});
}
void WatchKamal::write(json::Writer& w) const {
  w.field("kamal", kamal);
  w.field_if_not_empty("servers", servers);
}

bool OpenKamalLogs::read(json::VariantReader& v) {
  return v.fields({
      field("logs", logs),
      field("server", server),
      field("containers", containers),
      field("tail", tail),
  });
}
void OpenKamalLogs::write(json::Writer& w) const {
  w.field("logs", logs);
  w.field("server", server);
  w.field("containers", containers);
  w.field("tail", tail);
}

bool CloseKamalLogs::read(json::VariantReader& v) { return v.fields({field("logs", logs)}); }
void CloseKamalLogs::write(json::Writer& w) const { w.field("logs", logs); }

bool RunKamal::read(json::VariantReader& v) {
  return v.fields({field("run", run), field("root", root), field("action", action)});
}
void RunKamal::write(json::Writer& w) const {
  w.field("run", run);
  w.field("root", root);
  w.field("action", action);
}

} // namespace core::shared::command
