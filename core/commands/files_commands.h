#pragma once
// The commands of Files blocks: open a block on a folder, list and forget folders inside it, read
// and watch files, close it, and save one file's new text through a chunked upload. `files` is
// the client's number for the block, `request` for one save.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands/command_route.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace core::shared::command {

// On folder `folder`, or on terminal `terminal`'s folder.
struct OpenFiles {
  static constexpr std::string_view kName = "OpenFiles";
  static constexpr bool kSearch = true;
  static constexpr Route kRoute = Route::files;
  std::uint32_t files = 0;
  std::string folder;
  std::optional<std::uint64_t> terminal;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const OpenFiles&) const = default;
};

// `path` is relative to the block's folder; empty is that folder itself.
struct ListFolder {
  static constexpr std::string_view kName = "ListFolder";
  static constexpr bool kSearch = true;
  static constexpr Route kRoute = Route::files;
  std::uint32_t files = 0;
  std::string path;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const ListFolder&) const = default;
};

struct ForgetFolder {
  static constexpr std::string_view kName = "ForgetFolder";
  static constexpr bool kSearch = true;
  static constexpr Route kRoute = Route::files;
  std::uint32_t files = 0;
  std::string path;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const ForgetFolder&) const = default;
};

// Reads and watches `path` with `beside` and `assets`, replacing the block's set of files.
struct ReadFile {
  static constexpr std::string_view kName = "ReadFile";
  static constexpr bool kSearch = true;
  static constexpr Route kRoute = Route::files;
  std::uint32_t files = 0;
  std::string path;
  std::vector<std::string> beside;
  std::vector<std::string> assets;
  // Also the base texts from which change marks are drawn.
  bool base = false;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const ReadFile&) const = default;
};

struct CloseFiles {
  static constexpr std::string_view kName = "CloseFiles";
  static constexpr bool kSearch = true;
  static constexpr Route kRoute = Route::files;
  std::uint32_t files = 0;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const CloseFiles&) const = default;
};

struct BeginFileWrite {
  static constexpr std::string_view kName = "BeginFileWrite";
  static constexpr bool kSearch = true;
  static constexpr Route kRoute = Route::files;
  std::uint32_t files = 0;
  std::uint32_t request = 0;
  std::string path;
  // The revision the edit started from; a file that moved on since is a conflict.
  std::string expected;
  // Bytes of the whole new text.
  std::uint64_t length = 0;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const BeginFileWrite&) const = default;
};

// One piece of the save in flight, starting `offset` bytes into the new text.
struct FileWriteChunk {
  static constexpr std::string_view kName = "FileWriteChunk";
  static constexpr bool kSearch = true;
  static constexpr Route kRoute = Route::files;
  std::uint32_t request = 0;
  std::uint64_t offset = 0;
  std::string text;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const FileWriteChunk&) const = default;
};

struct CommitFileWrite {
  static constexpr std::string_view kName = "CommitFileWrite";
  static constexpr bool kSearch = true;
  static constexpr Route kRoute = Route::files;
  std::uint32_t request = 0;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const CommitFileWrite&) const = default;
};

} // namespace core::shared::command
