#pragma once
// The record git keeps for each linked worktree of a repository, "<common>/worktrees/<name>": the
// files "gitdir" (where the worktree's ".git" file is), "commondir" and "HEAD", and "locked" while
// the worktree is locked. The library reads them with plain opens that follow links and wait on a
// FIFO, so a listing checks them first and reads the lock itself, bounded. Blocking.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/result.h"

struct git_repository;

namespace terminal_host::repository {

// Far more than git writes in any of them (a path, or a lock reason a person typed).
inline constexpr std::size_t kWorktreeRecordLimit = 64 * 1024;

// The record folder of the linked worktree `name` of `repo` (the repository or any of its
// worktrees).
std::filesystem::path worktree_record(git_repository *repo, std::string_view name);

// Whether "gitdir", "commondir" and "HEAD" are regular files (not links) of at most the limit,
// and "locked" is one too or absent: only then may the library open the record.
bool plain_worktree_record(const std::filesystem::path &record);

// The text of "locked" (possibly empty) when the worktree is locked; none when it is not. A lock
// file that cannot be read still locks the worktree, with no reason given.
std::optional<std::string> worktree_lock(const std::filesystem::path &record);

// The files of a repository that the git library opens with plain blocking opens when it opens
// the repository and reads its HEAD, configuration, index and references. A FIFO there would hold
// the opening thread for ever, a device could be read without end: before the library opens a
// repository, each of these files that exists must be a regular file (not a link, FIFO, socket
// or device), found the way the library finds the repository.
//
//   TRY(repository::check_repository_files(folder));  // then git_repository_open_ext(...)
//
// What is looked at: from the start folder upwards, the first folder that is a repository's own
// folder or holds ".git" (a folder, or a regular file naming one); in that folder "HEAD", "index",
// "commondir", "gitdir", "config.worktree", the other heads and "logs/HEAD"; in the common folder
// (the same, or the one "commondir" names) "config", "packed-refs", "shallow", "info/grafts",
// "objects/info/alternates", the branch HEAD names and every entry below "refs" (at most
// `kMostRefEntries` of them). Nothing found is no error: the library then says why it cannot
// open.
inline constexpr std::size_t kMostRefEntries = 65536;

// Error: "The repository's file {path} is not a regular file, so this host does not read it."
// (or a folder where one is expected, or the same for ".git" itself).
core::Status check_repository_files(const std::filesystem::path &start);

// The same for one repository folder already known (a linked worktree's record folder).
core::Status check_repository_folder(const std::filesystem::path &git_folder);

} // namespace terminal_host::repository
