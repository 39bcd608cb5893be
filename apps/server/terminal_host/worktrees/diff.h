#pragma once
// What a window's diff of a worktree or of a commit shows: the worktree that holds a folder, the
// events that carry a live change list (whole, then only what changed), and the two trees a
// commit or branch diff compares. Finding and comparing are repository workers' jobs awaited on
// the event loop; the events are built in memory.

#include <git2.h>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "apps/server/terminal_host/repository/commit.h"
#include "apps/server/terminal_host/repository/live/live.h"
#include "apps/server/terminal_host/repository/worker/worker.h"
#include "core/error/result.h"
#include "core/events/worktree_events.h"

namespace terminal_host::worktrees::diff {

inline constexpr std::string_view kNoRepository = "That folder is in no Git repository.";
inline constexpr std::string_view kBare = "a bare repository has no files to compare";
inline constexpr std::string_view kOnlyRead = "A commit's changes are only read here.";

// The canonical work folder of the worktree that holds the folder looked in.
struct InWorktree {
  std::filesystem::path worktree;
};
// No folder from the one looked in up to the root holds a checkout: the folder as looked up.
struct NoRepository {
  std::filesystem::path folder;
};
using Found = std::variant<InWorktree, NoRepository>;

// Walks up from `folder` (no link resolved) to the first folder holding a checkout and never
// past it, in a repository worker. Fails with the opening error, kBare, or the worker's.
boost::asio::awaitable<core::Result<Found>> find(std::filesystem::path folder,
                                                 repository::worker::Asker asker);
// The job that finds it, for the workers' table.
extern const repository::worker::Job kFindJob;

// A WorktreeFiles without files: the diff's refusals and failures.
core::shared::event::WorktreeFiles no_files(std::uint32_t diff,
                                            const std::filesystem::path &worktree,
                                            const std::filesystem::path &folder,
                                            std::optional<std::string> error);

// The event for a newly published live value: an error as no_files; the whole list when nothing
// or an error was sent before (`last`); else an update holding the rows new or different since
// `last`, in the current order, and the paths gone from it, in its order.
core::shared::event::WorktreeFiles files(std::uint32_t diff,
                                         const std::filesystem::path &worktree,
                                         const repository::live::Published &current,
                                         const repository::live::Published *last);

// What a commit or branch diff compares: a commit by its full id, or a local branch by its short
// name.
struct CommitOf {
  std::string id;
};
struct BranchOf {
  std::string name;
};
using Compared = std::variant<CommitOf, BranchOf>;

struct ComparedTrees {
  repository::commit::Trees trees;
  std::optional<std::string> branch; // a branch diff's branch
  std::string commit;                // the commit, or the branch's tip, in full
};

// A commit against its first parent (a root commit against the empty tree); a branch's tip
// against its merge base with what the branch is compared with. Blocking.
core::Result<ComparedTrees> trees(git_repository *repo, const Compared &compared);

// A commit or branch diff's one listing: the trees compared and the changed files.
struct ComparedFiles {
  ComparedTrees compared;
  repository::commit::Files files;
};
// Opens the repository holding `folder` and lists what `compared` changed, in a repository
// worker.
boost::asio::awaitable<core::Result<ComparedFiles>>
list_compared(std::filesystem::path folder, Compared compared, repository::worker::Asker asker);
// The job that lists it, for the workers' table.
extern const repository::worker::Job kCompareJob;

} // namespace terminal_host::worktrees::diff
