#pragma once
// The events of Files blocks (a folder tree that a window browses, reads and saves into, under
// the window's `files` number), of folder searches and of path searches. `request` is the number
// of the FindFolders, FindPaths or BeginFileWrite command answered.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files/records.h"
#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/shared/catalog.h"
#include "core/shared/paths.h"

namespace core::shared::event {

// Rows of a folder search since the previous event; the last one is `done`.
struct Folders {
  static constexpr std::string_view kName = "Folders";
  std::uint32_t request = 0;
  std::vector<FolderRow> folders;
  bool done = false;
  // The search stopped at its limit with places left to search.
  bool more = false;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const Folders&) const = default;
};

// Answers OpenPaths: the root of the path list, and the host user's home folder.
struct PathsOpened {
  static constexpr std::string_view kName = "PathsOpened";
  std::optional<std::string> root;
  std::optional<std::string> home;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const PathsOpened&) const = default;
};

// Rows of a path search: with `ranked`, the whole ranked answer so far against the connection's
// path list; without, the rows a walking search found since the previous event.
struct Paths {
  static constexpr std::string_view kName = "Paths";
  std::uint32_t request = 0;
  std::vector<PathRow> rows;
  bool done = false;
  bool more = false;
  bool ranked = false;
  // The path list stopped before covering the tree.
  bool cut = false;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const Paths&) const = default;
};

// One chunk of at most 5000 paths below the root of PathsOpened; `done` on the last, shorter one.
struct PathList {
  static constexpr std::string_view kName = "PathList";
  std::vector<PathRow> rows;
  bool done = false;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const PathList&) const = default;
};

// Answers OpenFiles: the block's root, or (empty root) why it could not be opened.
struct FilesOpened {
  static constexpr std::string_view kName = "FilesOpened";
  std::uint32_t files = 0;
  std::string root;
  std::optional<std::string> error;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const FilesOpened&) const = default;
};

// The listing of one folder of a block, relative to its root (empty: the root itself).
struct FolderListed {
  static constexpr std::string_view kName = "FolderListed";
  std::uint32_t files = 0;
  std::string path;
  std::vector<files::FileEntry> entries;
  // The folder holds more entries than the host's limit.
  bool partial = false;
  bool gone = false;
  std::optional<std::string> error;
  // The git place of the block's root; only in a listing of the root.
  std::optional<GitPlace> place;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const FolderListed&) const = default;
};

// One file of a block; the event and the record it carries share the name.
struct FileText {
  static constexpr std::string_view kName = "FileText";
  std::uint32_t files = 0;
  std::string path;
  files::FileText text;
  bool gone = false;
  std::optional<std::string> error;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const FileText&) const = default;
};

// A file's texts in HEAD and the index; `base` is none when the host has none.
struct FileBase {
  static constexpr std::string_view kName = "FileBase";
  std::uint32_t files = 0;
  std::string path;
  std::optional<files::FileBase> base;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const FileBase&) const = default;
};

// One step of a save: an accepted begin or chunk (bytes held so far), a commit (`revision`, and
// `uncertain` when the folder could not be flushed), or a refusal (`error`, `conflict`).
struct FileWrite {
  static constexpr std::string_view kName = "FileWrite";
  std::uint32_t request = 0;
  std::uint64_t received = 0;
  std::optional<std::string> revision;
  std::optional<std::string> error;
  bool conflict = false;
  bool uncertain = false;

  bool read(json::VariantReader& v);
  void write(json::Writer& w) const;
  bool operator==(const FileWrite&) const = default;
};

} // namespace core::shared::event
