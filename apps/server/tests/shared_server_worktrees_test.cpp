// A window's worktree commands through the native service over QUIC, on a real repository with a
// local bare origin: the listing and its summaries, and a removal that closes the terminal
// working inside the deleted worktree; upstream standing (ahead, behind, gone) and the default
// branch each branch is weighed against; listings waiting for one of the host's four job permits,
// and stopped ones sending nothing more; a removal that finds a terminal that just moved in.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "apps/server/tests/support/git_fixture.h"
#include "apps/server/tests/support/manager_host.h"
#include "apps/server/tests/support/native_service.h"
#include "apps/server/tests/support/stuck_repository.h"
#include "apps/server/tests/support/worktree_repository.h"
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
    {
      const ClientCommand sending = ClientCommand(list);
      EXPECT_TRUE(co_await commands.send(sending));
    }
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
    {
      const ClientCommand sending = ClientCommand(create);
      EXPECT_TRUE(co_await commands.send(sending));
    }
    auto created = co_await next_event_of<event::Created>(commands);
    EXPECT_TRUE(created.ok());
    if (!created) co_return;

    command::RemoveWorktree remove;
    remove.request = 10;
    remove.from = main.string();
    remove.path = feature.string();
    remove.discard = true;
    {
      const ClientCommand sending = ClientCommand(remove);
      EXPECT_TRUE(co_await commands.send(sending));
    }
    auto removed = co_await next_event_of<event::WorktreeRemoved>(commands);
    EXPECT_TRUE(removed.ok());
    if (removed) {
      EXPECT_EQ(removed->error, std::nullopt);
    }
    EXPECT_FALSE(fs::exists(feature));
    EXPECT_TRUE(rig->host().terminal_folders().empty());
  });
}

// The request a listing's event belongs to; none for other events.
std::optional<std::uint32_t> listing_request(const ServerEvent &e) {
  if (const auto *v = std::get_if<event::Worktrees>(&e.value)) return v->request;
  if (const auto *v = std::get_if<event::WorktreeSummary>(&e.value)) return v->request;
  if (const auto *v = std::get_if<event::BranchSummary>(&e.value)) return v->request;
  return std::nullopt;
}

// Events up to the RemovalChecked answer of `request` (that answer last); none on a hang.
asio::awaitable<std::optional<std::vector<ServerEvent>>> until_checked(Channel &commands,
                                                                       std::uint32_t request) {
  std::vector<ServerEvent> seen;
  for (;;) {
    auto e = co_await commands.next();
    EXPECT_TRUE(e.ok()) << "waiting for RemovalChecked " << request;
    if (!e) co_return std::nullopt;
    seen.push_back(std::move(*e));
    const auto *checked = std::get_if<event::RemovalChecked>(&seen.back().value);
    if (checked && checked->request == request) co_return seen;
  }
}

ClientCommand check_removal(std::uint32_t request, const fs::path &from, const fs::path &path) {
  command::CheckRemoval check;
  check.request = request;
  check.from = from.string();
  check.path = path.string();
  return ClientCommand(check);
}

ClientCommand list_worktrees(std::uint32_t request, const fs::path &folder, bool branches) {
  command::ListWorktrees list;
  list.request = request;
  list.folder = folder.string();
  list.branches = branches;
  return ClientCommand(list);
}

