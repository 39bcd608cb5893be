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

} // namespace terminal_host::repository
