#pragma once
// Committed history read tree to tree: the files that differ between a commit's tree and the
// tree it is compared with (its parent, or a base) with their line counts within a budget, what
// a path is in one tree, and a commit's signatures. Blocking; nothing here writes.

#include <git2.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/server/terminal_host/repository/disk.h"
#include "core/error/result.h"
#include "core/history/records.h"
#include "core/worktrees/records.h"

namespace terminal_host::repository::commit {

struct Trees {
  git_oid tree;                      // the tree shown
  std::optional<git_oid> parent_tree; // the tree it is compared with; none: the empty tree
};

// What may be spent on line counts; files beyond it are listed uncounted.
struct CountBudget {
  std::size_t files;
  std::uint64_t bytes;
  std::chrono::milliseconds time;
};
inline constexpr CountBudget kSummaryBudget{1000, 16777216, std::chrono::milliseconds(500)};
inline constexpr CountBudget kDiffBudget{1000, 33554432, std::chrono::milliseconds(2000)};
// At most this many rows; beyond it the list is cut and partial.
inline constexpr std::size_t kMaxRows = 5000;

struct Files {
  std::vector<core::worktrees::WorktreeFile> rows; // by path, unless partial
  bool partial = false;
};

// A tree a repository job's text names by its 40 hexadecimal digits.
core::Result<git_oid> tree_id(const std::string &hex);

// No rename or copy detection: a move is a deletion and an addition.
core::Result<Files> files(git_repository *repo, const Trees &trees, const CountBudget &budget);

struct Entry {
  Kind kind = Kind::absent;
  git_oid id{};
};
// What `path` is in the tree `tree` (none: absent). Fails with "read a tree of the commit".
core::Result<Entry> entry(git_repository *repo, std::string_view path,
                          const std::optional<git_oid> &tree);

// A commit's raw signature as a person reads it: name fitted to 128 bytes, e-mail to 256, time
// and offset parsed from the header's "<seconds> <+hhmm>" (0 and 0 when it does not parse).
core::history::Signature signature(std::string_view name, std::string_view email,
                                   std::string_view time_field);

} // namespace terminal_host::repository::commit
