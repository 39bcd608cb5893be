#pragma once
// The owner's state writes as they reach the saved workspace and the terminal archive: the
// workspace store and the archive seen through the interfaces of state_writes.h.

#include <memory>

#include "apps/server/terminal_host/sessions/state_writes.h"
#include "apps/server/terminal_host/terminal_archive/terminal_archive.h"
#include "apps/server/terminal_host/workspace/store.h"

namespace terminal_host::sessions {

class WorkspaceTerminalState : public TerminalStateStore {
public:
  explicit WorkspaceTerminalState(std::shared_ptr<workspace::WorkspaceStore> store)
      : store_(std::move(store)) {}

  core::Status update_terminal_cwd(std::uint64_t id, const std::filesystem::path &folder) override;
  core::Status
  update_terminal_program(std::uint64_t id,
                          const std::optional<std::vector<std::string>> &argv) override;
  core::Status
  retain_terminal_completion(std::uint64_t id,
                             const core::workspace::TerminalCompletion &completion) override;

private:
  std::shared_ptr<workspace::WorkspaceStore> store_;
};

class ArchiveHistory : public HistoryArchive {
public:
  explicit ArchiveHistory(std::shared_ptr<terminal_archive::TerminalArchive> archive)
      : archive_(std::move(archive)) {}

  core::Status save(const core::terminal::TerminalSnapshot &snapshot) override;
  core::Result<core::terminal::TerminalSnapshot> read(std::uint64_t id) override;

private:
  std::shared_ptr<terminal_archive::TerminalArchive> archive_;
};

} // namespace terminal_host::sessions
