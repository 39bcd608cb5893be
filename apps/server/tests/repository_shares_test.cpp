// Windows share the repository workers, and a read that waits for one holds no thread of the
// host: windows whose repositories make every worker they get wait for ever leave another
// window's status, commits, change lists, histories and worktree listings answered at once. The
// stuck workers are given far longer than the test waits, so only the sharing (never a deadline)
// can let the other window through; a host that held a thread or a host-wide permit per stuck read
// would leave it unanswered.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "apps/server/terminal_host/repository/worker/worker.h"
#include "apps/server/terminal_host/shared_server/views/connection_views.h"
#include "apps/server/tests/support/git_fixture.h"
#include "apps/server/tests/support/native_service.h"
#include "apps/server/tests/support/stuck_repository.h"
#include "core/commands/diff_commands.h"
#include "core/commands/history_commands.h"
#include "core/commands/worktree_commands.h"
#include "core/events/connection_events.h"
#include "core/events/history_events.h"
#include "core/events/worktree_events.h"

namespace terminal_host::test {
namespace repository_shares_test {

namespace command = core::shared::command;
namespace event = core::shared::event;
namespace fs = std::filesystem;
namespace worker = repository::worker;
using namespace std::chrono_literals;

// What the stuck workers are given: far past the test's waits.
constexpr std::chrono::minutes kStuck{10};
// How long another window's answer may take beside them: ample for a checked build on two busy
// processors (a healthy read takes a second or two there), far below the stuck workers' time.
constexpr std::chrono::seconds kPrompt{45};

// A repository of one commit with an uncommitted change.
fs::path make_repository(host_test::GitFixture &git, const std::string &name) {
  git.git("init -q -b main " + name);
  git.write(name + "/a.txt", "a\n");
  git.git("add -A", name);
  git.git("commit -qm first", name);
  git.write(name + "/a.txt", "a\nmore\n");
  return fs::canonical(git.folder() / name);
}

std::string head_of(host_test::GitFixture &git, const fs::path &at) {
  std::string head = git.git("rev-parse HEAD", at);
  head.resize(40);
  return head;
}

// HEAD's commit a FIFO: every read of the commit (a commit, a history's walk) waits for ever.
void stuck_head(host_test::GitFixture &git, const fs::path &at) {
  const std::string head = head_of(git, at);
  fifo_at(at / ".git/objects" / head.substr(0, 2) / head.substr(2));
}

// The first event of type E that `wanted` accepts, when it comes within `limit`.
template <class E>
asio::awaitable<std::optional<E>> within(Channel &channel, std::chrono::milliseconds limit,
                                         std::function<bool(const E &)> wanted) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= 0ms) co_return std::nullopt;
    auto e = co_await channel.next(left);
    if (!e) co_return std::nullopt;
    if (auto *found = std::get_if<E>(&e->value); found && wanted(*found)) co_return *found;
  }
}

// Whether `holds` comes to be true (looked at every 20 ms, for at most `limit`).
asio::awaitable<bool> comes_true(std::function<bool()> holds, std::chrono::milliseconds limit) {
  const auto executor = co_await asio::this_coro::executor;
  for (auto waited = 0ms; waited < limit; waited += 20ms) {
    if (holds()) co_return true;
    asio::steady_timer tick(executor, 20ms);
    co_await tick.async_wait(asio::use_awaitable);
  }
  co_return holds();
}

// The healthy window's change list of `folder`, whole and without error, within `kPrompt`.
asio::awaitable<bool> change_list_answered(Channel &channel, std::uint32_t diff,
                                           const fs::path &folder) {
  EXPECT_TRUE(
      co_await channel.send(ClientCommand(command::OpenWorktreeDiff{diff, folder.string(), {}})));
  auto files = co_await within<event::WorktreeFiles>(
      channel, kPrompt, [diff](const event::WorktreeFiles &f) { return f.diff == diff; });
  EXPECT_TRUE(files) << "no change list within " << kPrompt.count() << " s";
  if (!files) co_return false;
  EXPECT_FALSE(files->error) << *files->error;
  EXPECT_EQ(files->files.size(), 1u);
  co_return files && !files->error;
}

