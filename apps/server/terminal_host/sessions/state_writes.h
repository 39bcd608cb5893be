#pragma once
// The terminal state writes the owner makes: a terminal's working folder and its program, its
// completion and its finished history, saved on the "terminal-writes" thread, never on a terminal
// thread. The workspace store, the recent-folders list and the terminal archive are reached
// through the small interfaces below, which they implement.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/server/terminal_host/sessions/saved_scrollback.h"
#include "apps/server/terminal_host/sessions/terminal_threads/terminal_writes.h"
#include "core/async/oneshot.h"
#include "core/error/result.h"
#include "core/terminal/snapshot.h"
#include "core/workspace/terminal_record.h"

namespace terminal_host::sessions {

// What these writes change in the saved workspace.
class TerminalStateStore {
public:
  virtual ~TerminalStateStore() = default;
  virtual core::Status update_terminal_cwd(std::uint64_t id, const std::filesystem::path &folder) = 0;
  // The argument list of the program now running, or none at the shell's prompt.
  virtual core::Status
  update_terminal_program(std::uint64_t id, const std::optional<std::vector<std::string>> &argv) = 0;
  // Sets the record's completion and clears its startup command and arguments, so that a
  // restart does not run a finished startup command again. Nothing for a terminal without a
  // record; nothing is written when the record already holds all of it.
  virtual core::Status
  retain_terminal_completion(std::uint64_t id,
                             const core::workspace::TerminalCompletion &completion) = 0;
};

// Where finished terminals' final screens are kept.
class HistoryArchive {
public:
  virtual ~HistoryArchive() = default;
  virtual core::Status save(const core::terminal::TerminalSnapshot &snapshot) = 0;
  // The finished terminal's archived snapshot, or why it cannot be had.
  virtual core::Result<core::terminal::TerminalSnapshot> read(std::uint64_t id) = 0;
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

// What became of a completion write. Unlike the other writes its outcome goes back to the
// owner: a completion that did not reach the workspace is not saved, and is tried again.
struct CompletionSaved {
  bool archived = false;  // the final screen is in the archive
  bool committed = false; // the record holds the completion
};
// Archives the final snapshot ("save finished terminal history" when that fails; the job goes
// on), then stores the completion in the terminal's record ("save finished terminal
// completion"). A job dropped unrun closes the channel without a value: nothing was saved.
core::async::OneshotReceiver<CompletionSaved>
retain_completed_terminal(std::shared_ptr<TerminalStateStore> store,
                          std::shared_ptr<HistoryArchive> archive, std::uint64_t id,
                          core::terminal::TerminalSnapshot snapshot,
                          core::workspace::TerminalCompletion completion);

// Archives the terminal's final screen again; true when it was saved. A failure is logged:
// "save finished terminal history".
core::async::OneshotReceiver<bool>
save_history(std::shared_ptr<HistoryArchive> archive, std::uint64_t id,
             std::shared_ptr<const core::terminal::TerminalSnapshot> snapshot);

// Keeps a live terminal's checkpoint text (its screen and scrollback) for the next start of the
// host; a failure is logged: "keep a terminal's scrollback".
void keep_scrollback(std::shared_ptr<const SavedScrollback> kept, std::uint64_t id,
                     std::shared_ptr<const std::string> checkpoint);

// Every terminal's checkpoint text in one write job with one flush to disk, as the stop keeps
// them all at once.
void keep_all_scrollbacks(std::shared_ptr<const SavedScrollback> kept,
                          std::vector<SavedScrollback::Kept> checkpoints);

} // namespace terminal_host::sessions
