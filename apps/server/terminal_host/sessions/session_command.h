#pragma once
// The commands other threads send to a terminal's owner, and the owner's bounded command queue.
//
// Everything that talks to a running terminal queues a SessionCommand through the terminal's
// SessionCommandSender; the owner takes them with its SessionCommandReceiver, at most 32 per
// turn. A command dropped unapplied releases its input reservation and closes its reply channel.
// Input may be paused on its own (the key lane) while a live upgrade hands the terminal over.
//
// Sizes coalesce: a resize that finds one still queued replaces that one's size in its place, so
// the owner applies only the latest size a window asked for and a flood of resizes holds one
// entry, which the queue takes beyond its capacity: resizes never fill it, never refuse input.

#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "apps/server/terminal_host/sessions/pty_process.h"
#include "core/async/notify.h"
#include "core/async/oneshot.h"
#include "core/error/result.h"
#include "core/shared/processes.h"
#include "core/terminal/input.h"
#include "core/terminal/selection.h"
#include "core/terminal/size.h"
#include "terminal-engine/checked_input.h"
#include "terminal-engine/screen_copy.h"

namespace terminal_host::sessions {

struct SessionCommand {
  // A window's input. Input never ends a terminal: when the owner cannot apply it (its encoding
  // fails, exceeds the reservation, or the PTY queue has no room) the error goes to `refused`
  // and the owner carries on. A closed `refused` channel means the input was taken.
  struct Input {
    // As the window sent it, or as the engine checked it where it was queued: the owner's encoder
    // checks only the first, so that the engine checks each event once.
    std::variant<core::terminal::InputEvent, terminal_engine::emulator::CheckedInput> event;
    InputReservation reservation;
    std::optional<core::async::OneshotSender<core::Error>> refused;

    const core::terminal::InputEvent &input_event() const {
      if (const auto *checked = std::get_if<terminal_engine::emulator::CheckedInput>(&event)) {
        return checked->event();
      }
      return std::get<core::terminal::InputEvent>(event);
    }
  };
  struct Resize {
    core::terminal::TerminalSize size;
  };
  struct Select {
    std::string view;
    core::terminal::SelectionEvent event;
  };
  // The foreground program; none while the shell is at its prompt or has exited.
  struct ProcessInfo {
    core::async::OneshotSender<std::optional<core::shared::ProcessInfo>> reply;
  };
  // A copy of the visible screen for a dump (rendered off the terminal's thread), or why the
  // screen could not be read.
  struct Dump {
    core::async::OneshotSender<core::Result<terminal_engine::ScreenCopy>> reply;
  };

  std::variant<Input, Resize, Select, ProcessInfo, Dump> kind;
};

inline constexpr std::size_t kCommandQueueCapacity = 256;

// The queue both ends share: one mutex over the commands and the marks, and the owner's wake
// signal (a notification that remembers one wake when nobody waits).
struct CommandQueue {
  explicit CommandQueue(std::size_t capacity) : capacity(capacity) {}

  // Reopens the key lane that SessionCommandReceiver::pause_keys closed.
  void resume_keys();

  std::mutex mutex;
  // A list: an empty one holds no memory, and a terminal's queue is empty nearly always.
  std::list<SessionCommand> commands;
  // The queued resize the owner has not taken yet, if any: the one a new size replaces.
  std::optional<std::list<SessionCommand>::iterator> resize;
  bool closed = false;        // the sending side is gone
  bool receiver_gone = false; // the owner is gone
  bool keys_paused = false;
  const std::size_t capacity;
  core::async::Notify wake;
};

// The sending end; the session manager's handle keeps the one sender. Dropping it marks the
// queue closed and wakes the owner, which then closes the terminal.
class SessionCommandSender {
public:
  explicit SessionCommandSender(std::shared_ptr<CommandQueue> queue) : queue_(std::move(queue)) {}
  SessionCommandSender(SessionCommandSender &&) = default;
  SessionCommandSender &operator=(SessionCommandSender &&) = default;
  ~SessionCommandSender();

  // Queues the command and wakes the owner: "session owner has exited", "session command queue
  // is full", or for input while the key lane is paused "The host is upgrading; type that again
  // in a moment." A refused command is dropped here (its reservation released). A resize is
  // refused only when the owner has exited: it replaces the size of a resize still queued, or
  // takes the one place kept for it beyond the capacity.
  core::Status try_send(SessionCommand command) const;
  // Wakes the owner without a command (a flag it reads changed).
  void wake() const { queue_->wake.notify_one(); }
  const std::shared_ptr<CommandQueue> &queue() const { return queue_; }

private:
  std::shared_ptr<CommandQueue> queue_;
};

class SessionCommandReceiver {
public:
  explicit SessionCommandReceiver(std::shared_ptr<CommandQueue> queue)
      : queue_(std::move(queue)) {}
  SessionCommandReceiver(SessionCommandReceiver &&) = default;
  SessionCommandReceiver &operator=(SessionCommandReceiver &&) = default;
  // Marks the receiver gone and drops what is still queued.
  ~SessionCommandReceiver();

  struct Taken {
    std::optional<SessionCommand> command;
    bool closed = false; // with no command: the sending side is gone
  };
  // The held command first, else the oldest queued one.
  Taken take();
  // Puts one command aside, served before the queue (at most one is held).
  void hold(SessionCommand command) { held_ = std::move(command); }
  bool holds() const { return held_.has_value(); }
  // Marks the key lane paused, only when nothing is held or queued.
  bool pause_keys();
  // Completes at the next wake (at once when one was stored).
  boost::asio::awaitable<void> woken();
  // Completes at the next wake or at the deadline, whichever comes first; the PTY is not watched.
  boost::asio::awaitable<void> woken_until(std::optional<Instant> deadline);
  // Waits until something may need the owner: a wake (only while no close has begun), PTY
  // readiness for the events the PTY's state asks for, the shell's end, or the deadline. Without
  // `watch_output`, the PTY's output does not end the wait. With output held (read, not yet
  // fed), it returns once the thread's other tasks had their turn.
  boost::asio::awaitable<core::Status> wait(std::optional<Instant> deadline, PtyProcess &pty,
                                            bool watch_output = true);

  const std::shared_ptr<CommandQueue> &queue() const { return queue_; }

private:
  std::shared_ptr<CommandQueue> queue_;
  std::optional<SessionCommand> held_;
};

// A new queue's two ends.
std::pair<SessionCommandSender, SessionCommandReceiver>
command_queue(std::size_t capacity = kCommandQueueCapacity);

} // namespace terminal_host::sessions
