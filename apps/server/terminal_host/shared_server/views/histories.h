#pragma once
// The task of each open history of a window, and the reading of single commits. A history finds
// the repository behind its folder or terminal, joins the shared index of that repository and
// scope, tells the window what it opened once the first rows are walked (or a crowd held them
// back past a bound), and then answers pages of rows, finds and ref lists one at a time; unasked
// it tells of changes of the index and, when asked for, of the worktrees' uncommitted work. The
// window always hears of a change of the index before rows, hits or counts of the newer
// generation. Events wait for room in the window's history queue and are dropped once the
// history is closed.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>

#include "apps/server/terminal_host/git/index.h"
#include "apps/server/terminal_host/repository/history_place.h"
#include "apps/server/terminal_host/shared_server/views/view_table.h"
#include "core/commands/history_commands.h"

namespace terminal_host::shared_server {

inline constexpr std::uint32_t kHistoryPageRows = 200;
inline constexpr std::size_t kHistoryAnchors = 8;
using repository::kBareHistory;

// How long an open waits for its history's first 4096 commits to be walked before it opens with
// what is walked by then.
inline constexpr std::chrono::milliseconds kFirstWalk{2000};

// Starts history tasks on `executor` with their repository work on `blocking`; indexes they make
// linger by `clock`; an open waits at most `first_walk` for its first rows.
ViewStarter histories(boost::asio::any_io_executor executor, boost::asio::any_io_executor blocking,
                      std::shared_ptr<git::index::Clock> clock = git::index::steady_clock(),
                      std::chrono::milliseconds first_walk = kFirstWalk);

// One commit a window asks for: the ask, the window's share of the repository workers, a hold on
// the window's count of commits being read, let go once the answer is queued, and the flag set
// when the window is gone (the read then stops).
struct CommitAsk {
  core::shared::command::ReadCommit read;
  repository::worker::Owner owner = repository::worker::kHost;
  std::shared_ptr<void> counted;
  std::shared_ptr<const std::atomic<bool>> gone;
};
// Reads one commit and answers with one Commit event on the given queue; must not wait.
using CommitReader = std::function<void(CommitAsk, ViewSender<ServerEvent>)>;
CommitReader commit_reader(boost::asio::any_io_executor executor);

} // namespace terminal_host::shared_server
