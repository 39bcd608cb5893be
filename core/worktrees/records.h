#pragma once
// What a window learns about the worktrees and branches of a repository: the listing, the totals
// of changes, upstreams, branch weighings, what a removal would lose, and the changed files of a
// diff with the texts of one file.
//
// Each record reads from an object (unknown keys skipped) or from an array of its fields in the
// order below; a field left out by the writer reads as none, false, 0 or empty.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/forge/repository.h"
#include "core/json/reader.h"
#include "core/json/writer.h"

namespace core::worktrees {

// One worktree of a listing; only `path` is required.
struct WorktreeRow {
  std::string path;
  std::optional<std::string> branch;
  std::optional<std::string> commit;
  std::optional<std::int64_t> commit_time;
  bool primary = false;
  // Why the worktree is locked, fitted to 512 bytes.
  std::optional<std::string> locked;
  // Its folder no longer exists.
  bool missing = false;

  bool operator==(const WorktreeRow&) const = default;
  // An absolute path and bounded texts without control characters; a branch is not held to
  // git's naming rules here, only to 1 to 256 bytes.
  bool is_valid() const;
};

// The worktrees of one repository; only `worktrees` is required.
struct WorktreeList {
  std::vector<WorktreeRow> worktrees;
  // The worktree that holds the asked folder.
  std::optional<std::string> current;
  bool truncated = false;
  // The local branch names.
  std::vector<std::string> branches;
  std::vector<forge::ForgeRepository> forges;

  bool operator==(const WorktreeList&) const = default;
};

// Totals of changed files and lines; the three counts are always written and required.
struct WorktreeChanges {
  std::uint32_t files = 0;
  std::uint32_t added = 0;
  std::uint32_t removed = 0;
  // The counting stopped at a limit: the totals are lower bounds.
  bool partial = false;

  bool operator==(const WorktreeChanges&) const = default;
};

// A branch's upstream and the commits only on each side; all but `gone` required.
struct WorktreeUpstream {
  std::string name;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
  bool gone = false;

  bool operator==(const WorktreeUpstream&) const = default;
};

// One local branch weighed against a base branch; `branch` and `base` required.
struct BranchSummary {
  std::string branch;
  std::string base;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
  // The branch's changes since its merge base with the base.
  std::optional<WorktreeChanges> changes;

  bool operator==(const BranchSummary&) const = default;
};

struct RemoteBranch {
  std::string remote;
  std::string name;

  bool operator==(const RemoteBranch&) const = default;
};

// A branch weighed for deletion; `name` and `tip` required.
struct BranchStanding {
  std::string name;
  std::string tip;
  std::optional<std::string> base;
  // Commits not merged into the base, and not on any remote-tracking branch.
  std::uint32_t unmerged = 0;
  std::uint32_t unpushed = 0;
  bool remotes = false;
  std::optional<WorktreeUpstream> upstream;
  std::optional<RemoteBranch> tracks;

  bool operator==(const BranchStanding&) const = default;
};

// What removing a worktree or deleting a branch would lose; every field may be missing.
struct RemovalCheck {
  std::optional<WorktreeChanges> changes;
  // Terminals whose folder lies inside the worktree.
  std::uint32_t terminals = 0;
  std::optional<BranchStanding> branch;

  bool operator==(const RemovalCheck&) const = default;
};

// One changed file of a diff; `path` and `status` required.
struct WorktreeFile {
  std::string path;
  // "added", "deleted", "modified", "typechange", "untracked" or "submodule".
  std::string status;
  // "all", "partial", or empty when nothing is staged.
  std::string staged;
  std::uint32_t added = 0;
  std::uint32_t removed = 0;
  bool binary = false;
  bool too_large = false;
  bool uncounted = false;
  std::optional<std::string> head_id;
  std::optional<std::string> index_id;
  std::optional<std::string> folder_id;

  bool operator==(const WorktreeFile&) const = default;
};

// The texts of one file in HEAD, the index and the folder, with their ids; every field may be
// missing, and a record with nothing set is written as {}.
struct FileTexts {
  std::optional<std::string> head;
  std::optional<std::string> index;
  bool index_is_head = false;
  bool index_is_folder = false;
  std::optional<std::string> folder;
  std::optional<std::string> head_id;
  std::optional<std::string> index_id;
  std::optional<std::string> folder_id;
  bool binary = false;
  bool too_large = false;
  // A text was not valid UTF-8 and was decoded lossily.
  bool lossy = false;

  bool operator==(const FileTexts&) const = default;
};

bool read_json(json::Reader& r, WorktreeRow& out);
void write_json(json::Writer& w, const WorktreeRow& v);
bool read_json(json::Reader& r, WorktreeList& out);
void write_json(json::Writer& w, const WorktreeList& v);
bool read_json(json::Reader& r, WorktreeChanges& out);
void write_json(json::Writer& w, const WorktreeChanges& v);
bool read_json(json::Reader& r, WorktreeUpstream& out);
void write_json(json::Writer& w, const WorktreeUpstream& v);
bool read_json(json::Reader& r, BranchSummary& out);
void write_json(json::Writer& w, const BranchSummary& v);
bool read_json(json::Reader& r, RemoteBranch& out);
void write_json(json::Writer& w, const RemoteBranch& v);
bool read_json(json::Reader& r, BranchStanding& out);
void write_json(json::Writer& w, const BranchStanding& v);
bool read_json(json::Reader& r, RemovalCheck& out);
void write_json(json::Writer& w, const RemovalCheck& v);
bool read_json(json::Reader& r, WorktreeFile& out);
void write_json(json::Writer& w, const WorktreeFile& v);
bool read_json(json::Reader& r, FileTexts& out);
void write_json(json::Writer& w, const FileTexts& v);

} // namespace core::worktrees
