#pragma once
// One reading of a repository's refs for a history: where its walk starts (within its scope),
// every branch, remote branch and tag, the labels of each commit, and every worktree's HEAD.
// Blocking; runs on the blocking pool with a handle that belongs to the job.

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "apps/server/terminal_host/repository/library.h"
#include "apps/server/terminal_host/git/object_id.h"
#include "core/error/result.h"
#include "core/history/records.h"

namespace terminal_host::git::refresh {

// A worktree's HEAD.
struct Head {
  // The short name of the branch HEAD names; none when detached or unreadable.
  std::optional<std::string> branch;
  // HEAD followed to its commit; none on a branch without commits yet.
  std::optional<ObjectId> id;

  bool operator==(const Head&) const = default;
};

struct Refs {
  // Each commit's labels: worktree HEADs first, then branches, remote branches and tags, each
  // group in name order.
  std::unordered_map<ObjectId, std::vector<core::history::CommitRef>, ObjectIdHash> by_commit;
  // The walk's starting points: the refs in scope by full name; with no scope every ref read
  // and "HEAD <folder>" for every worktree HEAD at a commit.
  std::map<std::string, ObjectId> tips;
  // Every branch, remote branch and tag by full name, whatever the scope.
  std::map<std::string, ObjectId> all;
  // Every worktree that could be read, by canonical folder (ordered by path components).
  std::map<std::filesystem::path, Head> heads;
  // Branches, remote branches and tags past kMaxRefs, left unread: the history shows what the
  // refs read reach, and its ref lists count these among the ones not listed.
  std::uint64_t unread = 0;

  bool operator==(const Refs&) const = default;

  // The distinct commits of `tips`, sorted.
  std::vector<ObjectId> tip_ids() const;
};

// The branches, remote branches and tags a reading holds at most, so that a repository of a
// million refs costs the host a bounded table, not one as large as the repository.
inline constexpr std::size_t kMaxRefs = 10'000;

// Reads the refs of `repo` for a history scoped to `scope` (full ref names in ascending byte
// order; empty for the whole repository). A single ref or worktree that cannot be read is left
// out without a word; refs past kMaxRefs (branches first, then remote branches, then tags, each
// in the library's order) are counted in `unread`.
core::Result<Refs> read_refs(git_repository* repo, std::span<const std::string> scope);

// The HEAD of `repo`'s worktree; never fails.
Head head(git_repository* repo);

} // namespace terminal_host::git::refresh
