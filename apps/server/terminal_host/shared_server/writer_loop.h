#pragma once
// Inside the connection writer: its state for the life of the connection and its loop
// (writer_loop.cpp), how it handles a command (command_handler.cpp) and the terminals' output
// (terminal_output.cpp). Each turn polls the enabled branches, starting at one chosen at random
// so that no ready branch starves another, and handles the first that has something; when none
// has, it sleeps until `wake` is notified. Every source notifies it: the queues on each push, the
// terminals' watchers on each change, the loop's timer (flushes, rests, the stall limit) and the
// transport once it can take more. The sleep races nothing (Asio's `||` on every turn piles up
// cancellation handlers).
//
// Adding a source: a `poll_…` member that takes one ready item without waiting and says whether it
// did, an `…_enabled` rule, an entry in kBranches, and a notify of `wake` whenever the source has
// something (WriterQueue::push does it for queued items).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "apps/server/terminal_host/shared_server/connection_worktrees.h"
#include "apps/server/terminal_host/shared_server/echo.h"
#include "apps/server/terminal_host/shared_server/execution_watches.h"
#include "apps/server/terminal_host/shared_server/host_events.h"
#include "apps/server/terminal_host/shared_server/replicating_writer.h"
#include "apps/server/terminal_host/shared_server/task_group.h"
#include "apps/server/terminal_host/shared_server/views/connection_views.h"
#include "apps/server/terminal_host/shared_server/writer.h"

namespace terminal_host::shared_server {

using Clock = std::chrono::steady_clock;

// Ordinary output is flushed at most this often per connection.
inline constexpr std::chrono::milliseconds kFlushPace{8};
// Deferred history rests wait until commands have been quiet this long.
inline constexpr std::chrono::milliseconds kRestsQuiet{2};

// Hands `item` to a queue of the writer once it has room; false once the writer has gone.
boost::asio::awaitable<bool> deliver(WriterQueue queue, Inbox item);
// Logs an answer that refuses a command or reports a failure, for an operator who raised the level.
void note_answer(std::uint64_t client, const ServerEvent &e);

class WriterLoop {
public:
  WriterLoop(ConnectionWriter &owner, EventWriter &transport,
             boost::asio::any_io_executor executor);
  ~WriterLoop();

  // Registers the client, sends the Welcome, then serves until the connection ends.
  boost::asio::awaitable<core::Status> run();

private:
  // One branch of the loop: whether it may run this turn, and one attempt to take an item.
  struct Branch {
    bool (WriterLoop::*enabled)() const;
    boost::asio::awaitable<core::Result<bool>> (WriterLoop::*poll)();
  };
  static const std::array<Branch, 10> kBranches;

  // --- branches (writer_loop.cpp)
  bool commands_enabled() const;
  boost::asio::awaitable<core::Result<bool>> poll_commands();
  bool events_enabled() const;
  boost::asio::awaitable<core::Result<bool>> poll_events();
  // The events the window's views queued (they wake the loop), taken while no output is queued.
  bool views_enabled() const { return !pending(); }
  boost::asio::awaitable<core::Result<bool>> poll_views();
  // The events of the connection's worktree tasks, taken while no output is queued.
  bool worktrees_enabled() const { return !pending(); }
  boost::asio::awaitable<core::Result<bool>> poll_worktrees();
  // The events of the connection's watches of managed runs, taken while no output is queued.
  bool watches_enabled() const { return !pending(); }
  boost::asio::awaitable<core::Result<bool>> poll_watches();
  // While output is queued: what the transport takes now; the stall limit ends the writer.
  bool drain_enabled() const { return pending(); }
  boost::asio::awaitable<core::Result<bool>> poll_drain();
  // --- branches (terminal_output.cpp)
  bool activity_enabled() const;
  boost::asio::awaitable<core::Result<bool>> poll_activity();
  bool echo_enabled() const;
  boost::asio::awaitable<core::Result<bool>> poll_echo();
  bool flush_enabled() const;
  boost::asio::awaitable<core::Result<bool>> poll_flush();
  bool rests_enabled() const;
  boost::asio::awaitable<core::Result<bool>> poll_rests();

  // Sleeps until a source may have something.
  boost::asio::awaitable<void> wait();
  std::optional<Clock::time_point> next_timer() const;
  bool ended() const {
    return ending_ || (commands_ended_ && answering_ == 0 && !waiting_ && parked_.empty());
  }
  bool pending() const { return writer_.unsent().pending(); }

