#pragma once
// The terminal owner loop: the one task that touches a terminal's emulator and its PTY. Turn by
// turn it takes the queued commands, moves the shell's output into the emulator, writes the
// emulator's replies and the queued input back, keeps the terminal's activity, publishes a new
// replica when something visible changed (at most every 33 ms, 8 ms while the terminal has
// focus, spaced further while a flood of output makes publishing costly, at once for the shell's
// end), and sleeps until the PTY, the shell's end, a command or its one computed deadline needs
// it. A quiet terminal that nobody views is parked: its emulator gives way to a compressed
// checkpoint until output, input, a viewer or a close needs it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "apps/server/terminal_host/executions/journal.h"
#include "apps/server/terminal_host/sessions/pty_process.h"
#include "apps/server/terminal_host/sessions/session_command.h"
#include "apps/server/terminal_host/sessions/session_shared.h"
#include "core/error/result.h"
#include "core/terminal/activity.h"
#include "terminal-engine/emulator.h"

namespace terminal_host::sessions {

inline constexpr std::chrono::milliseconds kPublishInterval{33};
inline constexpr std::chrono::milliseconds kFocusedPublishInterval{8};
// While output keeps coming, publications are spaced to at least this many times what the last
// one cost: a flood that replaces the whole scrollback between two publications would otherwise
// spend most of the terminal's thread formatting text that is overwritten before anyone reads
// it. Once the output pauses for one interval, the screen is published at once.
inline constexpr int kPublishCostShare = 16;
inline constexpr std::chrono::milliseconds kMaxFloodPublishInterval{250};
inline constexpr std::size_t kCommandsPerTurn = 32;
// Most time one turn spends on its commands and its output before the other terminals of its
// thread have theirs, counted in the thread's CPU time (preemption on a loaded machine never
// cuts ordinary output short): output that costs the emulator more per byte than text (a
// full-screen operation in a few bytes) yields as ordinary output does at its byte cap. A turn
// that ran out of time leaves the rest for its next turn, taken once the thread's other tasks
// had theirs.
inline constexpr std::chrono::milliseconds kTurnTime{8};

// How long a managed run's recording waits for the rest of the terminal's output once the
// program has ended (a process it left behind may hold the terminal open).
inline constexpr std::chrono::seconds kRecordingDrain{2};

// What a managed run records of its terminal's output: everything from the program's first
// byte. The program waits at the startup gate until the gate's line is typed, whose echo is the
// terminal's and is left out.
class RunRecording {
public:
  explicit RunRecording(std::shared_ptr<executions::TerminalRecorder> recorder)
      : recorder_(std::move(recorder)) {}
  // The startup gate opened: what follows is the program's.
  void begin() { started_ = true; }
  // A handed-over terminal whose program runs already: everything that follows is its output.
  void resume() {
    started_ = true;
    gate_echo_ = {};
  }
  void feed(std::string_view chunk);
  executions::TerminalRecorder &recorder() const { return *recorder_; }

private:
  std::shared_ptr<executions::TerminalRecorder> recorder_;
  bool started_ = false;
  std::string_view gate_echo_ = "\r\n";
};

// What the owner works with besides its emulator and PTY.
struct OwnerInputs {
  std::uint64_t id = 0;
  std::shared_ptr<SessionShared> shared;
  OwnerLinks links;
  ReplicaSender replica;
  SessionCommandReceiver commands;
  // The terminal's program as shown in its snapshot.
  std::optional<std::string> program;
  // Revision of the replica published last.
  std::uint64_t revision = 1;
  // A handed-over terminal's activity (progress and failed flag); clear for a new one.
  core::terminal::TerminalActivity handover_activity;
  // How long a terminal nobody views stays quiet before it is parked (its emulator dropped,
  // its checkpoint kept); a terminal that keeps waking soon after it was parked waits longer.
  std::chrono::milliseconds park_delay{30000};
  // A live terminal's screen and scrollback are kept on disk (OwnerLinks::scrollback) when it is
  // parked, and while it keeps changing at most this often, so that a host that ends without an
  // orderly stop still brings them back.
  std::chrono::milliseconds scrollback_spacing{60000};
  // The managed run this terminal's program is, if any.
  std::optional<RunRecording> recording;
};

// Runs the owner until the terminal is closed (success) or a step fails (its error). The
// emulator slot is empty only while the terminal is parked; the owner always leaves it filled.
boost::asio::awaitable<core::Status>
run_session(std::optional<terminal_engine::Emulator> &emulator, PtyProcess &pty,
            OwnerInputs &inputs);

// The owner's feeding of PTY output: each piece PtyProcess::read_output reads (see there for
// `caught_up`, `bytes` and `until`) goes to the managed run's recording (when there is one) and
// then the emulator. True when anything was fed.
core::Result<bool> feed_output(terminal_engine::Emulator &emulator, PtyProcess &pty,
                               RunRecording *recording = nullptr, bool *caught_up = nullptr,
                               std::size_t *bytes = nullptr,
                               std::optional<CpuInstant> until = std::nullopt);
// Feeds all of the output held ahead, reading nothing more: before the emulator's state leaves
// with the terminal's descriptors, which carry only what the kernel still holds.
void feed_held_output(terminal_engine::Emulator &emulator, PtyProcess &pty,
                      RunRecording *recording = nullptr);

} // namespace terminal_host::sessions
