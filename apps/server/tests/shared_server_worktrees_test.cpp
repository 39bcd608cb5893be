// A window's worktree commands through the native service over QUIC, on a real repository with a
// local bare origin: the listing and its summaries, and a removal that closes the terminal
// working inside the deleted worktree.

#include <gtest/gtest.h>

#include "apps/server/tests/support/git_fixture.h"
#include "apps/server/tests/support/worktree_repository.h"
#include "apps/server/tests/support/manager_host.h"
#include "apps/server/tests/support/native_service.h"
#include "core/events/connection_events.h"
#include "core/events/worktree_events.h"

namespace terminal_host::test {
namespace {

namespace command = core::shared::command;
namespace event = core::shared::event;
namespace fs = std::filesystem;

constexpr core::terminal::TerminalSize kWorktreeSize{80, 24, 8, 16};


TEST(ServiceWorktrees, AListingThenARemovalThatClosesTheTerminalInside) {
  host_test::GitFixture git;
  host_test::make_worktree_repository(git);
  const fs::path main = fs::canonical(git.folder() / "main");
  const fs::path feature = fs::canonical(git.folder() / "feature");

  TempFolder home;
  run_service_test([&]() -> asio::awaitable<void> {
    ServiceOptions options{.host = manager_host(home)};
    auto rig = co_await ServiceRig::start(std::move(options));
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    Channel &commands = client->commands;

    command::ListWorktrees list;
    list.request = 9;
    list.folder = main.string();
    list.branches = true;
    EXPECT_TRUE(co_await commands.send(ClientCommand(list)));
    auto listed = co_await next_event_of<event::Worktrees>(commands);
    EXPECT_TRUE(listed.ok() && listed->repository);
    if (!listed || !listed->repository) co_return;
    EXPECT_EQ(listed->request, 9u);
    EXPECT_EQ(listed->repository->worktrees.size(), 2u);
    EXPECT_EQ(listed->repository->current, main.string());
    for (int i = 0; i < 2; ++i) {
      auto summary = co_await next_event_of<event::WorktreeSummary>(commands);
      EXPECT_TRUE(summary.ok() && summary->changes);
    }
    auto branch = co_await next_event_of<event::BranchSummary>(commands);
    EXPECT_TRUE(branch.ok());
    if (branch) {
      EXPECT_EQ(branch->summary.branch, "feature");
      EXPECT_EQ(branch->summary.ahead, 2u);
      EXPECT_EQ(branch->summary.behind, 0u);
    }

    command::Create create;
    create.size = kWorktreeSize;
    create.cwd = feature.string();
    EXPECT_TRUE(co_await commands.send(ClientCommand(create)));
    auto created = co_await next_event_of<event::Created>(commands);
    EXPECT_TRUE(created.ok());
    if (!created) co_return;

    command::RemoveWorktree remove;
    remove.request = 10;
    remove.from = main.string();
    remove.path = feature.string();
    remove.discard = true;
    EXPECT_TRUE(co_await commands.send(ClientCommand(remove)));
    auto removed = co_await next_event_of<event::WorktreeRemoved>(commands);
    EXPECT_TRUE(removed.ok());
    if (removed) {
      EXPECT_EQ(removed->error, std::nullopt);
    }
    EXPECT_FALSE(fs::exists(feature));
    EXPECT_TRUE(rig->host().terminal_folders().empty());
  });
}

} // namespace
} // namespace terminal_host::test
