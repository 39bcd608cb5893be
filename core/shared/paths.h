#pragma once
// Rows of the answers to folder searches and path listings.

#include <string>

namespace core::shared {

struct PathRow {
  std::string path;
  bool file = false;
  // A folder that holds a git repository; never set for a file.
  bool project = false;

  bool operator==(const PathRow&) const = default;
};

struct FolderRow {
  std::string path;
  bool project = false;

  bool operator==(const FolderRow&) const = default;
};

} // namespace core::shared
