#pragma once
// ConnectionWorktrees: one connection's worktree service. Each worktree command starts a task
// and returns at once (one overload for each command, picked by the command's type, each beside
// its check in connection_worktrees.cpp); the tasks' events wait in one queue of 8 that the
// connection's writer reads. Listings of a connection run one after the other (a new one,
// StopWorktrees or the end of the connection stops the one under way); every other command is
// answered by exactly one event, in the order the tasks finish.
//
// A listing's reading is a repository worker's job in the window's share, awaited on the event
// loop: its events wait for room in the window's queue apart from it, so a slow window never
// keeps a worker from the other reads of the host.

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "apps/server/terminal_host/repository/worker/worker.h"
#include "apps/server/terminal_host/shared_server/session_host.h"
#include "apps/server/terminal_host/shared_server/views/view_sender.h"
#include "core/async/semaphore.h"

namespace terminal_host::worktrees::tasks {
struct Terminals;
struct Where;
} // namespace terminal_host::worktrees::tasks

namespace terminal_host::shared_server {

inline constexpr std::size_t kWorktreeEvents = 8;

class ConnectionWorktrees {
public:
  ConnectionWorktrees(boost::asio::any_io_executor executor, boost::asio::any_io_executor blocking,
                      std::shared_ptr<SessionHost> host, std::shared_ptr<core::async::Notify> wake,
                      repository::worker::Owner owner = repository::worker::kHost);
  ConnectionWorktrees(const ConnectionWorktrees &) = delete;
  // Stops the listing under way; other tasks finish and their answers are dropped.
  ~ConnectionWorktrees();

  // Starts the command's task (route `worktrees`; any other command is ignored). A command routed
  // here without its overload below does not compile.
  void handle(ClientCommand command);
  // The next event of the service's tasks, without waiting. Events of a listing that was
  // stopped (by StopWorktrees or a newer listing) are dropped, also those already queued.
  std::optional<ServerEvent> try_next();

  // An event with the number of the listing that made it; 0 for a command's one answer.
  struct Made {
    std::uint64_t listing = 0;
    ServerEvent event;
  };

private:
  // One for each command of the route.
  void serve(core::shared::command::ListWorktrees list);
  void serve(core::shared::command::StopWorktrees);
  void serve(core::shared::command::CreateWorktree create);
  void serve(core::shared::command::SwitchWorktree change);
  void serve(core::shared::command::CheckRemoval removal);
  void serve(core::shared::command::RemoveWorktree remove);
  void serve(core::shared::command::DeleteBranch remove);
  void serve(core::shared::command::CreateTag tag);

  void stop_listing();
  // Removals weigh the terminals where they are now, not where the sampler last saw them.
  worktrees::tasks::Terminals terminals() const;
  worktrees::tasks::Where where() const;
  // Starts a command's task, whose one answer goes on the service's queue.
  template <class Task> void answer(Task task);

  boost::asio::any_io_executor executor_;
  boost::asio::any_io_executor blocking_;
  std::shared_ptr<SessionHost> host_;
  repository::worker::Owner owner_;
  ViewQueue<Made> events_;
  // The listing under way is asked to stop through its flag; the next waits for its turn.
  std::shared_ptr<std::atomic<bool>> listing_stop_;
  // The number of the listing whose events still go out (0: none); numbers are never reused.
  std::uint64_t listing_ = 0;
  std::uint64_t listings_ = 0;
  std::shared_ptr<core::async::Mutex> listing_turn_ = std::make_shared<core::async::Mutex>();
};

} // namespace terminal_host::shared_server
