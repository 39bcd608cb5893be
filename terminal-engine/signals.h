#pragma once
// The shell signal scanner: finds the OSC sequences that tell the host when a shell command
// starts and ends (OSC 133;C and 133;D with its exit code) and what progress a program reports
// (OSC 9;4), in the raw PTY output before the VT core sees it. It follows only OSC sequences,
// keeps at most 64 bytes of each and queues at most 64 signals.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/terminal/activity.h"

namespace terminal_engine {

namespace signals {

struct CommandStarted {
  bool operator==(const CommandStarted&) const = default;
};
struct CommandEnded {
  std::optional<std::int32_t> exit_code;
  bool operator==(const CommandEnded&) const = default;
};
// A progress report; none withdraws it.
struct Progress {
  std::optional<core::terminal::TerminalProgress> progress;
  bool operator==(const Progress&) const = default;
};

using Signal = std::variant<CommandStarted, CommandEnded, Progress>;

// The signal of an OSC 9;4 with its state field and optional percent field, or none when the
// state is not one of "0" to "4" (an empty state counts as "0").
std::optional<Signal> progress(std::string_view state, std::optional<std::string_view> percent);

} // namespace signals

class SignalScanner {
public:
  static constexpr std::size_t kMaxBody = 64;
  static constexpr std::size_t kMaxQueue = 64;

  // Consumes output; sequences may be split anywhere between calls.
  void scan(std::string_view bytes);
  // The queued signals, oldest first; the queue is left empty.
  std::vector<signals::Signal> take();

private:
  enum class State : std::uint8_t { Ground, Escape, Body, BodyEscape };

  void start_body();
  void append_body(std::string_view bytes);
  void end();
  void push(signals::Signal signal);

  State state_ = State::Ground;
  std::string body_;
  bool body_overflowed_ = false;
  std::deque<signals::Signal> queue_;
};

} // namespace terminal_engine
