#pragma once
// Walking a repository's history newest first, a chunk at a time: children before parents,
// otherwise the newest commit time first (git's date order), over every parent of the tips.
// With a commit-graph carrying generations the first chunk reads only the commits it needs;
// without one the first chunk counts the children of every reachable commit once, as git does,
// reading those commits on several threads.
// libgit2's own sorted walk is not used because it reads the whole history before its first
// commit. Blocking; one walker belongs to one job at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "apps/server/terminal_host/repository/library.h"
#include "apps/server/terminal_host/git/object_id.h"
#include "core/error/result.h"

namespace terminal_host::git {

// Receives each commit walked with its parents in the commit's order.
using WalkSink = std::function<void(const ObjectId& id, std::span<const ObjectId> parents)>;

class HistoryWalker {
public:
  virtual ~HistoryWalker() = default;
  // Hands at most `limit` further commits to `each` and gives how many; 0 when the walk is
  // complete. A commit that cannot be read fails the walk.
  virtual core::Result<std::size_t> next(std::size_t limit, const WalkSink& each) = 0;
};

// A walk of `repo` from `tips` (repeats are walked once). The walker keeps its own handles on
// the repository's objects, not `repo`.
core::Result<std::unique_ptr<HistoryWalker>> lazy_walk(repository::Repository repo,
                                                       std::span<const ObjectId> tips);

} // namespace terminal_host::git
