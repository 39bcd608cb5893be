#pragma once
// The worktree, branch and tag changes a window asks for, each giving its one answer event:
// checks through the git library in repository workers (a repository that makes the library
// crash or wait costs that answer: "The repository could not be read"), every change made by
// the git program. Creations of one repository never overlap, and a failed one takes back only
// what it made.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>

#include "apps/server/terminal_host/repository/worker/worker.h"
#include "apps/server/terminal_host/worktrees/removal.h"
#include "core/commands/worktree_commands.h"
#include "core/events/worktree_events.h"

namespace terminal_host::worktrees::tasks {

// The reads before each change, for the workers' table.
extern const repository::worker::Job kBeforeCreateJob;
extern const repository::worker::Job kRegisteredJob;
extern const repository::worker::Job kChangedJob;
extern const repository::worker::Job kBeforeDeleteJob;
extern const repository::worker::Job kBeforeTagJob;
extern const repository::worker::Job kRemovalCheckJob;
extern const repository::worker::Job kBeforeRemoveJob;

// Where a task's work goes: file work to the blocking pool, the repository's reads to workers in
// the window's share.
struct Where {
  boost::asio::any_io_executor blocking;
  repository::worker::Owner owner = repository::worker::kHost;
};

// The host's terminals as the removals see them.
struct Terminals {
  std::function<removal::TerminalFolders()> folders;
  std::function<boost::asio::awaitable<core::Status>(std::uint64_t)> close;
};

boost::asio::awaitable<core::shared::event::WorktreeCreated>
create(core::shared::command::CreateWorktree c, Where on);
boost::asio::awaitable<core::shared::event::WorktreeSwitched>
switch_to(core::shared::command::SwitchWorktree c, Where on);
boost::asio::awaitable<core::shared::event::RemovalChecked>
check_removal(core::shared::command::CheckRemoval c, Terminals terminals, Where on);
boost::asio::awaitable<core::shared::event::WorktreeRemoved>
remove(core::shared::command::RemoveWorktree c, Terminals terminals, Where on);
boost::asio::awaitable<core::shared::event::BranchDeleted>
delete_branch(core::shared::command::DeleteBranch c, Where on);
boost::asio::awaitable<core::shared::event::TagCreated>
create_tag(core::shared::command::CreateTag c, Where on);

} // namespace terminal_host::worktrees::tasks
