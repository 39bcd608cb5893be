#pragma once
// One reading of a repository's refs for a history: where its walk starts (within its scope),
// every branch, remote branch and tag, the labels of each commit, and every worktree's HEAD.
// Blocking; runs on the blocking pool with a handle that belongs to the job.

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string_view>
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
  // The walk's starting points by name: the refs in scope by full name; with no scope every ref
  // named and "HEAD <folder>" for every worktree HEAD at a commit.
  std::map<std::string, ObjectId> tips;
  // With no scope, the commits of the refs past kMaxRefs that no named tip leads to, distinct and
  // sorted: starting points of the walk all the same, only without their names.
  std::vector<ObjectId> unnamed_tips;
  // Every branch, remote branch and tag named, by full name, whatever the scope.
  std::map<std::string, ObjectId> all;
  // Every worktree that could be read, by canonical folder (ordered by path components).
  std::map<std::filesystem::path, Head> heads;
  // Branches, remote branches and tags past kMaxRefs (none of the scope's own): read for the
  // walk, but not named. They label no row, and the history's ref lists count them among the
  // ones not listed; a find reads their names afresh (commits_named).
  std::uint64_t unnamed = 0;

  bool operator==(const Refs&) const = default;

  // The distinct commits of `tips` and `unnamed_tips`, sorted.
  std::vector<ObjectId> tip_ids() const;
};

// The branches, remote branches and tags a reading names at most, so that a repository of a
// million refs costs the host a bounded table of names, not one as large as the repository.
inline constexpr std::size_t kMaxRefs = 10'000;

// Reads the refs of `repo` for a history scoped to `scope` (full ref names in ascending byte
// order; empty for the whole repository). A single ref or worktree that cannot be read is left
// out without a word. Every ref's target is read; past kMaxRefs (branches first, then remote
// branches, then tags, each in the library's order) a ref is only counted in `unnamed`, and with
// no scope its commit is kept in `unnamed_tips`. The scope's own refs are always named.
core::Result<Refs> read_refs(git_repository* repo, std::span<const std::string> scope);

// A ref's name as a find matches it: the full name without the first of "refs/heads/",
// "refs/remotes/" and "refs/tags/" it starts with.
std::string_view find_name(std::string_view full);
// Whether a find's text (trimmed and lower-cased) is part of the ref `full`'s name.
bool named_by(std::string_view full, std::string_view text);

// The commits of the branches, remote branches and tags of `repo` named by a find's `text`
// (named_by), distinct and sorted, however many refs there are.
core::Result<std::vector<ObjectId>> commits_named(git_repository* repo, std::string_view text);

// The HEAD of `repo`'s worktree; never fails.
Head head(git_repository* repo);

} // namespace terminal_host::git::refresh
