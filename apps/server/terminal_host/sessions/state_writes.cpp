#include "apps/server/terminal_host/sessions/state_writes.h"

#include "core/log/log.h"

namespace terminal_host::sessions {

namespace {
const core::log::Target kLog("terminal_host::sessions");
} // namespace

terminal_threads::WriteDone save_working_folder(std::shared_ptr<TerminalStateStore> store,
                                                std::shared_ptr<FolderVisits> visits,
                                                std::uint64_t id, std::filesystem::path folder) {
  return terminal_threads::write([store = std::move(store), visits = std::move(visits), id,
                                  folder = std::move(folder)] {
    if (auto saved = store->update_terminal_cwd(id, folder); !saved.ok()) {
      kLog.error("save terminal working directory session_id={} error={}", id,
                 saved.error().report());
    }
    if (visits) visits->visit_at(folder, std::chrono::system_clock::now());
  });
}

terminal_threads::WriteDone save_program(std::shared_ptr<TerminalStateStore> store,
                                         std::uint64_t id,
                                         std::optional<std::vector<std::string>> argv) {
  return terminal_threads::write([store = std::move(store), id, argv = std::move(argv)] {
    if (auto saved = store->update_terminal_program(id, argv); !saved.ok()) {
      kLog.error("save terminal program session_id={} error={}", id, saved.error().report());
    }
  });
}

} // namespace terminal_host::sessions
