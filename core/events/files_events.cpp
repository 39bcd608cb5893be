/*
 * Moves the events about folders, paths and file contents between their structs and JSON fields.
 * Flags, errors and other optional parts are mostly left out when unset, and their reads mark them
 * defaulted so that the shorter form reads back the same. Some defaulted fields are still written
 * every time, so a read's list alone does not tell what is sent. Changing a field from optional to
 * required, or back, has to be done in both methods.
 */
#include "core/events/files_events.h"

#include "core/shared/shared_json.h"

namespace core::shared::event {

using json::field;

bool Folders::read(json::VariantReader& v) {
  // All four are required, so done and more must be sent even when false.
  return v.fields({field("request", request), field("folders", folders), field("done", done),
                   field("more", more)});
}
void Folders::write(json::Writer& w) const {
  w.field("request", request);
  w.field("folders", folders);
  w.field("done", done);
  w.field("more", more);
}

bool PathsOpened::read(json::VariantReader& v) {
  // With both fields defaulted, an event carrying neither root nor home still reads.
  return v.fields({field("root", root).defaulted(), field("home", home).defaulted()});
}
void PathsOpened::write(json::Writer& w) const {
  w.field_if_some("root", root);
  w.field_if_some("home", home);
}

bool Paths::read(json::VariantReader& v) {
  // The flags ranked and cut are sent just when true; missing ones leave the members at their
  // initial values.
  return v.fields({field("request", request), field("rows", rows), field("done", done),
                   field("more", more), field("ranked", ranked).defaulted(),
                   field("cut", cut).defaulted()});
}
void Paths::write(json::Writer& w) const {
  w.field("request", request);
  w.field("rows", rows);
  w.field("done", done);
  w.field("more", more);
  w.field_if_true("ranked", ranked);
  w.field_if_true("cut", cut);
}

bool PathList::read(json::VariantReader& v) {
  // Unlike Folders and Paths, this event carries no request field to match it to a question.
  return v.fields({field("rows", rows), field("done", done)});
}
void PathList::write(json::Writer& w) const {
  w.field("rows", rows);
  w.field("done", done);
}

bool FilesOpened::read(json::VariantReader& v) {
  return v.fields({field("files", files), field("root", root).defaulted(),
                   field("error", error).defaulted()});
}
void FilesOpened::write(json::Writer& w) const {
  w.field("files", files);
  // Written whatever its value, although the read accepts its absence; error below is left out
  // when there is none.
  w.field("root", root);
  w.field_if_some("error", error);
}

bool FolderListed::read(json::VariantReader& v) {
  // Only files is required. A listing with no path, entries, flags, error or place is written as
  // files alone and reads back through the defaults.
  return v.fields({
      field("files", files),
      field("path", path).defaulted(),
      field("entries", entries).defaulted(),
      field("partial", partial).defaulted(),
      field("gone", gone).defaulted(),
      field("error", error).defaulted(),
      field("place", place).defaulted(),
  });
}
void FolderListed::write(json::Writer& w) const {
  w.field("files", files);
  w.field_if_not_empty("path", path);
  // An empty entries list is omitted, so a receiver cannot tell an empty list from a missing
  // field.
  w.field_if_not_empty("entries", entries);
  w.field_if_true("partial", partial);
  w.field_if_true("gone", gone);
  w.field_if_some("error", error);
  w.field_if_some("place", place);
}

bool FileText::read(json::VariantReader& v) {
  return v.fields({field("files", files), field("path", path), field("text", text).defaulted(),
                   field("gone", gone).defaulted(), field("error", error).defaulted()});
}
void FileText::write(json::Writer& w) const {
  w.field("files", files);
  w.field("path", path);
  // The text is written even beside gone or error, while the read also takes an event without it.
  w.field("text", text);
  w.field_if_true("gone", gone);
  w.field_if_some("error", error);
}

bool FileBase::read(json::VariantReader& v) {
  // A missing base leaves the member as it was initialised, which matches a write that had none to
  // send.
  return v.fields({field("files", files), field("path", path), field("base", base).defaulted()});
}
void FileBase::write(json::Writer& w) const {
  w.field("files", files);
  w.field("path", path);
  w.field_if_some("base", base);
}

bool FileWrite::read(json::VariantReader& v) {
  // Only request must be present, so an answer can carry just the outcome that applies, such as a
  // revision or an error with conflict.
  return v.fields({
      field("request", request),
      field("received", received).defaulted(),
      field("revision", revision).defaulted(),
      field("error", error).defaulted(),
      field("conflict", conflict).defaulted(),
      field("uncertain", uncertain).defaulted(),
  });
}
void FileWrite::write(json::Writer& w) const {
  w.field("request", request);
  // Sent every time, unlike the outcome fields below, which appear when set.
  w.field("received", received);
  w.field_if_some("revision", revision);
  w.field_if_some("error", error);
  w.field_if_true("conflict", conflict);
  w.field_if_true("uncertain", uncertain);
}

} // namespace core::shared::event
