#pragma once
// What deleting a linked worktree or a local branch would lose, and the checks each deletion
// makes again just before git runs: the worktree named by its full path, its branch, the
// terminals inside it, a branch's standing against the default branch and the remotes, and
// whether a branch still ends where the window saw it. Blocking; nothing here writes.

#include <git2.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/server/terminal_host/repository/library.h"
#include "core/error/result.h"
#include "core/worktrees/branch_tip.h"
#include "core/worktrees/records.h"

namespace terminal_host::worktrees::removal {

using TerminalFolders = std::vector<std::pair<std::uint64_t, std::filesystem::path>>;

// The git folder every worktree of the repository shares.
std::filesystem::path common_folder(git_repository *repo);

// The repository of a linked worktree, opened through git's record of it: also when its folder
// is gone (HEAD and the refs are still there).
core::Result<repository::Repository> open_linked(git_repository *repo, git_worktree *worktree);

struct LinkedWorktree {
  std::filesystem::path folder; // as git records it
  std::optional<std::string> locked;
  repository::Repository repo;         // opened through git's record, also when the folder is gone
};
// The linked worktree at `path` (a full path). Fails with "A worktree is named by its full
// path.", "… is the repository's own checkout; only its linked worktrees are deleted.",
// "There is no worktree of this repository at …." and the library's errors.
core::Result<LinkedWorktree> linked(git_repository *repo, std::string_view path);

// The branch HEAD names; none when detached, unreadable or not a name git takes.
std::optional<std::string> head_branch(git_repository *repo);

// The terminals whose folder lies inside `folder`, component by component.
std::vector<std::uint64_t> terminals_in(const TerminalFolders &terminals,
                                        const std::filesystem::path &folder);

// The branch's standing; none when there is no such branch.
core::Result<std::optional<core::worktrees::BranchStanding>>
standing(git_repository *repo, std::string_view branch, const std::atomic<bool> &stop);

// The whole weighing of a CheckRemoval.
core::Result<core::worktrees::RemovalCheck> check(const std::filesystem::path &from,
                                                  std::string_view path,
                                                  const std::optional<std::string> &branch,
                                                  const TerminalFolders &terminals);

// The check before a removal: the common folder and the terminals inside the worktree.
core::Result<std::pair<std::filesystem::path, std::vector<std::uint64_t>>>
before_remove(const std::filesystem::path &from, std::string_view path,
              const TerminalFolders &terminals);

// The check before a branch deletion: the branch still ends at the tip the window saw and no
// worktree has it checked out. Gives the common folder.
core::Result<std::filesystem::path> before_delete(const std::filesystem::path &from,
                                                  const core::worktrees::BranchTip &branch);

// The check before tagging: no such tag yet and the commit exists. Gives the common folder.
core::Result<std::filesystem::path> before_tag(const std::filesystem::path &from,
                                               std::string_view name, std::string_view commit);

} // namespace terminal_host::worktrees::removal
