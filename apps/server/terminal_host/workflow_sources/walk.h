#pragma once
// The walk of a workflow source folder: depth first in the file system's order, no link
// followed, dot names and private segments left out, and what ".gitignore" and ".ignore" files
// (of the folder, its subfolders and the folders above it up to its repository's root), the
// repository's "info/exclude" and the user's global excludes ignore, also outside a repository.
// Uses the host's one gitignore matcher. Blocking.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace terminal_host::workflow_sources {

struct WalkEntry {
  enum class Kind { folder, file, other, error };
  Kind kind = Kind::other;
  std::string path;  // relative to the root, "/" between names; empty for the root
  std::size_t depth = 0;
  std::string error; // for `error`: what could not be read
};

// Calls `visit` for every entry kept (the root first); `visit` answers whether to go on. A folder
// is entered when `visit` returns true for it and its depth is below `max_depth`.
void walk_sources(const std::filesystem::path &root, std::size_t max_depth,
                  const std::function<bool(const WalkEntry &)> &visit);

} // namespace terminal_host::workflow_sources
