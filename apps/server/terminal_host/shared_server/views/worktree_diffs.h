#pragma once
// The task of each open diff of a window. A worktree diff finds the worktree behind its folder or
// terminal, follows the worktree's shared live change list (the whole list first, then only what
// changed), answers text reads, and makes the window's index edits, stagings and restores one at
// a time under the worktree's write lock, each answered once. A commit or branch diff lists its
// files once, answers text reads, and refuses every write. Repository work runs on the blocking
// pool; events wait for room in the window's diff queue and are dropped once the diff is closed.

#include <boost/asio/any_io_executor.hpp>

#include <string_view>

#include "apps/server/terminal_host/shared_server/views/view_table.h"
#include "apps/server/terminal_host/repository/live/live.h"

namespace terminal_host::shared_server {

inline constexpr std::string_view kDiffNotOpen = "Those changes are no longer open.";

// Starts diff tasks on `executor` with their repository work on `blocking`; `timing` paces the
// live change lists they start.
ViewStarter worktree_diffs(boost::asio::any_io_executor executor,
                           boost::asio::any_io_executor blocking,
                           repository::live::Timing timing = {});

// The answer to a write that is not carried out, with why.
ServerEvent diff_write_refused(const ClientCommand &write, std::string_view why);
// The answer to a write for a diff that is not open, or whose task has ended.
ServerEvent diff_not_open(const ClientCommand &write);

} // namespace terminal_host::shared_server
