// A finished terminal's completion and final screen through the real workspace store and
// terminal archive, also when the workspace file cannot be written for a while.

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "apps/server/terminal_host/sessions/saved_state.h"
#include "apps/server/terminal_host/sessions/session_handle.h"
#include "apps/server/tests/support/await.h"
#include "apps/server/tests/support/pty_helpers.h"

namespace terminal_host::sessions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::workspace::TerminalCompletion;
using core::workspace::TerminalCompletionKind;
using core::workspace::TerminalRecord;
using test::await;

constexpr std::uint64_t kId = 80;

// The store and the archive are opened on the same workspace path inside a folder of their own, so
// a test can take that folder away and hit every write below it.
class SavedState : public testing::Test {
protected:
  void SetUp() override {
    folder = temp.path() / "state";
    store = workspace::WorkspaceStore::open(folder / "workspace.json").value();
    store
        ->update([](workspace::WorkspaceState &ws) {
          TerminalRecord r;
          r.id = kId;
          r.group = {1, "main"};
          r.name = "build";
          r.size = {80, 24, 8, 16};
          // Both halves are looked for later: "built" on the archived screen and 4 as the exit
          // code.
          r.startup_argv = {"sh", "-c", "echo built; exit 4"};
          ws.insert_terminal(r);
          return core::ok();
        })
        .value();
    archive = std::make_shared<terminal_archive::TerminalArchive>(folder / "workspace.json", "ws");
  }

  // Starts the terminal from the command the store has on record. Both flags are set before the
  // wake, so the owner finds them when it looks.
  std::unique_ptr<SessionTask> start() {
    StartRequest r;
    r.id = kId;
    r.size = {80, 24, 8, 16};
    r.config.startup_argv = store->snapshot().terminals.at(kId).startup_argv;
    r.env = {{"HOME", temp.path().string()}};
    r.links.state_store = std::make_shared<WorkspaceTerminalState>(store);
    r.links.archive = std::make_shared<ArchiveHistory>(archive);
    auto task = await(SessionTask::start(std::move(r)));
    EXPECT_TRUE(task.ok());
    (*task)->shared()->events_enabled.store(true);
    (*task)->shared()->release_startup.store(true);
    (*task)->commands().wake();
    return std::move(*task);
  }

  // Polls snapshots every 20 ms, since the completion is written from the session's side. Past the
  // limit it gives nullopt, which the tests turn into a failure.
  std::optional<TerminalCompletion> completion_within(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto c = store->snapshot().terminals.at(kId).completion) return c;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }

  test::TempFolder temp;
  fs::path folder;
  std::shared_ptr<workspace::WorkspaceStore> store;
  std::shared_ptr<terminal_archive::TerminalArchive> archive;
};

TEST_F(SavedState, AFinishedStartupCommandIsKeptAsACompletionAndNotRunAgain) {
  auto task = start();
  auto completion = completion_within(10s);
  ASSERT_TRUE(completion);
  EXPECT_EQ(*completion, (TerminalCompletion{TerminalCompletionKind::Finished, 4, std::nullopt}));
  const TerminalRecord record = store->snapshot().terminals.at(kId);
  // The emptied command is what keeps a later start from running it again.
  EXPECT_TRUE(record.startup_argv.empty());
  EXPECT_FALSE(record.startup_command);
  // Read without waiting, so the test also relies on the final screen being archived by the time
  // the completion can be seen.
  auto history = archive->read(kId);
  ASSERT_TRUE(history.ok()) << history.error().report();
  EXPECT_TRUE(history->exited);
  ASSERT_TRUE(history->checkpoint);
  EXPECT_NE(history->checkpoint->find("built"), std::string::npos);
  (void)await(task->stop_and_join());
}

TEST_F(SavedState, ACompletionThatCouldNotBeWrittenIsWrittenOnceTheFileCanBe) {
  // The state folder gives way to a file: every commit fails until it is back.
  const fs::path aside = temp.path() / "aside";
  fs::rename(folder, aside);
  std::ofstream(folder) << "not a folder";
  auto task = start();
  // Time for the short command to end and for its completion to be tried against the missing
  // folder. The snapshot must then not show a completion that was not stored.
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(store->snapshot().terminals.at(kId).completion);

  // The file has to go first, because a folder cannot be renamed onto a regular file.
  fs::remove(folder);
  fs::rename(aside, folder);
  // Nothing prompts the session after the folder returns, so the completion can appear only if the
  // session tries again by itself.
  auto completion = completion_within(10s);
  ASSERT_TRUE(completion);
  EXPECT_EQ(completion->exit_code, 4);
  EXPECT_TRUE(store->snapshot().terminals.at(kId).startup_argv.empty());
  (void)await(task->stop_and_join());
}

} // namespace
} // namespace terminal_host::sessions
