#pragma once
// The ".gitignore" rules in force for one folder: a chain of matchers from the repository's root
// down, shared between the folders below each node. Only files named ".gitignore" inside a
// repository count; a nested repository starts a chain of its own; the nearest ".gitignore" with
// an opinion wins; and, as git counts it, whatever lies below an ignored folder is ignored too.
// Blocking file work; nothing here fails outward.

#include <filesystem>
#include <memory>
#include <optional>

#include "apps/server/terminal_host/folders/gitignore.h"

namespace terminal_host::folders {

struct Rules;
using RulesRef = std::shared_ptr<const Rules>;

struct Rules {
  // The folder this node was made for; the chain's outermost node is the repository's root.
  std::filesystem::path folder;
  std::shared_ptr<const Gitignore> matcher;
  RulesRef parent;

  // Whether the chain ignores `path` (absolute, below the chain's folders).
  bool ignores(const std::filesystem::path &path, bool is_folder) const;
};

// The folder's ".gitignore": a regular file opened without blocking, read up to 4 MiB. None when
// it holds no pattern or cannot be read.
std::shared_ptr<const Gitignore> gitignore(const std::filesystem::path &folder);
// Any file of ignore patterns (".ignore", "info/exclude", the global excludes) rooted at
// `folder`, read the same way.
std::shared_ptr<const Gitignore> ignore_file(const std::filesystem::path &file,
                                             const std::filesystem::path &folder);
// Whether the folder's ".gitignore" is a regular file (links followed).
bool has_gitignore(const std::filesystem::path &folder);

// The path itself or its nearest ancestor that holds a repository, never at or above `stop`.
std::optional<std::filesystem::path>
repository_of(const std::filesystem::path &path,
              const std::optional<std::filesystem::path> &stop = std::nullopt);
// The chain in force for the entries of the path's parent (and so for the path itself).
RulesRef rules_above(const std::filesystem::path &path,
                     const std::optional<std::filesystem::path> &stop = std::nullopt);
// The chain for the folder's own entries, from the chain of the folder above.
RulesRef rules_at(const std::filesystem::path &folder, RulesRef above, bool repository,
                  bool gitignore_file);

} // namespace terminal_host::folders
