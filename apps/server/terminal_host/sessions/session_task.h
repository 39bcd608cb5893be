#pragma once
// Terminal start: the task that builds a terminal's emulator, starts its shell on a new PTY,
// publishes its first replica, reports on the ready channel and then runs the owner loop; when
// the loop fails the terminal is published as exited with code -1.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "apps/server/terminal_host/sessions/owner.h"
#include "apps/server/terminal_host/shell_integration/shell_integration.h"
#include "core/async/oneshot.h"
#include "core/error/result.h"
#include "core/terminal/size.h"

namespace terminal_host::sessions {

// How a terminal begins: a new shell, a finished terminal's archived history (no shell), or a
// shell handed over by the previous daemon.
enum class TerminalOrigin { New, Archived, HandedOver };

// A restored terminal's program: a notice shown at once and a command typed at the prompt.
struct BroughtBack {
  std::string notice;
  std::string command;
};

inline constexpr std::uint64_t kDefaultInputBudget = 262144;
// Input a terminal may hold beyond its budget (replies, startup lines).
inline constexpr std::uint64_t kPendingInputSlack = 65536;
inline constexpr std::size_t kMaxStartupCommand = 65536;

// The per-terminal copy of the session configuration.
struct SessionConfig {
  std::vector<std::string> startup_argv; // a program instead of a login shell
  std::optional<std::string> startup_command;
  std::optional<BroughtBack> brought_back;
  // A restored terminal's kept screen and scrollback (a checkpoint text), shown above its new shell.
  std::shared_ptr<const std::string> scrollback;
  std::optional<std::filesystem::path> shell;
  std::optional<std::filesystem::path> cwd;
  std::optional<std::filesystem::path> home;
  std::optional<shell_integration::ShellIntegration> shell_integration;
  std::optional<std::filesystem::path> state_dir;
  std::chrono::milliseconds park_delay{30000};
  std::chrono::milliseconds scrollback_spacing{60000};
  // The login shell's PATH as its cell held at creation; a startup program gets it.
  std::optional<std::string> login_path;
  std::uint64_t input_budget = kDefaultInputBudget;
  bool close_on_exit = false;
};

// The replica watch's two ends for the creator.
struct Ready {
  ReplicaReceiver receiver;
  ReplicaSender sender;
};

struct SessionTaskInputs {
  TerminalOrigin origin = TerminalOrigin::New;
  SessionConfig config;
  std::optional<SessionCommandReceiver> commands;
  std::shared_ptr<SessionShared> shared;
  OwnerLinks links;
  std::uint64_t id = 0;
  core::terminal::TerminalSize size;
  std::optional<core::async::OneshotSender<core::Result<Ready>>> ready;
  std::map<std::string, std::string> env;
  bool watch_exit = true; // open a process descriptor for the shell
  // A finished terminal's exit code as the manager knows it (Archived).
  std::optional<std::int32_t> archived_exit_code;
  // The previous daemon's terminal and the gate that decides whether it is taken (HandedOver).
  std::optional<terminal_handoff::TerminalHandoff> handoff;
  std::shared_ptr<const terminal_handoff::GateInner> gate;
  // A managed run's recorder; finished (without a final state) when the task ends before the
  // owner finished it.
  std::shared_ptr<executions::TerminalRecorder> recorder;
};

// Runs on the terminal's thread; reports only through the ready channel and the replica watch.
// The inputs are dropped once the terminal has started.
boost::asio::awaitable<void> session_task(std::unique_ptr<SessionTaskInputs> inputs);

// Feeds a saved title back as OSC 2, without its control characters.
void replay_title(terminal_engine::Emulator &emulator, std::string_view title);

// The shell identity's variables for a new shell; on a broken identity (logged) only
// CALLOVERDINE_STATE_DIR.
std::vector<std::pair<std::string, std::string>>
workspace_environment(const std::filesystem::path &state_dir,
                      const std::optional<std::filesystem::path> &home);

} // namespace terminal_host::sessions
