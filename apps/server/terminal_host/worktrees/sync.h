#pragma once
// Where branches end and how they stand against each other: a ref's commit, commits only on one
// side (at most 10000), a branch's upstream standing, the repository's default branch and what a
// branch is compared with. Blocking; reads only, with a repository handle of the caller's job.

#include <git2.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/result.h"
#include "core/worktrees/records.h"

namespace terminal_host::worktrees {

namespace sync {

inline constexpr std::uint32_t kCountLimit = 10000;

// The commit the full ref `name` ends at (symbolic refs followed, tags peeled); none when there
// is no such ref or it leads nowhere. Fails with "read a branch".
core::Result<std::optional<git_oid>> tip_of(git_repository *repo, std::string_view name);

// Commits reachable from `tip` and from none of `hidden`, at most kCountLimit; the stop flag,
// looked at every 256 commits, ends the count early. Fails with "walk the branch's commits" or
// "read a commit".
core::Result<std::uint32_t> only_in(git_repository *repo, const git_oid &tip,
                                    const std::vector<git_oid> &hidden,
                                    const std::atomic<bool> &stop);

// A text value of the repository's configuration; none when unset or unreadable.
std::optional<std::string> config_string(git_repository *repo, const std::string &key);

// The full name of the remote-tracking ref the branch (full ref name) follows; none without one.
std::optional<std::string> upstream_ref(git_repository *repo, std::string_view branch_ref);

// The branch's standing against its upstream; none when it has no usable upstream.
core::Result<std::optional<core::worktrees::WorktreeUpstream>>
branch_upstream(git_repository *repo, std::string_view branch_ref, const git_oid &tip,
                const std::atomic<bool> &stop);

// The repository's default branch: its name and its tips (the remote's commit, then the local
// branch's when there is one; or the local one alone).
struct Base {
  std::string name;
  std::vector<git_oid> tips;
};
// `branch` (a short name) only chooses the preferred remote. Never fails.
std::optional<Base> base(git_repository *repo, std::string_view branch);

} // namespace sync

namespace branches {

// The commit's tree. Fails with "read a commit" or "read a commit's tree".
core::Result<git_oid> tree(git_repository *repo, const git_oid &commit);

// What the branch (short name) is compared with: the default branch and its first tip, or for
// the default branch itself its upstream; none when there is neither.
core::Result<std::optional<std::pair<std::string, git_oid>>> against(git_repository *repo,
                                                                      std::string_view branch);

} // namespace branches

} // namespace terminal_host::worktrees
