#include "apps/server/terminal_host/sessions/session_handle.h"

#include <exception>

#include "apps/server/terminal_host/sessions/terminal_threads/terminal_threads.h"
#include "core/log/log.h"

namespace terminal_host::sessions {

namespace asio = boost::asio;

namespace {
const core::log::Target kLog("terminal_host::sessions");
} // namespace

Viewer::Viewer(ReplicaReceiver replica, std::shared_ptr<SessionShared> shared,
               std::shared_ptr<CommandQueue> queue)
    : replica_(std::move(replica)), shared_(std::move(shared)), queue_(std::move(queue)) {
  shared_->viewers.fetch_add(1);
  queue_->wake.notify_one();
}

Viewer::~Viewer() {
  if (!shared_) return; // moved from
  shared_->viewers.fetch_sub(1);
  queue_->wake.notify_one();
}

SessionTask::SessionTask(std::uint64_t id, SessionCommandSender commands,
                         std::shared_ptr<SessionShared> shared, Ready ready,
                         core::async::WatchReceiver<std::optional<bool>> finished)
    : id_(id), commands_(std::move(commands)), shared_(std::move(shared)),
      replica_(std::move(ready.receiver)), replica_sender_(std::move(ready.sender)),
      finished_(std::move(finished)) {}

asio::awaitable<core::Result<std::unique_ptr<SessionTask>>> SessionTask::start(StartRequest request) {
  auto [sender, receiver] = command_queue(request.command_capacity);
  auto shared = std::make_shared<SessionShared>();
  auto [ready_sender, ready_receiver] = core::async::make_oneshot<core::Result<Ready>>();
  auto [finished_sender, finished] = core::async::make_watch<std::optional<bool>>(std::nullopt);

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

  // The exit watch learns how the task ended; a task dropped unrun closes it with no value.
  const std::uint64_t id = request.id;
  auto job = [inputs = std::move(inputs), finished_sender = std::move(finished_sender),
              id]() mutable -> asio::awaitable<void> {
    return [](SessionTaskInputs inputs, core::async::WatchSender<std::optional<bool>> finished,
              std::uint64_t id) -> asio::awaitable<void> {
      bool failed = false;
      try {
        co_await session_task(std::move(inputs));
      } catch (const std::exception &e) {
        kLog.error("session owner failed abnormally session_id={} error={}", id, e.what());
        failed = true;
      }
      finished.send(failed);
    }(std::move(inputs), std::move(finished_sender), id);
  };
  CO_TRY(terminal_threads::spawn(std::move(job)));

  std::optional<core::Result<Ready>> ready = co_await ready_receiver.recv();
  if (!ready) co_return core::Error("session owner stopped before startup");
  if (!ready->ok()) co_return std::move(*ready).error();
  co_return std::unique_ptr<SessionTask>(new SessionTask(
      id, std::move(sender), std::move(shared), std::move(**ready), std::move(finished)));
}

Viewer SessionTask::attach() { return Viewer(replica_sender_.subscribe(), shared_, commands_.queue()); }

core::Status SessionTask::check_running() const {
  const bool exited = replica_.borrow(
      [](const PublishedRef &published) { return published && published->snapshot->exited; });
  if (shared_->close_requested.load() || shared_->retained_stop.stop_requested.load() || exited) {
    return core::Error("shell has exited or is closing");
  }
  return core::ok();
}

asio::awaitable<core::Status> SessionTask::stop_and_join() {
  shared_->close_requested.store(true);
  commands_.wake();
  co_return co_await join();
}

asio::awaitable<core::Status> SessionTask::join() {
  auto finished = finished_;
  for (;;) {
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

} // namespace terminal_host::sessions