// A repository "work" on branch ahead, 3 commits ahead of and 2 behind its upstream; a linked
// worktree "pruned" whose upstream branch was deleted on the remote; a branch forked whose
// remote is "fork". origin's HEAD names trunk (origin also has main); fork's HEAD names develop.
TEST(ServiceWorktrees, SummariesShowUpstreamStandingAndTheDefaultBranchWeighedAgainst) {
  host_test::GitFixture git;
  git.git("init -q --bare origin.git");
  git.git("symbolic-ref HEAD refs/heads/trunk", "origin.git");
  git.git("init -q --bare fork.git");
  git.git("symbolic-ref HEAD refs/heads/develop", "fork.git");
  git.git("init -q -b trunk work");
  git.git("commit -q --allow-empty -m root", "work");
  git.git("remote add origin ../origin.git", "work");
  git.git("remote add fork ../fork.git", "work");
  git.git("branch main", "work");
  git.git("push -q origin trunk main", "work");
  git.git("push -q fork trunk:develop", "work");
  git.git("fetch -q fork", "work");
  git.git("remote set-head origin -a", "work");
  git.git("remote set-head fork -a", "work");
  git.git("checkout -q -b ahead", "work");
  git.git("commit -q --allow-empty -m theirs-1", "work");
  git.git("commit -q --allow-empty -m theirs-2", "work");
  git.git("push -q -u origin ahead", "work");
  git.git("reset -q --hard trunk", "work");
  for (int k = 1; k <= 3; ++k) git.git("commit -q --allow-empty -m ours-" + std::to_string(k), "work");
  git.git("branch pruned trunk", "work");
  git.git("push -q -u origin pruned", "work");
  git.git("push -q origin --delete pruned", "work");
  git.git("worktree add -q ../pruned pruned", "work");
  git.git("branch forked trunk", "work");
  git.git("config branch.forked.remote fork", "work");
  const fs::path work = fs::canonical(git.folder() / "work");
  const fs::path pruned = fs::canonical(git.folder() / "pruned");

  run_service_test([&]() -> asio::awaitable<void> {
    auto rig = co_await ServiceRig::start();
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    Channel &commands = client->commands;
    {
      const ClientCommand sending = list_worktrees(1, work, true);
      EXPECT_TRUE(co_await commands.send(sending));
    }
    auto listed = co_await next_event_of<event::Worktrees>(commands);
    EXPECT_TRUE(listed.ok() && listed->repository);
    if (!listed || !listed->repository) co_return;
    EXPECT_EQ(listed->repository->worktrees.size(), 2u);

    std::map<std::string, event::WorktreeSummary> worktrees;
    std::map<std::string, core::worktrees::BranchSummary> branches;
    const std::set<std::string> weighed{"ahead", "forked", "main", "pruned"};
    while (worktrees.size() < 2 || branches.size() < weighed.size()) {
      auto e = co_await commands.next();
      EXPECT_TRUE(e.ok());
      if (!e) co_return;
      if (const auto *w = std::get_if<event::WorktreeSummary>(&e->value)) worktrees[w->path] = *w;
      if (const auto *b = std::get_if<event::BranchSummary>(&e->value)) {
        EXPECT_TRUE(weighed.contains(b->summary.branch)) << b->summary.branch;
        branches[b->summary.branch] = b->summary;
      }
    }
    const core::worktrees::WorktreeUpstream ahead{"origin/ahead", 3, 2, false};
    EXPECT_EQ(worktrees[work.string()].upstream, ahead);
    const core::worktrees::WorktreeUpstream gone{"origin/pruned", 0, 0, true};
    EXPECT_EQ(worktrees[pruned.string()].upstream, gone);

    // Every branch but the default one is weighed against the default branch: origin's HEAD
    // names trunk although origin has a main too; a branch whose remote is fork takes fork's.
    struct Case {
      std::string branch, base;
      std::uint32_t ahead, behind;
    };
    for (const Case &c : {Case{"ahead", "trunk", 3, 0}, Case{"pruned", "trunk", 0, 0},
                          Case{"main", "trunk", 0, 0}, Case{"forked", "develop", 0, 0}}) {
      EXPECT_EQ(branches[c.branch].base, c.base) << c.branch;
      EXPECT_EQ(branches[c.branch].ahead, c.ahead) << c.branch;
      EXPECT_EQ(branches[c.branch].behind, c.behind) << c.branch;
    }
  });
}

