#pragma once
// What the runner asks of the terminals that terminal-mode runs run in: the session manager keeps
// them and implements this; the runner makes a run's terminal, starts and stops its program and
// learns how it ended through it, and never touches a terminal itself.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "apps/server/terminal_host/executions/journal.h"
#include "core/error/result.h"
#include "core/executions/identifiers.h"
#include "core/terminal/size.h"
#include "core/workspace/terminal_record.h"

namespace terminal_host::executions {

// A run's new terminal: its program held back as the startup command until `start_command`,
// everything the terminal shows recorded by `recorder`.
struct RunTerminal {
  std::vector<std::string> argv;
  std::map<std::string, std::string> environment;
  core::execution::RunId run_id;
  std::shared_ptr<TerminalRecorder> recorder;
  // In this session; none: a new one.
  std::optional<std::uint64_t> session;
  // None: the manager's default folder.
  std::optional<std::string> folder;
  core::terminal::TerminalSize size;
};

// A created terminal's session and block.
struct RunTerminalPlace {
  std::uint64_t session = 0;
  std::uint64_t block = 0;
};

class RunTerminals {
public:
  virtual ~RunTerminals() = default;
  // The folder relative run folders are taken from; none when it is unavailable.
  virtual std::optional<std::string> default_cwd() const = 0;
  virtual boost::asio::awaitable<core::Result<RunTerminalPlace>> create(RunTerminal terminal) = 0;
  // Lets the terminal's held-back program start; an unknown block does nothing.
  virtual void start_command(std::uint64_t block) = 0;
  // Errors are the manager's sentences (a live upgrade's refusal among them).
  virtual boost::asio::awaitable<core::Status> stop(std::uint64_t block) = 0;
  virtual bool exists(std::uint64_t block) const = 0;
  // None without a record of the block; else its completion (none while it runs).
  virtual std::optional<std::optional<core::workspace::TerminalCompletion>>
  completion(std::uint64_t block) const = 0;
};

} // namespace terminal_host::executions
