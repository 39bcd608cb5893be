#pragma once
// What happens to a host's terminals, as a watching connection learns it, and the program a new
// terminal runs.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error/result.h"
#include "core/workspace/terminal_record.h"
#include "core/workspace/workspace_state.h"

namespace core::terminal {

// The saved workspace when the connection began to watch.
struct LifecycleReady {
  workspace::WorkspaceState workspace;
  bool operator==(const LifecycleReady&) const = default;
};
// The saved record of a created terminal.
struct LifecycleCreated {
  workspace::TerminalRecord terminal;
  bool operator==(const LifecycleCreated&) const = default;
};
// A terminal's shell ended; `session` holds the terminal at that moment.
struct LifecycleExited {
  std::uint64_t session = 0;
  std::uint64_t block = 0;
  std::optional<std::int32_t> exit_code;
  bool operator==(const LifecycleExited&) const = default;
};
struct LifecycleClosed {
  std::uint64_t session = 0;
  std::uint64_t block = 0;
  bool operator==(const LifecycleClosed&) const = default;
};

// Variants in their wire order: Ready, Created, Exited, Closed.
using TerminalLifecycle =
    std::variant<LifecycleReady, LifecycleCreated, LifecycleExited, LifecycleClosed>;

// The program a new terminal runs instead of a shell.
struct TerminalCommand {
  // The program, then its arguments.
  std::vector<std::string> argv;
  bool keep_open = false;

  bool operator==(const TerminalCommand&) const = default;

  static constexpr std::size_t kMaxArguments = 4096;
  static constexpr std::size_t kMaxBytes = 64u << 10;

  // The host's rules, first failure decides: a program that is not empty and does not look like
  // an option, at most 4096 arguments, no NUL byte, at most 64 KiB counting one byte per argument.
  Status check() const;
};

} // namespace core::terminal
