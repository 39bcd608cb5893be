#include "apps/server/terminal_host/sessions/session_command.h"

#include <poll.h>

#include <cerrno>
#include <exception>
#include <memory>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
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
    if (auto *resize = std::get_if<SessionCommand::Resize>(&command.kind)) {
      if (queue_->resize) {
        std::get<SessionCommand::Resize>((*queue_->resize)->kind).size = resize->size;
        return core::ok(); // the owner is woken already for the queued one
      }
      queue_->resize = queue_->commands.insert(queue_->commands.end(), std::move(command));
    } else {
      // The queued resize is the one entry beyond the capacity.
      const std::size_t held = queue_->commands.size() - (queue_->resize ? 1 : 0);
      if (held >= queue_->capacity) return core::Error("session command queue is full");
      queue_->commands.push_back(std::move(command));
    }
  }
  queue_->wake.notify_one();
  return core::ok();
}

SessionCommandReceiver::~SessionCommandReceiver() {
  if (!queue_) return;
  std::list<SessionCommand> dropped;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->receiver_gone = true;
    dropped.swap(queue_->commands);
    queue_->resize.reset();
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
  if (queue_->resize && *queue_->resize == queue_->commands.begin()) queue_->resize.reset();
  Taken taken{std::move(queue_->commands.front()), false};
  queue_->commands.pop_front();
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

namespace {

// The owner's wait on all its sources at once: its wake signal, the PTY master, the shell's
// process descriptor and a deadline. The descriptors and the deadline are plain operations, not
// coroutines of their own (a terminal that waits for days keeps little more than them). The
// first source that fires settles the wait with its outcome and cancels the others; the owner
// resumes once every source has returned. Everything runs on the owner's thread.
class OwnerWait : public std::enable_shared_from_this<OwnerWait> {
public:
  using Handler = asio::any_completion_handler<void(core::Status)>;

  OwnerWait(Handler handler, asio::any_io_executor executor)
      : handler_(std::move(handler)), executor_(std::move(executor)), timer_(executor_) {}

  void start(core::async::Notify *wake, WatchedFd *pty, short pty_events, WatchedFd *exit,
             std::optional<Instant> deadline) {
    pty_ = pty;
    exit_ = exit;
    auto outer = handler_.get_cancellation_slot();
    if (outer.is_connected()) {
      outer.assign([this](asio::cancellation_type) {
        const boost::system::error_code cancelled = asio::error::operation_aborted;
        settle(core::Error::from_error_code(cancelled).context("wait for terminal activity"));
      });
    }
    // Readiness that is there already wins at once: the reactor reports an edge only once.
    if (pty && (pty_events & POLLIN)) watch(pty, POLLIN, pty_events);
    if (pty && (pty_events & POLLOUT)) watch(pty, POLLOUT, pty_events);
    if (exit) watch(exit, POLLIN, POLLIN);
    if (wake && !settled_) {
      ++pending_;
      asio::co_spawn(
          executor_, wake->notified(),
          asio::bind_cancellation_slot(
              wake_cancel_.slot(), [self = shared_from_this()](std::exception_ptr, bool notified) {
                if (notified) self->settle(core::ok());
                self->returned();
              }));
    }
    if (!settled_ && (deadline || pending_ == 0)) {
      // Without a deadline and with nothing else to wait for, only a cancellation ends the wait.
      timer_.expires_at(deadline ? *deadline : asio::steady_timer::time_point::max());
      ++pending_;
      timer_.async_wait([self = shared_from_this()](const boost::system::error_code &ec) {
        if (!ec) self->settle(core::ok());
        self->returned();
      });
    }
    started_ = true;
    if (pending_ == 0) finish();
  }

private:
  // `events` is what the caller asked the descriptor for: a wake of one kind is confirmed by a
  // poll for all of them.
  void watch(WatchedFd *watched, short kind, short events) {
    if (settled_) return;
    struct pollfd p {
      watched->fd(), events, 0
    };
    const int n = ::poll(&p, 1, 0);
    if (n < 0 && errno == EINTR) return watch(watched, kind, events);
    if (n < 0) {
      settle(core::Error::from_errno(errno).context("look for terminal activity"));
      return;
    }
    if (p.revents & POLLNVAL) {
      settle(core::Error("session wait descriptor closed"));
      return;
    }
    if (p.revents != 0) {
      settle(core::ok());
      return;
    }
    ++pending_;
    watched->descriptor().async_wait(
        kind == POLLOUT ? asio::posix::descriptor_base::wait_write
                        : asio::posix::descriptor_base::wait_read,
        [self = shared_from_this(), watched, kind, events](const boost::system::error_code &ec) {
          if (ec) {
            if (!self->settled_) {
              self->settle(core::Error::from_error_code(ec).context("wait for terminal activity"));
            }
          } else {
            self->watch(watched, kind, events); // a new wait unless the poll confirms
          }
          self->returned();
        });
  }

  void settle(core::Status outcome) {
    if (settled_) return;
    settled_ = true;
    outcome_ = std::move(outcome);
    wake_cancel_.emit(asio::cancellation_type::terminal);
    boost::system::error_code ignored;
    if (pty_) pty_->descriptor().cancel(ignored);
    if (exit_) exit_->descriptor().cancel(ignored);
    timer_.cancel();
  }

  void returned() {
    if (--pending_ == 0 && started_) finish();
  }

  // Always through the executor: a source may have returned inside start().
  void finish() {
    handler_.get_cancellation_slot().clear();
    asio::post(executor_, [self = shared_from_this()]() mutable {
      Handler handler = std::move(self->handler_);
      core::Status outcome = std::move(self->outcome_);
      self.reset();
      std::move(handler)(std::move(outcome));
    });
  }

  Handler handler_;
  asio::any_io_executor executor_;
  asio::steady_timer timer_;
  asio::cancellation_signal wake_cancel_;
  WatchedFd *pty_ = nullptr;
  WatchedFd *exit_ = nullptr;
  std::size_t pending_ = 0;
  bool started_ = false;
  bool settled_ = false;
  core::Status outcome_ = core::ok();
};

} // namespace

asio::awaitable<core::Status> SessionCommandReceiver::wait(std::optional<Instant> deadline,
                                                           PtyProcess &pty, bool watch_output) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Output already read waits for the next turn, not for the PTY; the other terminals of this
  // thread have their turns first.
  if (pty.has_held_output()) {
    co_await asio::post(executor, asio::use_awaitable);
    co_return core::ok();
  }
  short events = pty.output_ended() || !watch_output ? 0 : POLLIN;
  if (pty.queued() != 0 && !pty.startup_pending() && !pty.exit() && !pty.closing_since()) {
    events |= POLLOUT;
  }
  auto watched = pty.watched(executor, events != 0);
  if (!watched.ok()) co_return std::move(watched).error();
  WatchedFd *master = (*watched)->pty ? &*(*watched)->pty : nullptr;
  // Once a close has begun, commands stay queued and do not wake the owner.
  core::async::Notify *wake = pty.closing_since() ? nullptr : &queue_->wake;
  WatchedFd *exit = (*watched)->exit ? &*(*watched)->exit : nullptr;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(core::Status)>(
      [&](auto handler) {
        auto wait = std::make_shared<OwnerWait>(std::move(handler), executor);
        wait->start(wake, master, events, exit, deadline);
      },
      asio::use_awaitable);
}

std::pair<SessionCommandSender, SessionCommandReceiver> command_queue(std::size_t capacity) {
  auto queue = std::make_shared<CommandQueue>(capacity);
  return {SessionCommandSender(queue), SessionCommandReceiver(queue)};
}

} // namespace terminal_host::sessions