TEST(RepositoryShares, AWindowsStuckCommitReadsLeaveAnotherWindowAnswered) {
  host_test::GitFixture git;
  const fs::path stuck = make_repository(git, "stuck");
  const std::string stuck_commit = head_of(git, stuck);
  stuck_head(git, stuck);
  const fs::path healthy = make_repository(git, "healthy");
  const std::string healthy_commit = head_of(git, healthy);
  Workers workers(kStuck);
  run_service_test([&]() -> asio::awaitable<void> {
    auto rig = co_await ServiceRig::start();
    auto hostile = co_await connect_client(*rig);
    auto other = co_await connect_client(*rig);
    EXPECT_TRUE(hostile.ok() && other.ok());
    if (!hostile || !other) co_return;

    // Sixteen reads of the stuck commit: the window's bound lets some run, the rest are
    // refused at once, saying why.
    constexpr std::uint32_t kReads = 16;
    for (std::uint32_t request = 1; request <= kReads; ++request) {
      const ClientCommand read(command::ReadCommit{request, stuck.string(), stuck_commit});
      EXPECT_TRUE(co_await hostile->commands.send(read));
    }
    const std::size_t running = shared_server::kMaxCommitReads;
    for (std::size_t refused = 0; refused < kReads - running; ++refused) {
      auto answer = co_await within<event::Commit>(hostile->commands, kPrompt,
                                                   [](const event::Commit &) { return true; });
      EXPECT_TRUE(answer && answer->error == shared_server::kTooManyCommitReads)
          << (answer ? answer->error.value_or("a commit") : "no answer");
      if (!answer) co_return;
    }
    EXPECT_TRUE(co_await comes_true([&] { return worker::running() == running; }, kPrompt));

    // The other window is answered beside them.
    EXPECT_TRUE(co_await other->commands.send(ClientCommand(command::GetServerStatus{})));
    auto status = co_await within<event::ServerStatus>(
        other->commands, kPrompt, [](const event::ServerStatus &) { return true; });
    EXPECT_TRUE(status) << "no status within " << kPrompt.count() << " s";
    const ClientCommand read(command::ReadCommit{100, healthy.string(), healthy_commit});
    EXPECT_TRUE(co_await other->commands.send(read));
    auto commit = co_await within<event::Commit>(
        other->commands, kPrompt, [](const event::Commit &c) { return c.request == 100; });
    EXPECT_TRUE(commit && commit->detail && commit->detail->message == "first")
        << (commit ? commit->error.value_or("") : "no commit within the bound");
    EXPECT_TRUE(co_await change_list_answered(other->commands, 1, healthy));

    // The stuck reads end when their workers do, each answered with the workers' error.
    worker::stop_all();
    for (std::size_t answered = 0; answered < running; ++answered) {
      auto answer = co_await within<event::Commit>(hostile->commands, kPrompt,
                                                   [](const event::Commit &) { return true; });
      EXPECT_TRUE(answer && answer->error && answer->error->starts_with(worker::kUnreadable))
          << (answer ? answer->error.value_or("a commit") : "no answer");
    }
  });
}

TEST(RepositoryShares, FiveWindowsOfStuckRepositoriesLeaveASixthItsChangesHistoryAndListing) {
  host_test::GitFixture git;
  constexpr int kHostile = 5;
  // Each hostile window opens four change lists whose ignore file is a FIFO and four histories
  // whose HEAD commit is one: all the changes and histories a window may have open.
  std::vector<std::vector<fs::path>> lists(kHostile), histories(kHostile);
  for (int w = 0; w < kHostile; ++w) {
    for (std::size_t k = 0; k < shared_server::kMaxDiffs; ++k) {
      const fs::path at = make_repository(git, fmt::format("list{}-{}", w, k));
      fifo_at(at / ".gitignore");
      lists[w].push_back(at);
    }
    for (std::size_t k = 0; k < shared_server::kMaxHistories; ++k) {
      const fs::path at = make_repository(git, fmt::format("history{}-{}", w, k));
      stuck_head(git, at);
      histories[w].push_back(at);
    }
  }
  const fs::path healthy = make_repository(git, "healthy");
  Workers workers(kStuck);
  run_service_test([&]() -> asio::awaitable<void> {
    auto rig = co_await ServiceRig::start();
    std::vector<NativeClient> hostile;
    for (int w = 0; w < kHostile; ++w) {
      auto client = co_await connect_client(*rig);
      EXPECT_TRUE(client.ok());
      if (!client) co_return;
      hostile.push_back(std::move(*client));
    }
    auto other = co_await connect_client(*rig);
    EXPECT_TRUE(other.ok());
    if (!other) co_return;

    for (int w = 0; w < kHostile; ++w) {
      Channel &commands = hostile[w].commands;
      for (std::uint32_t k = 0; k < lists[w].size(); ++k) {
        const ClientCommand open(command::OpenWorktreeDiff{k + 1, lists[w][k].string(), {}});
        EXPECT_TRUE(co_await commands.send(open));
      }
      for (std::uint32_t k = 0; k < histories[w].size(); ++k) {
        const ClientCommand open(
            command::OpenHistory{k + 1, histories[w][k].string(), std::nullopt, false, {}});
        EXPECT_TRUE(co_await commands.send(open));
      }
    }
    // Every window's stuck work holds its share of the workers, and more of it waits.
    const auto settings = worker::settings();
    const std::size_t shares = kHostile * (settings.most / kHostile);
    EXPECT_TRUE(co_await comes_true(
        [&] { return worker::running() == shares && worker::waiting() > 0; }, kPrompt))
        << worker::running() << " running, " << worker::waiting() << " waiting";

    // The sixth window's change list, history and worktree listing are each answered.
    Channel &commands = other->commands;
    EXPECT_TRUE(co_await change_list_answered(commands, 1, healthy));
    {
      const ClientCommand open(command::OpenHistory{1, healthy.string(), std::nullopt, false, {}});
      EXPECT_TRUE(co_await commands.send(open));
      auto opened = co_await within<event::HistoryOpened>(
          commands, kPrompt, [](const event::HistoryOpened &o) { return o.history == 1; });
      EXPECT_TRUE(opened && !opened->error && opened->walked == 1u)
          << (opened ? opened->error.value_or("") : "no history within the bound");
    }
    {
      command::ListWorktrees list;
      list.request = 7;
      list.folder = healthy.string();
      EXPECT_TRUE(co_await commands.send(ClientCommand(list)));
      auto summary = co_await within<event::WorktreeSummary>(
          commands, kPrompt, [](const event::WorktreeSummary &s) { return s.request == 7; });
      EXPECT_TRUE(summary && summary->changes && !summary->error)
          << (summary ? summary->error.value_or("") : "no summary within the bound");
    }
    worker::stop_all();
  });
}