  // --- commands (command_handler.cpp)
  boost::asio::awaitable<core::Status> take_command(ClientCommand command);
  // The commands the loop serves itself (route part `Part::loop`): their answer, or none when
  // nothing is answered now.
  std::optional<std::vector<ServerEvent>> serve_own(ClientCommand command);
  // Answered later by the ports found.
  std::optional<std::vector<ServerEvent>> serve(core::shared::command::ListListening ports);
  std::optional<std::vector<ServerEvent>> serve(core::shared::command::WatchLifecycle watch);
  // The watch's events follow, or one error naming the run.
  std::optional<std::vector<ServerEvent>> serve(core::shared::command::WatchExecution watch);
  std::optional<std::vector<ServerEvent>> serve(core::shared::command::UnwatchExecution unwatch);
  // Where a command's answers go: out now, or held behind the command waiting on terminals. Then
  // the first frames of terminals it subscribed to, the workspace, and the release of a created
  // terminal's program.
  boost::asio::awaitable<core::Status> answer(std::vector<ServerEvent> events,
                                              bool always_workspace = false,
                                              StartRelease start = {});
  boost::asio::awaitable<core::Status> waiting_over(core::Result<Finished> finished);
  // The answers of the command everything else waited behind, then the answers held meanwhile.
  boost::asio::awaitable<core::Status> answers_over(std::vector<ServerEvent> events,
                                                    StartRelease start = {});
  // The catalog first when a newer one was published (an answer never overtakes the catalog
  // published before it), the answers, the first frames, then the workspace when it is newer.
  boost::asio::awaitable<core::Status> send_answers(std::vector<ServerEvent> events,
                                                    std::vector<ServerEvent> after,
                                                    bool always_workspace);
  boost::asio::awaitable<core::Status> send_out(const Outgoing &out);
  // One answer; an answer that cannot be sent is replaced by an Error saying why.
  boost::asio::awaitable<core::Status> send_answer(const ServerEvent &e);

  // --- terminal output (terminal_output.cpp)
  boost::asio::awaitable<core::Status> flush_snapshots();
  boost::asio::awaitable<core::Status> send_first_frames();
  boost::asio::awaitable<core::Status> send_workspace_after_frames();
  boost::asio::awaitable<core::Status> send_clipboard(std::uint64_t terminal,
                                                      const ClipboardRef &write);
  // After a command: the echo follows the terminal typed into, first frames owed speed a flush.
  void after_command(std::optional<std::uint64_t> typed);
  void report_subscriptions();

  ConnectionWriter &owner_;
  const WriterSetup &setup_;
  SessionHost &host_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<ConnectionSessions> sessions_;
  Subscriptions &subscriptions_;
  ReplicatingWriter writer_;
  TaskGroup beside_;
  boost::asio::steady_timer timer_;
  // Set while the transport is asked to wake the loop once it can take more.
  std::shared_ptr<std::atomic<bool>> ready_asked_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<listening::ConnectionListening> listening_;
  // Subscribed before the Welcome, so no change between the two is missed.
  HostEvents host_state_;
  ConnectionViews views_;
  ConnectionWorktrees worktrees_;
  // A later WatchLifecycle replaces the subscription: news of older ones are let pass.
  TaskGroup lifecycle_;
  std::uint64_t lifecycle_generation_ = 0;
  // Dropped with the loop: every watch ends with the connection.
  ExecutionWatches watches_;

  std::optional<Clock::time_point> flush_at_;
  Clock::time_point next_flush_;
  std::optional<Echo> echo_;
  Clock::time_point rests_after_;
  std::size_t answering_ = 0;
  bool commands_ended_ = false;
  // Set when the connection must end once what is queued has gone out.
  bool ending_ = false;
  // The one command waiting on terminals (or running beside the writer), the answers held behind
  // it, and the commands taken after it that wait their turn (they keep their room in the
  // reader's queue until applied).
  bool waiting_ = false;
  // Set while the command running beside makes a terminal: a workspace that may already hold it
  // waits until the window has the Created answer and the terminal's first frames.
  bool creating_ = false;
  // Set while a new terminal's first frame waits for its owner's first screen (it published
  // without one before the window was counted as a viewer): the workspace that holds the terminal
  // follows that frame. The value: whether an answer wanted the workspace sent even unchanged.
  std::optional<bool> workspace_after_frames_;
  std::vector<ServerEvent> held_;
  std::deque<core::Result<ClientCommand>> parked_;
};

} // namespace terminal_host::shared_server
