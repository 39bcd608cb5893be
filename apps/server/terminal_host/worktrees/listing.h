#pragma once
// The listing a window asks for with ListWorktrees: the repository that holds a folder, its
// checkouts as rows, its local branches and forges in one Worktrees event, then one
// WorktreeSummary per checkout and, when asked, one BranchSummary per local branch. Summaries
// run on two threads per stage of a repository worker; the stop flag ends them between items.
// Reads only.

#include <git2.h>

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apps/server/terminal_host/repository/worker/worker.h"
#include "core/events/server_event.h"
#include "core/worktrees/records.h"

namespace terminal_host::worktrees {

inline constexpr std::size_t kMaxRows = 512;
inline constexpr std::size_t kMaxBranches = 2000;

inline constexpr char kNoFolder[] = "That terminal's shell has no folder to look in.";
inline constexpr char kCountingFailed[] = "Counting this worktree failed on the host.";

// Delivers one event to the window; false once the window is gone. Must not wait.
using Sink = std::function<bool(core::shared::ServerEvent)>;

// Sends the Worktrees event of `folder` (none: a terminal without a folder), then its summaries.
// The repository is read by a repository worker awaited on the event loop: when it cannot
// answer, the Worktrees event (or each checkout's summary not yet sent) carries the error.
boost::asio::awaitable<void> run(std::uint32_t request, std::optional<std::filesystem::path> folder,
                                 bool branches, repository::worker::Asker asker, Sink sink);

// The job that lists, for the workers' table.
extern const repository::worker::Job kListingJob;

namespace list {
// A checkout's row; none when its folder is not valid UTF-8 or the row would not be valid.
std::optional<core::worktrees::WorktreeRow> row(git_repository *repo,
                                                const std::filesystem::path &folder, bool primary,
                                                std::optional<std::string> locked);
// The local branch names in byte order, at most 2000.
std::vector<std::string> branches(git_repository *repo);
} // namespace list

// The summary of one listed checkout.
core::shared::event::WorktreeSummary summary(const core::worktrees::WorktreeRow &row,
                                             std::uint32_t request,
                                             const std::atomic<bool> &stop);

} // namespace terminal_host::worktrees
