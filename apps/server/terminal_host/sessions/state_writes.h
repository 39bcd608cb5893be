#pragma once
// The terminal state writes the owner makes: a terminal's working folder and its program, saved
// in the workspace on the "terminal-writes" thread, never on a terminal thread. The workspace
// store and the recent-folders list are reached through the small interfaces below, which they
// implement.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/server/terminal_host/sessions/terminal_threads/terminal_writes.h"
#include "core/error/result.h"

namespace terminal_host::sessions {

// What these writes change in the saved workspace.
class TerminalStateStore {
public:
  virtual ~TerminalStateStore() = default;
  virtual core::Status update_terminal_cwd(std::uint64_t id, const std::filesystem::path &folder) = 0;
  // The argument list of the program now running, or none at the shell's prompt.
  virtual core::Status
  update_terminal_program(std::uint64_t id, const std::optional<std::vector<std::string>> &argv) = 0;
};

// The recent-folders list; it reports its own write failures.
class FolderVisits {
public:
  virtual ~FolderVisits() = default;
  virtual void visit_at(const std::filesystem::path &folder,
                        std::chrono::system_clock::time_point when) = 0;
};

// Saves the terminal's folder, then records the visit (also when the save failed; the time is
// read when the write runs). A failed save is logged: "save terminal working directory".
terminal_threads::WriteDone save_working_folder(std::shared_ptr<TerminalStateStore> store,
                                                std::shared_ptr<FolderVisits> visits,
                                                std::uint64_t id, std::filesystem::path folder);

// Saves the terminal's program; a failure is logged: "save terminal program".
terminal_threads::WriteDone save_program(std::shared_ptr<TerminalStateStore> store,
                                         std::uint64_t id,
                                         std::optional<std::vector<std::string>> argv);

} // namespace terminal_host::sessions
