#include "apps/server/terminal_host/sessions/session_command.h"

#include <poll.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/until_cancelled.h"

namespace terminal_host::sessions {

namespace asio = boost::asio;

void CommandQueue::resume_keys() {
  std::lock_guard lock(mutex);
  keys_paused = false;
}

SessionCommandSender::~SessionCommandSender() {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
  }
  queue_->wake.notify_one();
}

core::Status SessionCommandSender::try_send(SessionCommand command) const {
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->receiver_gone) return core::Error("session owner has exited");
    if (queue_->keys_paused && std::holds_alternative<SessionCommand::Input>(command.kind)) {
      return core::Error("The host is upgrading; type that again in a moment.");
    }
    if (queue_->commands.size() >= queue_->capacity) {
      return core::Error("session command queue is full");
    }
    queue_->commands.push_back(std::move(command));
  }
  queue_->wake.notify_one();
  return core::ok();
}

SessionCommandReceiver::~SessionCommandReceiver() {
  if (!queue_) return;
  std::deque<SessionCommand> dropped;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->receiver_gone = true;
    dropped.swap(queue_->commands);
  }
  // `dropped` goes here, outside the lock: reservations are released, replies closed.
}

SessionCommandReceiver::Taken SessionCommandReceiver::take() {
  if (held_) {
    Taken taken{std::move(held_), false};
    held_.reset();
    return taken;
  }
  std::lock_guard lock(queue_->mutex);
  if (queue_->commands.empty()) return {std::nullopt, queue_->closed};
  Taken taken{std::move(queue_->commands.front()), false};
  queue_->commands.pop_front();
  // An empty queue keeps no buffer.
  if (queue_->commands.empty()) std::deque<SessionCommand>().swap(queue_->commands);
  return taken;
}

bool SessionCommandReceiver::pause_keys() {
  if (held_) return false;
  std::lock_guard lock(queue_->mutex);
  if (!queue_->commands.empty()) return false;
  queue_->keys_paused = true;
  return true;
}

asio::awaitable<void> SessionCommandReceiver::woken() { co_await queue_->wake.notified(); }

namespace {

asio::awaitable<void> sleep_until(Instant deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

} // namespace

asio::awaitable<void> SessionCommandReceiver::woken_until(std::optional<Instant> deadline) {
  using namespace asio::experimental::awaitable_operators;
  if (!deadline) {
    co_await woken();
    co_return;
  }
  co_await (woken() || sleep_until(*deadline));
}

asio::awaitable<core::Status> SessionCommandReceiver::wait(std::optional<Instant> deadline,
                                                          PtyProcess &pty) {
  using namespace asio::experimental::awaitable_operators;
  // Output already read waits for the next turn, not for the PTY.
  if (pty.has_held_output()) co_return core::ok();
  auto watched = pty.watched(co_await asio::this_coro::executor);
  if (!watched.ok()) co_return std::move(watched).error();

  short events = pty.output_ended() ? 0 : POLLIN;
  if (pty.queued() != 0 && !pty.startup_pending() && !pty.exit() && !pty.closing_since()) {
    events |= POLLOUT;
  }
  // Once a close has begun, commands stay queued and do not wake the owner.
  const bool commands = !pty.closing_since();
  WatchedFd *exit = (*watched)->exit ? &*(*watched)->exit : nullptr;

  // Named first: GCC 12 mishandles temporaries of a conditional inside a co_await.
  asio::awaitable<void> command_branch = commands ? woken() : core::async::until_cancelled();
  asio::awaitable<void> deadline_branch =
      deadline ? sleep_until(*deadline) : core::async::until_cancelled();
  auto result =
      co_await (std::move(command_branch) || ready(&(*watched)->pty, events) ||
                ready(exit, POLLIN) || std::move(deadline_branch));
  switch (result.index()) {
  case 1:
    co_return std::get<1>(std::move(result));
  case 2:
    co_return std::get<2>(std::move(result));
  default:
    co_return core::ok();
  }
}

std::pair<SessionCommandSender, SessionCommandReceiver> command_queue(std::size_t capacity) {
  auto queue = std::make_shared<CommandQueue>(capacity);
  return {SessionCommandSender(queue), SessionCommandReceiver(queue)};
}

} // namespace terminal_host::sessions
