#pragma once
// SessionTask: the session manager's handle on one terminal owner. Everything outside the owner
// reaches the terminal through it: the command queue, the replica watch, the owner's exit watch
// and the shared flags and cells.
//
//   auto task = co_await SessionTask::start(std::move(request));   // on the terminal threads
//   task->commands().try_send({SessionCommand::Resize{size}});
//   auto viewer = task->attach();                                  // replica with checkpoints
//   co_await task->stop_and_join();

#include <cstdint>
#include <memory>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "apps/server/terminal_host/sessions/claude_code/claude_folder.h"
#include "apps/server/terminal_host/sessions/session_command.h"
#include "apps/server/terminal_host/sessions/session_shared.h"
#include "apps/server/terminal_host/sessions/session_task.h"
#include "core/async/watch.h"
#include "core/error/result.h"

namespace terminal_host::sessions {

// A viewer of a terminal's replica. While any viewer lives, the owner publishes the checkpoint
// text; attaching and leaving wake the owner.
class Viewer {
public:
  Viewer(ReplicaReceiver replica, std::shared_ptr<SessionShared> shared,
         std::shared_ptr<CommandQueue> queue);
  Viewer(Viewer &&) = default;
  Viewer &operator=(Viewer &&) = default;
  ~Viewer();

  ReplicaReceiver &replica() { return replica_; }

private:
  ReplicaReceiver replica_;
  std::shared_ptr<SessionShared> shared_;
  std::shared_ptr<CommandQueue> queue_;
};

// What starting a terminal takes; the handle makes the queue, the shared cells and the watches.
struct StartRequest {
  std::uint64_t id = 0;
  core::terminal::TerminalSize size;
  SessionConfig config;
  std::map<std::string, std::string> env;
  OwnerLinks links;
  bool watch_exit = true;
  std::size_t command_capacity = kCommandQueueCapacity;
  TerminalOrigin origin = TerminalOrigin::New;
  // A finished terminal's exit code as the manager knows it (Archived).
  std::optional<std::int32_t> archived_exit_code;
  // The previous daemon's terminal and the adoption gate (HandedOver).
  std::optional<terminal_handoff::TerminalHandoff> handoff;
  std::shared_ptr<const terminal_handoff::GateInner> gate;
  // The managed run the terminal's program is: its output is recorded.
  std::shared_ptr<executions::TerminalRecorder> recorder;
};

// A folder the user chose for the running foreground program; it holds while that process stays
// in front and its own folder (`seen`) does not move.
struct ChosenFolder {
  std::filesystem::path folder;
  std::optional<std::filesystem::path> seen;
  std::uint32_t pid = 0;
};

// The kinds of project found at the terminal's shell folder, with the folder they are for.
struct Suggestions {
  std::vector<std::string> names;
  std::optional<std::filesystem::path> folder;
};

// A value behind its own lock.
template <class T> struct Locked {
  mutable std::mutex mutex;
  T value;
};

class SessionTask {
public:
  // Queues the terminal's task on the terminal threads and waits for its start report: the
  // handle, or why the terminal could not start ("session owner stopped before startup" when
  // the task ended without a report).
  static boost::asio::awaitable<core::Result<std::unique_ptr<SessionTask>>>
  start(StartRequest request);

  std::uint64_t id() const { return id_; }
  const SessionCommandSender &commands() const { return commands_; }
  const std::shared_ptr<SessionShared> &shared() const { return shared_; }
  // The latest published replica.
  PublishedRef replica() const { return replica_.get(); }
  // A receiver of the replica that does not count as a viewer.
  ReplicaReceiver watch_replica() const { return replica_sender_.subscribe(); }
  Viewer attach();

  // "shell has exited or is closing" once a close or stop was asked for or the shell ended.
  core::Status check_running() const;
  // Asks the owner to close the terminal and waits until it has ended.
  boost::asio::awaitable<core::Status> stop_and_join();
  // Whether the owner task has ended (or was dropped unrun).
  bool ended() const {
    return finished_.get().has_value() || finished_.is_closed();
  }
  // Waits until the owner has ended: "session owner panicked" when it failed abnormally, "join
  // session owner task" when it was dropped unfinished.
  boost::asio::awaitable<core::Status> join();

  // --- places (blocking reads of the process table and files: never on a terminal thread) ---
  // The folder of foreground process `pid`: its Claude Code session's folder, else its working
  // folder.
  std::optional<std::filesystem::path> program_folder(std::uint32_t pid);
  // (program folder, shell folder); both none once a close was asked for or the shell ended.
  // A chosen folder stands in for the program's own while it still holds.
  std::pair<std::optional<std::filesystem::path>, std::optional<std::filesystem::path>> places();

  // Kept by the place sampler; each behind its own lock.
  Locked<ClaudeFolder> claude;
  Locked<std::optional<ChosenFolder>> chosen_folder;
  Locked<std::optional<std::filesystem::path>> folder;
  Locked<std::optional<std::filesystem::path>> shell_folder;
  Locked<std::optional<core::shared::AgentTurn>> agent;
  Locked<std::optional<core::shared::GitPlace>> git;
  Locked<Suggestions> suggestions;

private:
  SessionTask(std::uint64_t id, SessionCommandSender commands,
              std::shared_ptr<SessionShared> shared, Ready ready,
              core::async::WatchReceiver<std::optional<bool>> finished,
              std::optional<std::filesystem::path> state_dir);

  std::uint64_t id_;
  SessionCommandSender commands_;
  std::shared_ptr<SessionShared> shared_;
  ReplicaReceiver replica_;
  ReplicaSender replica_sender_;
  // None while the owner runs; false once it ended, true once it failed abnormally.
  core::async::WatchReceiver<std::optional<bool>> finished_;
};

} // namespace terminal_host::sessions
