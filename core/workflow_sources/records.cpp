/*
 * Maps the snapshot records to and from JSON with one reader and writer pair per type. A pair must
 * agree on its field names, and the order of a field list matters because records may also be
 * arrays.
 */
#include "core/workflow_sources/records.h"

namespace core::workflow_sources {

using json::field;

bool read_json(json::Reader& r, SourceEntry& v) {
  return r.read_struct("SourceEntry",
                       {field("path", v.path), field("hash", v.hash), field("bytes", v.bytes)});
}

void write_json(json::Writer& w, const SourceEntry& v) {
  w.begin_object();
  w.field("path", v.path);
  w.field("hash", v.hash);
  w.field("bytes", v.bytes);
  w.end_object();
}

bool read_json(json::Reader& r, SourceFile& v) {
  return r.read_struct("SourceFile",
                       {field("path", v.path), field("text", v.text), field("hash", v.hash)});
}

void write_json(json::Writer& w, const SourceFile& v) {
  w.begin_object();
  w.field("path", v.path);
  w.field("text", v.text);
  w.field("hash", v.hash);
  w.end_object();
}

bool read_json(json::Reader& r, SourceBase& v) {
  // `head` may be missing from the input: no value means the commit lacks the file, which is
  // different from an empty text.
  return r.read_struct("SourceBase", {field("path", v.path), field("head", v.head).defaulted()});
}

void write_json(json::Writer& w, const SourceBase& v) {
  w.begin_object();
  w.field("path", v.path);
  w.field_if_some("head", v.head);
  w.end_object();
}

} // namespace core::workflow_sources
