/*
 * Reads and writes a session group and a terminal size as JSON objects, and reads an optional run
 * id. Each object's reader and writer use the same keys, so a key changed on one side must change
 * on the other.
 */
#include "core/workspace/record_fields.h"

namespace core::workspace::fields {

bool read_group(json::Reader& r, shared::SessionGroup& v) {
  return r.read_struct("SessionGroup", {json::field("id", v.id), json::field("name", v.name)});
}

void write_group(json::Writer& w, const shared::SessionGroup& v) {
  w.begin_object();
  w.field("id", v.id);
  w.field("name", v.name);
  w.end_object();
}

bool read_size(json::Reader& r, terminal::TerminalSize& v) {
  return r.read_struct("TerminalSize", {
                                           json::field("cols", v.cols),
                                           json::field("rows", v.rows),
                                           json::field("cell_width", v.cell_width),
                                           json::field("cell_height", v.cell_height),
                                       });
}

void write_size(json::Writer& w, const terminal::TerminalSize& v) {
  w.begin_object();
  w.field("cols", v.cols);
  w.field("rows", v.rows);
  w.field("cell_width", v.cell_width);
  w.field("cell_height", v.cell_height);
  w.end_object();
}

bool read_optional_run_id(json::Reader& r, std::optional<shared::RunId>& v) {
  // Peeking tells null from a string before anything is consumed, so either branch still has its
  // whole value to read.
  if (r.peek() == json::Reader::Next::Null) {
    v.reset();
    return r.read_null();
  }
  std::string text;
  if (!r.read_string(text)) return false;
  // Text that does not parse as a run id fails the read with the parser's message, and v keeps its
  // earlier value.
  auto id = shared::RunId::parse(text);
  if (!id.ok()) return r.fail(id.error().message());
  v = std::move(*id);
  return true;
}

} // namespace core::workspace::fields
