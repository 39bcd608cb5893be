/*
 * Maps the Files block's records to and from JSON, one reader and one writer for each. Marks that
 * are false and optionals without a value are left out on writing, and the readers default those
 * same fields, so the short form reads back whole. A field's name stands in both functions and
 * must be changed in both.
 */
#include "core/files/records.h"

namespace core::files {

using json::field;

bool read_json(json::Reader& r, FileEntry& v) {
  // Only the name must be present; an entry holding nothing but a name is a plain one with all
  // three marks false.
  return r.read_struct("FileEntry", {field("name", v.name), field("folder", v.folder).defaulted(),
                                     field("link", v.link).defaulted(),
                                     field("ignored", v.ignored).defaulted()});
}

void write_json(json::Writer& w, const FileEntry& v) {
  w.begin_object();
  w.field("name", v.name);
  w.field_if_true("folder", v.folder);
  w.field_if_true("link", v.link);
  w.field_if_true("ignored", v.ignored);
  w.end_object();
}

bool read_json(json::Reader& r, FileEdit& v) {
  // A missing `refused` is no error: it means that no reason against saving was given.
  return r.read_struct("FileEdit", {field("identity", v.identity), field("revision", v.revision),
                                    field("refused", v.refused).defaulted()});
}

void write_json(json::Writer& w, const FileEdit& v) {
  w.begin_object();
  w.field("identity", v.identity);
  w.field("revision", v.revision);
  w.field_if_some("refused", v.refused);
  w.end_object();
}

bool read_json(json::Reader& r, FileText& v) {
  // No field is required, so an empty object is accepted and gives a size of 0 with no text, image
  // or edit.
  return r.read_struct("FileText", {
                                       field("text", v.text).defaulted(),
                                       field("image", v.image).defaulted(),
                                       field("size", v.size).defaulted(),
                                       field("binary", v.binary).defaulted(),
                                       field("too_large", v.too_large).defaulted(),
                                       field("lossy", v.lossy).defaulted(),
                                       field("edit", v.edit).defaulted(),
                                   });
}

void write_json(json::Writer& w, const FileText& v) {
  w.begin_object();
  w.field_if_some("text", v.text);
  w.field_if_some("image", v.image);
  // Written even when 0, unlike the marks below, so a client finds the size in every record.
  w.field("size", v.size);
  w.field_if_true("binary", v.binary);
  w.field_if_true("too_large", v.too_large);
  w.field_if_true("lossy", v.lossy);
  // The nested record keeps its own rule: `edit` may be absent, but once present it needs its
  // identity and revision.
  w.field_if_some("edit", v.edit);
  w.end_object();
}

bool read_json(json::Reader& r, FileBase& v) {
  // Each text may be missing without the other, so a file known only to the index still reads.
  return r.read_struct("FileBase", {field("head", v.head).defaulted(),
                                    field("index", v.index).defaulted(),
                                    field("index_is_head", v.index_is_head).defaulted()});
}

void write_json(json::Writer& w, const FileBase& v) {
  w.begin_object();
  w.field_if_some("head", v.head);
  w.field_if_some("index", v.index);
  // A separate mark, written beside whichever texts are there; nothing here compares `head` with
  // `index` or derives one from the other.
  w.field_if_true("index_is_head", v.index_is_head);
  w.end_object();
}

} // namespace core::files
