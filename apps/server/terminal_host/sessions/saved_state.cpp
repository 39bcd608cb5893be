/*
 * Adapts the workspace store and the terminal archive to the interfaces the terminal owner writes
 * through. Most calls pass straight on and return the store's or archive's result unchanged.
 * Recording a completion is the exception: it edits the terminal's record inside one store update,
 * so the completion and the cleared startup command change together.
 */
#include "apps/server/terminal_host/sessions/saved_state.h"

namespace terminal_host::sessions {

core::Status WorkspaceTerminalState::update_terminal_cwd(std::uint64_t id,
                                                         const std::filesystem::path &folder) {
  return store_->update_terminal_cwd(id, folder.native());
}

core::Status
WorkspaceTerminalState::update_terminal_program(std::uint64_t id,
                                                const std::optional<std::vector<std::string>> &argv) {
  return store_->update_terminal_program(id, argv);
}

core::Status WorkspaceTerminalState::retain_terminal_completion(
    std::uint64_t id, const core::workspace::TerminalCompletion &completion) {
  auto updated = store_->update([&](workspace::WorkspaceState &state) {
    // The record is looked up by id inside the update, since the terminal may have been removed
    // before this runs.
    auto it = state.terminals.find(id);
    if (it == state.terminals.end()) return core::ok(); // closed meanwhile: nothing to keep
    it->second.completion = completion;
    // A finished startup command must not run again when the terminal is restored.
    it->second.startup_command.reset();
    // Both forms of the startup command are cleared, because restoring copies each of them from
    // the record.
    it->second.startup_argv.clear();
    return core::ok();
  });
  if (!updated.ok()) return std::move(updated).error();
  return core::ok();
}

core::Status ArchiveHistory::save(const core::terminal::TerminalSnapshot &snapshot) {
  return archive_->save(snapshot);
}

core::Result<core::terminal::TerminalSnapshot> ArchiveHistory::read(std::uint64_t id) {
  return archive_->read(id);
}

} // namespace terminal_host::sessions
