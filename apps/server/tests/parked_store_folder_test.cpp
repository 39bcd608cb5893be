// Where a session manager's parked checkpoints go: beside its workspace file, decided by the first
// manager of the process. Its own program: the store's folder is set once per process.

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "apps/server/terminal_host/sessions/manager.h"
#include "apps/server/terminal_host/sessions/parked_store.h"
#include "apps/server/tests/support/pty_helpers.h"

namespace terminal_host::sessions {
namespace {

namespace fs = std::filesystem;

// The folder of the store's unnamed file, as the process's descriptor table names it.
fs::path store_folder(const parked_store::Store &store) {
  std::error_code ec;
  const fs::path target =
      fs::read_symlink("/proc/self/fd/" + std::to_string(store.fd()), ec);
  return target.parent_path();
}

std::optional<SessionManager> manager_over(const fs::path &workspace) {
  auto store = workspace::WorkspaceStore::open(workspace);
  EXPECT_TRUE(store.ok());
  if (!store.ok()) return std::nullopt;
  ManagerConfig config = ManagerConfig::defaults();
  config.workspace_path = workspace;
  config.terminal.shell = "/bin/sh";
  auto manager = SessionManager::with_store(std::move(config), *store);
  EXPECT_TRUE(manager.ok());
  if (!manager.ok()) return std::nullopt;
  return std::move(*manager);
}

TEST(ParkedStoreFolder, TheFirstManagersWorkspaceFolderHoldsTheStore) {
  test::TempFolder first;
  test::TempFolder second;
  auto one = manager_over(first.path() / "workspace.json");
  auto two = manager_over(second.path() / "workspace.json");
  ASSERT_TRUE(one && two);
  auto store = parked_store::store();
  ASSERT_TRUE(store);
  EXPECT_EQ(store_folder(*store), first.path());
  // Nothing of it shows in the folder.
  for (const auto &entry : fs::directory_iterator(first.path())) {
    EXPECT_EQ(entry.path().filename().string().rfind(".parked-", 0), std::string::npos);
  }
}

} // namespace
} // namespace terminal_host::sessions