// A listing whose repository makes its worker wait sends nothing, and once stopped its worker is
// ended and it never sends anything, while the listings after it run; one stopped while
// summarising sends nothing after the stop.
TEST(ServiceWorktrees, AStoppedListingSendsNothingMoreAndTheNextOneRuns) {
  host_test::GitFixture git;
  host_test::make_worktree_repository(git);
  git.git("init -q -b main stuck");
  const fs::path stuck = fs::canonical(git.folder() / "stuck");
  fifo_in_config(stuck, "include", "path");
  for (int k = 0; k < 10; ++k) {
    const std::string name = "w" + std::to_string(k);
    git.git("worktree add -q -b " + name + " ../" + name, "main");
    git.write(name + "/" + name + ".txt", name + "\n");
  }
  const fs::path main = fs::canonical(git.folder() / "main");
  const fs::path feature = fs::canonical(git.folder() / "feature");
  const std::size_t rows = 12;
  // Far past the test's own waits: only the stop ends the stuck listing's worker.
  Workers workers(std::chrono::minutes(10));

  run_service_test([&]() -> asio::awaitable<void> {
    auto rig = co_await ServiceRig::start();
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    Channel &commands = client->commands;

    // A listing whose worker waits: the removal check sent after it is answered while it has
    // sent nothing. Stopped there, it never sends anything.
    {
      const ClientCommand sending = list_worktrees(1, stuck, true);
      EXPECT_TRUE(co_await commands.send(sending));
    }
    {
      const ClientCommand sending = check_removal(2, main, feature);
      EXPECT_TRUE(co_await commands.send(sending));
    }
    auto before = co_await until_checked(commands, 2);
    if (!before) co_return;
    for (const auto &e : *before) EXPECT_FALSE(listing_request(e)) << e.name();
    {
      const ClientCommand sending = ClientCommand(command::StopWorktrees{});
      EXPECT_TRUE(co_await commands.send(sending));
    }
    {
      const ClientCommand sending = list_worktrees(3, main, false);
      EXPECT_TRUE(co_await commands.send(sending));
    }
    // The newer listing runs.
    std::size_t summaries = 0;
    while (summaries < rows) {
      auto e = co_await commands.next();
      EXPECT_TRUE(e.ok());
      if (!e) co_return;
      const auto request = listing_request(*e);
      EXPECT_NE(request, std::optional<std::uint32_t>(1)) << "the stopped listing sent " << e->name();
      if (std::holds_alternative<event::WorktreeSummary>(e->value) && request == 3u) ++summaries;
    }

    // Stopped once its rows are in: nothing of it comes after the answers sent after the stop.
    {
      const ClientCommand sending = list_worktrees(4, main, true);
      EXPECT_TRUE(co_await commands.send(sending));
    }
    for (;;) {
      auto listed = co_await next_event_of<event::Worktrees>(commands);
      EXPECT_TRUE(listed.ok());
      if (!listed) co_return;
      if (listed->request == 4) break;
    }
    {
      const ClientCommand sending = ClientCommand(command::StopWorktrees{});
      EXPECT_TRUE(co_await commands.send(sending));
    }
    {
      const ClientCommand sending = check_removal(5, main, feature);
      EXPECT_TRUE(co_await commands.send(sending));
    }
    auto stopped = co_await until_checked(commands, 5);
    if (!stopped) co_return;
    {
      const ClientCommand sending = check_removal(6, main, feature);
      EXPECT_TRUE(co_await commands.send(sending));
    }
    auto after = co_await until_checked(commands, 6);
    if (!after) co_return;
    for (const auto &e : *after) EXPECT_FALSE(listing_request(e)) << "after the stop: " << e.name();
  });
}

// A terminal that has just moved into a worktree counts for its removal at once: the terminals'
// folders are looked up when the removal is weighed and made, not where they were last sampled.
TEST(ServiceWorktrees, ARemovalFindsATerminalThatJustMovedIn) {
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
    command::Create create;
    create.size = kWorktreeSize;
    create.cwd = main.string();
    {
      const ClientCommand sending = ClientCommand(create);
      EXPECT_TRUE(co_await commands.send(sending));
    }
    auto created = co_await next_event_of<event::Created>(commands);
    EXPECT_TRUE(created.ok());
    if (!created) co_return;
    const std::uint64_t id = created->session.id;

    const ClientCommand move(command::Input{id, core::terminal::TextInput{
                                                    "cd '" + feature.string() + "' && echo in-$((40+2))"}});
    core::terminal::KeyInput enter;
    enter.key = "Enter";
    EXPECT_TRUE(co_await commands.send(move));
    {
      const ClientCommand sending = ClientCommand(command::Input{id, enter});
      EXPECT_TRUE(co_await commands.send(sending));
    }
    const std::string screen = co_await dump_until(commands, id, "in-42", 600);
    EXPECT_NE(screen.find("in-42"), std::string::npos) << screen;

    {
      const ClientCommand sending = check_removal(1, main, feature);
      EXPECT_TRUE(co_await commands.send(sending));
    }
    auto checked = co_await next_event_of<event::RemovalChecked>(commands);
    EXPECT_TRUE(checked.ok() && checked->check);
    if (!checked || !checked->check) co_return;
    EXPECT_EQ(checked->check->terminals, 1u);

    command::RemoveWorktree remove;
    remove.request = 2;
    remove.from = main.string();
    remove.path = feature.string();
    remove.discard = true;
    {
      const ClientCommand sending = ClientCommand(remove);
      EXPECT_TRUE(co_await commands.send(sending));
    }
    auto removed = co_await next_event_of<event::WorktreeRemoved>(commands);
    EXPECT_TRUE(removed.ok() && !removed->error);
    EXPECT_FALSE(fs::exists(feature));
    for (const auto &[terminal, folder] : rig->host().terminal_folders()) {
      EXPECT_NE(terminal, id) << "still open in " << folder;
    }
  });
}

} // namespace
} // namespace terminal_host::test
