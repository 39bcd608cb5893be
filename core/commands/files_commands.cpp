/*
 * Converts the commands of Files blocks to and from JSON fields. Values that equal their default
 * are mostly dropped by write, and the matching read marks those fields as defaulted, so a dropped
 * field comes back as the same value. A save runs through three commands in order: BeginFileWrite
 * names the block, path and total length, FileWriteChunk carries the pieces, and CommitFileWrite
 * ends it.
 */
#include "core/commands/files_commands.h"

namespace core::shared::command {

using json::field;

bool OpenFiles::read(json::VariantReader& v) {
  return v.fields({
      field("files", files),
      field("folder", folder).defaulted(),
      field("terminal", terminal).defaulted(),
  });
}
// With files 3, no folder and terminal 7, just files and terminal are written. An empty folder and
// an absent one are therefore the same message.
void OpenFiles::write(json::Writer& w) const {
  w.field("files", files);
  w.field_if_not_empty("folder", folder);
  w.field_if_some("terminal", terminal);
}

bool ListFolder::read(json::VariantReader& v) {
  return v.fields({field("files", files), field("path", path).defaulted()});
}
void ListFolder::write(json::Writer& w) const {
  w.field("files", files);
  w.field_if_not_empty("path", path);
}

bool ForgetFolder::read(json::VariantReader& v) {
  return v.fields({field("files", files), field("path", path).defaulted()});
}
void ForgetFolder::write(json::Writer& w) const {
  w.field("files", files);
  w.field_if_not_empty("path", path);
}

bool ReadFile::read(json::VariantReader& v) {
  return v.fields({
      field("files", files),
      field("path", path),
      field("beside", beside).defaulted(),
      field("assets", assets).defaulted(),
      field("base", base).defaulted(),
  });
}
void ReadFile::write(json::Writer& w) const {
  w.field("files", files);
  w.field("path", path);
  w.field_if_not_empty("beside", beside);
  w.field_if_not_empty("assets", assets);
  w.field_if_true("base", base);
}

bool CloseFiles::read(json::VariantReader& v) { return v.fields({field("files", files)}); }
void CloseFiles::write(json::Writer& w) const { w.field("files", files); }

bool BeginFileWrite::read(json::VariantReader& v) {
  return v.fields({
      field("files", files),
      field("request", request),
      field("path", path),
      field("expected", expected),
      field("length", length),
  });
}
void BeginFileWrite::write(json::Writer& w) const {
  w.field("files", files);
  w.field("request", request);
  w.field("path", path);
  w.field("expected", expected);
  w.field("length", length);
}

// After BeginFileWrite the block number and path are not sent again; request alone ties a piece to
// its save. A 10-byte text cut into 6 and 4 bytes goes out with offsets 0 and 6. A missing offset
// reads as 0, though write always includes it.
bool FileWriteChunk::read(json::VariantReader& v) {
  return v.fields(
      {field("request", request), field("offset", offset).defaulted(), field("text", text)});
}
void FileWriteChunk::write(json::Writer& w) const {
  w.field("request", request);
  w.field("offset", offset);
  w.field("text", text);
}

bool CommitFileWrite::read(json::VariantReader& v) { return v.fields({field("request", request)}); }
void CommitFileWrite::write(json::Writer& w) const { w.field("request", request); }

} // namespace core::shared::command
