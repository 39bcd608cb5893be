/*
 * Starts a terminal's owner as a job on the terminal threads and gives the rest of the program a
 * handle to it. start() makes the command queue, the shared cells, a one-time start report and an
 * exit watch, and splits their ends between job and handle. Later calls read the shared flags and
 * the latest replica, or set a flag and wake the owner. An ending is learnt from the exit watch
 * alone, which start() also waits on when startup fails.
 */
#include "apps/server/terminal_host/sessions/session_handle.h"

#include <exception>

#include "apps/server/terminal_host/sessions/log.h"
#include "apps/server/terminal_host/sessions/process_table.h"
#include "apps/server/terminal_host/sessions/terminal_threads/terminal_threads.h"

namespace terminal_host::sessions {

namespace asio = boost::asio;

namespace {

// Once the owner has ended: whether it failed, from its exit report.
asio::awaitable<core::Status> owner_ended(core::async::WatchReceiver<std::optional<bool>> finished) {
  for (;;) {
    // The value is read before the closed test, so an end already reported is returned as such
    // even when the sender has since gone.
    if (std::optional<bool> ended = finished.get_and_update()) {
      if (*ended) co_return core::Error("session owner panicked");
      co_return core::ok();
    }
    if (finished.is_closed()) {
      co_return core::Error("the owner's exit channel closed").context("join session owner task");
    }
    co_await finished.changed();
  }
}

} // namespace

Viewer::Viewer(ReplicaReceiver replica, std::shared_ptr<SessionShared> shared,
               std::shared_ptr<CommandQueue> queue)
    : replica_(std::move(replica)), shared_(std::move(shared)), queue_(std::move(queue)) {
  // Counted before the wake, so the owner finds the new viewer when it looks.
  shared_->viewers.fetch_add(1);
  queue_->wake.notify_one();
}

Viewer::~Viewer() {
  // A move leaves the pointer null; the count travelled with it and must not be lowered here.
  if (!shared_) return; // moved from
  shared_->viewers.fetch_sub(1);
  queue_->wake.notify_one();
}

SessionTask::SessionTask(std::uint64_t id, SessionCommandSender commands,
                         std::shared_ptr<SessionShared> shared, Ready ready,
                         core::async::WatchReceiver<std::optional<bool>> finished,
                         std::optional<std::filesystem::path> state_dir)
    : id_(id), commands_(std::move(commands)), shared_(std::move(shared)),
      replica_(std::move(ready.receiver)), replica_sender_(std::move(ready.sender)),
      finished_(std::move(finished)) {
  claude.value = ClaudeFolder(std::move(state_dir));
}

asio::awaitable<core::Result<std::unique_ptr<SessionTask>>> SessionTask::start(StartRequest request) {
  auto [sender, receiver] = command_queue(request.command_capacity);
  auto shared = std::make_shared<SessionShared>();
  auto [ready_sender, ready_receiver] = core::async::make_oneshot<core::Result<Ready>>();
  auto [finished_sender, finished] = core::async::make_watch<std::optional<bool>>(std::nullopt);

  // Copied before the config is moved away below; the handle needs it once the owner has started.
  std::optional<std::filesystem::path> state_dir = request.config.state_dir;
  SessionTaskInputs inputs;
  inputs.config = std::move(request.config);
  inputs.commands.emplace(std::move(receiver));
  inputs.shared = shared;
  inputs.links = std::move(request.links);
  inputs.id = request.id;
  inputs.size = request.size;
  inputs.ready.emplace(std::move(ready_sender));
  inputs.env = std::move(request.env);
  inputs.watch_exit = request.watch_exit;
  inputs.origin = request.origin;
  inputs.archived_exit_code = request.archived_exit_code;
  inputs.handoff = std::move(request.handoff);
  inputs.gate = std::move(request.gate);
  inputs.recorder = std::move(request.recorder);

  // The exit watch learns how the task ended; a task dropped unrun closes it with no value.
  // The inputs travel by pointer: a coroutine keeps its parameters for as long as it runs.
  const std::uint64_t id = request.id;
  auto job = [inputs = std::make_unique<SessionTaskInputs>(std::move(inputs)),
              finished_sender = std::move(finished_sender), id]() mutable -> asio::awaitable<void> {
    // The inner lambda captures nothing and takes all it needs as parameters. A coroutine's frame
    // keeps its parameters, while captures stay in the closure object, which may be gone before
    // the coroutine finishes.
    return [](std::unique_ptr<SessionTaskInputs> inputs,
              core::async::WatchSender<std::optional<bool>> finished,
              std::uint64_t id) -> asio::awaitable<void> {
      bool failed = false;
      try {
        co_await session_task(std::move(inputs));
      } catch (const std::exception &e) {
        kLog.error("session owner failed abnormally session_id={} error={}", id, e.what());
        failed = true;
      }
      // Sent last, so whoever is woken by it finds session_task already over, whether it returned
      // or threw.
      finished.send(failed);
    }(std::move(inputs), std::move(finished_sender), id);
  };
  CO_TRY(terminal_threads::spawn(std::move(job)).context("start session owner"));

  std::optional<core::Result<Ready>> ready = co_await ready_receiver.recv();
  // Two failures meet here: no value means the report's sender went away unused, an error value is
  // the owner's own reason.
  if (!ready || !ready->ok()) {
    // Whatever kept it from starting, the owner has ended by the time creation fails.
    shared->ask_close();
    // The owner's exit result is discarded because the caller gets the startup error instead.
    sender.wake();
    (void)co_await owner_ended(std::move(finished));
    if (!ready) co_return core::Error("session owner stopped before startup");
    co_return std::move(*ready).error();
  }
  // The constructor is private, so make_unique cannot call it.
  co_return std::unique_ptr<SessionTask>(new SessionTask(
      id, std::move(sender), std::move(shared), std::move(**ready), std::move(finished),
      std::move(state_dir)));
}

std::optional<std::filesystem::path> SessionTask::program_folder(std::uint32_t pid) {
  {
    // The lock covers only the lookup in the shared value and is released before the process table
    // is read.
    std::lock_guard lock(claude.mutex);
    if (auto agent_folder = claude.value.folder(pid)) return agent_folder;
  }
  return process_directory(pid);
}

std::pair<std::optional<std::filesystem::path>, std::optional<std::filesystem::path>>
SessionTask::places() {
  if (shared_->close_requested.load()) return {};
  // Before anything is published the reference is null, which counts as still running.
  const bool exited = replica_.borrow(
      [](const PublishedRef &published) { return published && published->snapshot->exited; });
  if (exited) return {};

  std::optional<std::filesystem::path> program;
  // A pid of 0 means no foreground program; the program folder stays empty and a stored choice is
  // left untouched.
  if (const std::uint32_t pid = shared_->foreground_pid.load(); pid != 0) {
    program = program_folder(pid);
    // Taken after program_folder has released its own lock, so the two are not held together.
    std::lock_guard lock(chosen_folder.mutex);
    if (auto &choice = chosen_folder.value) {
      // Unmoved means both folders are known and the same, or both are unknown. With `seen` /a and
      // the program now in /b, or with only one of them known, the choice is dropped.
      const bool same_seen = choice->seen && program ? same_folder(*choice->seen, *program)
                                                     : !choice->seen && !program;
      std::error_code ec;
      // The error_code overload returns false instead of throwing, so a chosen folder that was
      // deleted or cannot be read ends the choice.
      if (choice->pid == pid && same_seen && std::filesystem::is_directory(choice->folder, ec)) {
        program = choice->folder;
      } else {
        choice.reset(); // the program or its folder moved on: the choice is gone for good
      }
    }
  }
  std::optional<std::filesystem::path> shell;
  if (const std::uint32_t pid = shared_->shell_pid.load(); pid != 0) shell = process_directory(pid);
  return {std::move(program), std::move(shell)};
}

Viewer SessionTask::attach() { return Viewer(replica_sender_.subscribe(), shared_, commands_.queue()); }

core::Status SessionTask::check_running() const {
  const bool exited = replica_.borrow(
      [](const PublishedRef &published) { return published && published->snapshot->exited; });
  // The flags catch a stop that was asked for but not yet carried out; the replica catches a shell
  // that ended by itself.
  if (shared_->close_requested.load() || shared_->retained_stop.stop_requested.load() || exited) {
    return core::Error("shell has exited or is closing");
  }
  return core::ok();
}

asio::awaitable<core::Status> SessionTask::stop_and_join() {
  // The flag must be set before the wake: an owner woken first could look, find nothing to do and
  // sleep again.
  shared_->ask_close();
  commands_.wake();
  co_return co_await join();
}

// Passes a copy of the receiver, so several callers can wait independently, and a call after the
// end returns at once from the stored value.
asio::awaitable<core::Status> SessionTask::join() { return owner_ended(finished_); }

} // namespace terminal_host::sessions
