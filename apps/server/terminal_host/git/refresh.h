#pragma once
// Comparing a fresh reading of a repository's refs with the one a history index holds, to decide
// how its rows move: not at all, new labels only, new commits put on top, or a rebuild. Blocking.

#include <cstddef>
#include <variant>
#include <vector>

#include "apps/server/terminal_host/repository/library.h"
#include "apps/server/terminal_host/git/object_id.h"
#include "apps/server/terminal_host/git/refs.h"
#include "core/error/result.h"
#include "graph-lanes/commits.h"

namespace terminal_host::git::refresh {

// How far a comparison goes before it gives up and asks for a rebuild.
struct Limits {
  // New commits accepted on top of the rows; one more makes a rebuild.
  std::size_t added = 100'000;
  // Commits looked at to prove that a removed tip is still reachable.
  std::size_t reach = 10'000;
};

struct Change {
  // The tips, the three maps and every label are identical.
  struct Unchanged {};
  // Labels, worktree heads or tip names changed; no commit is added and none is lost.
  struct Relabel {};
  // The commits reachable from the new tips only, every commit before its parents.
  struct Add {
    std::vector<graph_lanes::index::Commits<ObjectId>::Entry> commits;
  };
  // The rows cannot be patched.
  struct Rebuild {};

  std::variant<Unchanged, Relabel, Add, Rebuild> now;
};

// Compares `old` (the reading an index holds) with `fresh`; fails with "read the commits added
// since" when the new commits cannot be walked.
core::Result<Change> compare(git_repository* repo, const Refs& old, const Refs& fresh,
                             const Limits& limits = {});

} // namespace terminal_host::git::refresh
