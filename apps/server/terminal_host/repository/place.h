#pragma once
// Finding the git repository that holds a folder and where it stands, from the repository's own
// small files (".git", "commondir", "HEAD") without the git library or program. Every failure
// reads as "no repository" or "no place"; nothing here reports an error. Blocking.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/shared/catalog.h"

namespace terminal_host::repository {

inline constexpr std::size_t kSmallFileLimit = 4096;

// The first 4096 bytes of a regular file when they are UTF-8 (a character cut at the limit makes
// them not). The file is opened without blocking and checked on its descriptor, so a FIFO or a
// device never hangs the caller.
std::optional<std::string> read_small(const std::filesystem::path &path);
// The first line, a carriage return before its line feed dropped, trimmed of white space; none
// when empty.
std::optional<std::string> first_line(std::string_view text);
// The text when it is 1 to 256 bytes without control characters.
std::optional<std::string> name(std::string_view text);

// The folder's ".git" is a real folder holding a regular "HEAD", or a regular link file.
bool holds_repository(const std::filesystem::path &folder);

// How far up the search for the repository above a folder looks.
struct Reach {
  // A folder the search stops at without looking in it: a person's home, whose repository of
  // settings says nothing about the projects below it.
  std::optional<std::filesystem::path> short_of;
};
// The first of `path` and its ancestors that holds a repository: the checkout it is in. The
// ancestors are the path's own (links are not followed; a trailing separator names the folder
// before it): the search ends at the root, or at a relative path's first component, for the
// daemon's own folder means nothing to whoever named the path. An empty path has none.
std::optional<std::filesystem::path> holding_folder(const std::filesystem::path &path,
                                                    const Reach &reach = {});
// The same search, with `holds` telling whether a folder holds what is looked for, where a
// reader's rule differs from `holds_repository` (the git library's own, or a lookup given in
// its place).
std::optional<std::filesystem::path>
holding_folder(const std::filesystem::path &path, const Reach &reach,
               const std::function<bool(const std::filesystem::path &)> &holds);

struct GitDir {
  std::filesystem::path folder;
  // The checkout folder's last component, for a linked worktree only.
  std::optional<std::string> worktree;
};
// The git folder of the first of `path` and its ancestors that holds a repository.
std::optional<GitDir> git_dir(const std::filesystem::path &path);
// The path with its links resolved; none when that fails.
std::optional<std::filesystem::path> real_path(const std::filesystem::path &path);
// That git folder with its links resolved.
std::optional<std::filesystem::path> head_folder(const std::filesystem::path &path);
// The worktree and branch (or the detached commit's first 7 digits) of the folder.
std::optional<core::shared::GitPlace> place(const std::filesystem::path &folder);

} // namespace terminal_host::repository
