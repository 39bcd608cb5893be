#pragma once
// The files of a workflow source snapshot: listed entries, whole texts, and each file's text in
// the HEAD commit. Objects or arrays of the fields in order.

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/reader.h"
#include "core/json/writer.h"

namespace core::workflow_sources {

// A listed file; every field required.
struct SourceEntry {
  std::string path;
  // The content hash of the file.
  std::string hash;
  std::uint32_t bytes = 0;

  bool operator==(const SourceEntry&) const = default;
};

// A file's whole text; every field required.
struct SourceFile {
  std::string path;
  std::string text;
  std::string hash;

  bool operator==(const SourceFile&) const = default;
};

// A file's text in the HEAD commit; `path` required, `head` absent when the commit lacks it.
struct SourceBase {
  std::string path;
  std::optional<std::string> head;

  bool operator==(const SourceBase&) const = default;
};

bool read_json(json::Reader& r, SourceEntry& out);
void write_json(json::Writer& w, const SourceEntry& v);
bool read_json(json::Reader& r, SourceFile& out);
void write_json(json::Writer& w, const SourceFile& v);
bool read_json(json::Reader& r, SourceBase& out);
void write_json(json::Writer& w, const SourceBase& v);

} // namespace core::workflow_sources