// A window closes a change list while its listing burns a processor in a worker: the worker is
// gone (killed and reaped, its place given back) within a second, not at its bound.
TEST(RepositoryShares, AClosedChangeListsWorkerIsGoneWithinASecond) {
  host_test::GitFixture git;
  const fs::path burning = make_repository(git, "burning");
  burning_ignore(burning);
  Workers workers(kStuck);
  run_service_test([&]() -> asio::awaitable<void> {
    auto rig = co_await ServiceRig::start();
    auto window = co_await connect_client(*rig);
    EXPECT_TRUE(window.ok());
    if (!window) co_return;
    Channel &commands = window->commands;
    EXPECT_TRUE(co_await commands.send(
        ClientCommand(command::OpenWorktreeDiff{1, burning.string(), {}})));
    EXPECT_TRUE(co_await comes_true([] { return busiest_worker_ms() > 300; }, kPrompt))
        << "the walk did not burn";
    EXPECT_EQ(worker::running(), 1u);

    EXPECT_TRUE(co_await commands.send(ClientCommand(command::CloseWorktreeDiff{1})));
    const auto closed = std::chrono::steady_clock::now();
    EXPECT_TRUE(co_await comes_true([] { return worker::running() == 0; }, kPrompt));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - closed);
    EXPECT_LT(took, 1s) << took.count() << " ms";
    std::cout << "the closed change list's worker was gone after " << took.count() << " ms\n";
  });
}

// Two windows whose stuck work takes every worker there is: a third window's change list is
// answered all the same, as a stuck holder is let go for it, never the other way round.
TEST(RepositoryShares, WhenStuckWorkTakesEveryWorkerAStuckHolderGivesWay) {
  host_test::GitFixture git;
  constexpr int kHostile = 2;
  std::vector<fs::path> lists, histories;
  for (int k = 0; k < kHostile * static_cast<int>(shared_server::kMaxDiffs); ++k) {
    lists.push_back(make_repository(git, fmt::format("list{}", k)));
    fifo_at(lists.back() / ".gitignore");
  }
  for (int k = 0; k < kHostile * static_cast<int>(shared_server::kMaxHistories); ++k) {
    histories.push_back(make_repository(git, fmt::format("history{}", k)));
    stuck_head(git, histories.back());
  }
  const fs::path healthy = make_repository(git, "healthy");
  Workers workers(kStuck);
  ASSERT_EQ(worker::settings().most, lists.size() + histories.size());
  run_service_test([&]() -> asio::awaitable<void> {
    auto rig = co_await ServiceRig::start();
    std::vector<NativeClient> hostile;
    for (int w = 0; w < kHostile; ++w) {
      auto client = co_await connect_client(*rig);
      EXPECT_TRUE(client.ok());
      if (!client) co_return;
      hostile.push_back(std::move(*client));
    }
    auto other = co_await connect_client(*rig);
    EXPECT_TRUE(other.ok());
    if (!other) co_return;
    for (int w = 0; w < kHostile; ++w) {
      for (std::uint32_t k = 0; k < shared_server::kMaxDiffs; ++k) {
        const fs::path &at = lists[w * shared_server::kMaxDiffs + k];
        const ClientCommand open(command::OpenWorktreeDiff{k + 1, at.string(), {}});
        EXPECT_TRUE(co_await hostile[w].commands.send(open));
      }
      for (std::uint32_t k = 0; k < shared_server::kMaxHistories; ++k) {
        const fs::path &at = histories[w * shared_server::kMaxHistories + k];
        const ClientCommand open(command::OpenHistory{k + 1, at.string(), std::nullopt, false, {}});
        EXPECT_TRUE(co_await hostile[w].commands.send(open));
      }
    }
    const std::size_t every = worker::settings().most;
    EXPECT_TRUE(co_await comes_true([&] { return worker::running() == every; }, kPrompt))
        << worker::running() << " running";

    EXPECT_TRUE(co_await change_list_answered(other->commands, 1, healthy));
    worker::stop_all();
  });
}

} // namespace repository_shares_test
} // namespace terminal_host::test
