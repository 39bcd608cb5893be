#pragma once
// What a Files block shows: the entries of a folder, what it shows of a file and whether it can
// be saved, and the base texts of a file in HEAD and the index.

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/reader.h"
#include "core/json/writer.h"

namespace core::files {

// One entry of a folder listing; `name` required, the marks written only when true.
struct FileEntry {
  std::string name;
  bool folder = false;
  bool link = false;
  // Matched by the folder's gitignore rules.
  bool ignored = false;

  bool operator==(const FileEntry&) const = default;
};

// Whether and how a shown file can be saved; `identity` and `revision` required.
struct FileEdit {
  // Names the file on disk (its device and inode).
  std::string identity;
  // The revision a save must expect.
  std::string revision;
  // Why the file cannot be saved.
  std::optional<std::string> refused;

  bool operator==(const FileEdit&) const = default;
};

// What a Files block shows of a file; every field may be missing.
struct FileText {
  std::optional<std::string> text;
  // An image preview.
  std::optional<std::string> image;
  // Always written.
  std::uint64_t size = 0;
  bool binary = false;
  bool too_large = false;
  // The text was not valid UTF-8 and was decoded lossily.
  bool lossy = false;
  std::optional<FileEdit> edit;

  bool operator==(const FileText&) const = default;
};

// A file's texts in HEAD and in the index; every field may be missing.
struct FileBase {
  std::optional<std::string> head;
  std::optional<std::string> index;
  bool index_is_head = false;

  bool operator==(const FileBase&) const = default;
};

bool read_json(json::Reader& r, FileEntry& out);
void write_json(json::Writer& w, const FileEntry& v);
bool read_json(json::Reader& r, FileEdit& out);
void write_json(json::Writer& w, const FileEdit& v);
bool read_json(json::Reader& r, FileText& out);
void write_json(json::Writer& w, const FileText& v);
bool read_json(json::Reader& r, FileBase& out);
void write_json(json::Writer& w, const FileBase& v);

} // namespace core::files
