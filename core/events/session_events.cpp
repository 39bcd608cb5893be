/*
 * Reads and writes the JSON bodies of the session events that are plain records. Each read gives
 * the reader one list tying keys to members and passes its verdict back as a bool; each write
 * emits the same keys in the same order. The order counts as well as the names, because an event
 * can also take an array form. A change to a key or its place therefore belongs in both methods of
 * a pair.
 */
#include "core/events/session_events.h"

#include "core/shared/shared_json.h"
#include "core/terminal/terminal_json.h"

namespace core::shared::event {

using json::field;

// The exit code is optional but not defaulted: the array form must still hold it (as null).
bool Stopped::read(json::VariantReader& v) {
  return v.fields({field("session_id", session_id), field("exit_code", exit_code)});
}
void Stopped::write(json::Writer& w) const {
  w.field("session_id", session_id);
  // A plain field, not field_if_some: without an exit code the key goes out as null, which read
  // needs since it does not mark the field as defaulted.
  w.field("exit_code", exit_code);
}

bool Catalog::read(json::VariantReader& v) { return v.fields({field("sessions", sessions)}); }
void Catalog::write(json::Writer& w) const { w.field("sessions", sessions); }

bool Created::read(json::VariantReader& v) { return v.fields({field("session", session)}); }
void Created::write(json::Writer& w) const { w.field("session", session); }

bool Clipboard::read(json::VariantReader& v) {
  return v.fields(
      {field("session_id", session_id), field("location", location), field("text", text)});
}
void Clipboard::write(json::Writer& w) const {
  w.field("session_id", session_id);
  w.field("location", location);
  w.field("text", text);
}

bool Detached::read(json::VariantReader& v) { return v.fields({field("session_id", session_id)}); }
void Detached::write(json::Writer& w) const { w.field("session_id", session_id); }

bool Closed::read(json::VariantReader& v) { return v.fields({field("session_id", session_id)}); }
void Closed::write(json::Writer& w) const { w.field("session_id", session_id); }

bool ProcessInfo::read(json::VariantReader& v) {
  return v.fields({field("session_id", session_id), field("info", info)});
}
void ProcessInfo::write(json::Writer& w) const {
  w.field("session_id", session_id);
  // Written even when none, as read requires the key.
  w.field("info", info);
}

bool FolderSet::read(json::VariantReader& v) {
  return v.fields({field("session_id", session_id), field("folder", folder)});
}
void FolderSet::write(json::Writer& w) const {
  w.field("session_id", session_id);
  w.field("folder", folder);
}

bool Moved::read(json::VariantReader& v) {
  // closed is defaulted to match a writer that may leave it out: a move that closes tab 7 writes
  // five keys, one that closes none writes four.
  return v.fields({field("request", request), field("session", session), field("tab", tab),
                   field("index", index), field("closed", closed).defaulted()});
}
void Moved::write(json::Writer& w) const {
  w.field("request", request);
  w.field("session", session);
  w.field("tab", tab);
  w.field("index", index);
  w.field_if_some("closed", closed);
}

bool Dump::read(json::VariantReader& v) {
  return v.fields({field("session_id", session_id), field("text", text)});
}
void Dump::write(json::Writer& w) const {
  w.field("session_id", session_id);
  w.field("text", text);
}

} // namespace core::shared::event
