#pragma once
// What a worktree has not committed yet: which paths changed (from the index against HEAD and
// the worktree against the index), and per changed file its status, how much of it is staged,
// its line counts from HEAD to disk and the ids of its three versions, within a budget of
// files, bytes and time. Blocking: run on the blocking pool with a repository of one job.

#include <git2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error/result.h"
#include "core/worktrees/records.h"

namespace terminal_host::repository::changes {

struct PathState {
  bool staged = false;    // HEAD's tree and the index differ
  bool unstaged = false;  // the index and the disk differ
  bool untracked = false; // an untracked file or link
  // An untracked folder (its path ends in "/") holding folders nested deeper than the library
  // goes: its files are not listed.
  bool too_deep = false;
};

struct ChangedPaths {
  std::map<std::string, PathState> paths; // in byte order
  // More paths changed than the limit allowed, the stop flag ended the walk, or an untracked
  // folder was nested too deep to list.
  bool partial = false;
};

// The changed paths, at most `limit`; `status.showUntrackedFiles` "no" leaves untracked files
// out. An untracked folder nested too deep for the library is one path of its own, the others
// listed as usual. Fails with "read the worktree's status".
core::Result<ChangedPaths> changed_paths(git_repository *repo, const std::atomic<bool> &stop,
                                         std::size_t limit);

struct ChangeLimits {
  std::size_t files = 5000;
  std::size_t file_bytes = 1048576;
  std::uint64_t total_bytes = 67108864;
  std::chrono::milliseconds time{5000};
};

struct FileChange {
  std::string path;
  std::string status; // added, deleted, modified, typechange, untracked, submodule
  std::string staged; // "", "all", "partial"
  std::uint32_t added = 0;
  std::uint32_t removed = 0;
  bool binary = false;
  bool too_large = false;
  // The file could not be read or compared, the listing's time or byte budget was spent before
  // it, or it is a folder nested too deep to list (its path ends in "/"): it is listed without
  // counts.
  bool uncounted = false;
  std::optional<git_oid> head_id;
  std::optional<git_oid> index_id;
  std::optional<git_oid> folder_id;
};

struct FileChanges {
  std::vector<FileChange> files; // in byte order of path
  bool partial = false;
};

core::Result<FileChanges> file_changes(git_repository *repo, const std::atomic<bool> &stop,
                                       const ChangeLimits &limits = {});

// A listing's row for a window.
core::worktrees::WorktreeFile to_row(const FileChange &change);
// A listing's totals: counts held at the largest u32, partial also when a file was too large
// or left uncounted.
core::worktrees::WorktreeChanges totals(const FileChanges &changes);
// The same totals over a listing's rows (a commit's or a branch's files).
core::worktrees::WorktreeChanges totals(const std::vector<core::worktrees::WorktreeFile> &rows,
                                        bool partial);

} // namespace terminal_host::repository::changes
