/*
 * Builds a session host for tests by opening a workspace store without a path, setting shell,
 * folders and environment in the default configuration, and wrapping the resulting manager.
 */
#include "apps/server/tests/support/shell_host.h"

#include <stdexcept>

#include "apps/server/terminal_host/sessions/manager.h"
#include "apps/server/terminal_host/shared_server/manager_host.h"

namespace terminal_host::test {

std::shared_ptr<shared_server::SessionHost> shell_host(const TempFolder &home) {
  auto store = workspace::WorkspaceStore::open(std::nullopt);
  // A failed set-up step throws its report, so callers never receive a null host from here.
  if (!store) throw std::runtime_error(store.error().report());
  auto config = sessions::ManagerConfig::defaults();
  config.terminal.shell = "/bin/sh";
  config.terminal.home = home.path();
  config.terminal.cwd = home.path();
  config.environment = {{"HOME", home.path().string()}, {"PS1", "$ "}};
  auto manager = sessions::SessionManager::with_store(std::move(config), *store);
  if (!manager) throw std::runtime_error(manager.error().report());
  return shared_server::host_over(std::move(*manager), 64);
}

} // namespace terminal_host::test
