/*
 * Converts the Kamal block's events to and from JSON object fields. As with the other events, a
 * read and its write list the fields in the same order, which the array form depends on, and a
 * field the write may drop is defaulted in the read.
 */
#include "core/events/kamal_events.h"

#include "core/shared/shared_json.h"

namespace core::shared::event {

using json::field;

bool KamalOpened::read(json::VariantReader& v) {
  return v.fields({field("kamal", kamal), field("root", root).defaulted(),
                   field("place", place).defaulted(), field("files", files).defaulted(),
                   field("error", error).defaulted(),
                   field("diagnostics", diagnostics).defaulted()});
}
void KamalOpened::write(json::Writer& w) const {
  w.field("kamal", kamal);
  w.field_if_not_empty("root", root);
  w.field_if_some("place", place);
  w.field_if_not_empty("files", files);
  w.field_if_some("error", error);
  w.field_if_not_empty("diagnostics", diagnostics);
}

bool KamalProbe::read(json::VariantReader& v) {
  return v.fields({field("kamal", kamal), field("server", server), field("at", at),
                   field("output", output).defaulted(), field("error", error).defaulted(),
                   field("keys", keys).defaulted()});
}
// The server number and the time are written even at 0, since the read requires both.
void KamalProbe::write(json::Writer& w) const {
  w.field("kamal", kamal);
  w.field("server", server);
  w.field("at", at);
  w.field_if_not_empty("output", output);
  w.field_if_some("error", error);
  w.field_if_some("keys", keys);
}

bool KamalLogLines::read(json::VariantReader& v) {
  return v.fields({field("logs", logs), field("text", text).defaulted(),
                   field("ended", ended).defaulted(), field("error", error).defaulted()});
}
// A stream can end without further text: logs 2 then goes out with just ended true, and text reads
// back empty.
void KamalLogLines::write(json::Writer& w) const {
  w.field("logs", logs);
  w.field_if_not_empty("text", text);
  w.field_if_true("ended", ended);
  w.field_if_some("error", error);
}

// Both fields are required, so dropping an empty text in the write would make that event
// unreadable.
bool KamalRunOutput::read(json::VariantReader& v) {
  return v.fields({field("run", run), field("text", text)});
}
void KamalRunOutput::write(json::Writer& w) const {
  w.field("run", run);
  w.field("text", text);
}

bool KamalRunEnded::read(json::VariantReader& v) {
  return v.fields(
      {field("run", run), field("code", code).defaulted(), field("error", error).defaulted()});
}
// The test is for presence, not for zero: exit code 0 is written as code 0, while a run ended by a
// signal goes out with run alone.
void KamalRunEnded::write(json::Writer& w) const {
  w.field("run", run);
  w.field_if_some("code", code);
  w.field_if_some("error", error);
}

} // namespace core::shared::event
