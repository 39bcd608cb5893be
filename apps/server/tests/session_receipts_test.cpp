// The session manager keeps the execution receipts beside its workspace file: a fresh start
// settles the runs the last daemon left unfinished, the adoption of a live upgrade keeps them,
// and a manager without a workspace file keeps its receipts in memory only.

#include "apps/server/terminal_host/sessions/manager.h"
#include "apps/server/terminal_host/workspace/store.h"
#include "apps/server/tests/support/await.h"
#include "apps/server/tests/support/pty_helpers.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace terminal_host::sessions {
namespace {

namespace fs = std::filesystem;
using core::execution::ExecutionState;

ManagerConfig config_in(const fs::path& state) {
  ManagerConfig config = ManagerConfig::defaults();
  config.workspace_path = state / "workspace.json";
  return config;
}

TEST(SessionReceipts, TheStoreOpensBesideTheWorkspace) {
  test::TempFolder state;
  const auto journal = state.path() / "executions.jsonl";
  auto workspace = *workspace::WorkspaceStore::open(state.path() / "workspace.json");
  core::execution::ExecutionRequest request;
  request.request_id = *core::execution::RequestId::parse(fmt::format("req_{:032x}", 7));
  request.argv = {"make"};
  {
    auto manager = SessionManager::with_store(config_in(state.path()), workspace);
    ASSERT_TRUE(manager.ok()) << manager.error().joined();
    // Accepted now, so the pruning each new manager runs keeps it.
    auto filed = test::await(manager->execution_store()->receive(
        request, "host", manager->workspace_id(), *executions::now_ms()));
    ASSERT_TRUE(filed.ok()) << filed.error().joined();
    EXPECT_EQ(manager->active_execution_count(), 1u);
  }
  EXPECT_TRUE(fs::exists(journal));
  EXPECT_TRUE(fs::exists(state.path() / "executions.execution-key"));
  {
    // An adoption takes the run over as it is.
    auto manager = SessionManager::with_store(config_in(state.path()), workspace, false);
    ASSERT_TRUE(manager.ok());
    EXPECT_EQ(manager->active_execution_count(), 1u);
  }
  {
    // A fresh start knows the run's end was never seen.
    auto manager = SessionManager::with_store(config_in(state.path()), workspace);
    ASSERT_TRUE(manager.ok());
    EXPECT_EQ(manager->active_execution_count(), 0u);
    const auto settled = manager->execution_store()->get_by_request(request.request_id);
    ASSERT_TRUE(settled);
    EXPECT_EQ(settled->state, ExecutionState::InterruptedUnknown);
  }
  // A journal that cannot be read stops the manager from being built.
  fs::resize_file(journal, 5);
  auto refused = SessionManager::with_store(config_in(state.path()), workspace);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "execution receipt line is incomplete");

  ManagerConfig memory = ManagerConfig::defaults();
  auto in_memory = SessionManager::with_store(memory, workspace);
  ASSERT_TRUE(in_memory.ok());
  EXPECT_TRUE(in_memory->execution_store()->list().empty());
}

} // namespace
} // namespace terminal_host::sessions
