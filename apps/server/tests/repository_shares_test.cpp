// Windows share the repository workers, and a read that waits for one holds no thread of the
// host: windows whose repositories make every worker they get wait for ever leave another
// window's status, commits, change lists, histories and worktree listings answered at once. The
// stuck workers are given far longer than the test waits, so only the sharing (never a deadline)
// can let the other window through; a host that held a thread or a host-wide permit per stuck read
// would leave it unanswered. A crowd of windows each holding every stuck read it may, or windows
// whose reads keep working without end, leave a newcomer answered promptly; a burst of healthy
// reads from one window waits its turn and is answered whole.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "apps/server/terminal_host/repository/worker/shares.h"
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
// How long a newcomer's answer may take beside a crowd that holds every worker: what a window
// waits for its answer, with room for the checked build's slower workers on busy processors.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SHARES_TEST_CHECKED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(SHARES_TEST_CHECKED)
constexpr std::chrono::milliseconds kPromptly{30000};
#else
constexpr std::chrono::milliseconds kPromptly{3000};
#endif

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

// `count` windows connected to the rig; fewer (the failure reported) when one could not connect.
asio::awaitable<std::vector<NativeClient>> connect_windows(ServiceRig &rig, int count) {
  std::vector<NativeClient> windows;
  for (int w = 0; w < count; ++w) {
    auto client = co_await connect_client(rig);
    EXPECT_TRUE(client.ok());
    if (!client) break;
    windows.push_back(std::move(*client));
  }
  co_return windows;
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

    // Reads of the stuck commit past the window's bound: its share runs, the rest of its
    // bound waits, and the reads past it are refused at once, saying why.
    constexpr std::uint32_t kReads = shared_server::kMaxCommitReads + 4;
    for (std::uint32_t request = 1; request <= kReads; ++request) {
      const ClientCommand read(command::ReadCommit{request, stuck.string(), stuck_commit});
      EXPECT_TRUE(co_await hostile->commands.send(read));
    }
    for (std::size_t refused = 0; refused < kReads - shared_server::kMaxCommitReads; ++refused) {
      auto answer = co_await within<event::Commit>(hostile->commands, kPrompt,
                                                   [](const event::Commit &) { return true; });
      EXPECT_TRUE(answer && answer->error == shared_server::kTooManyCommitReads)
          << (answer ? answer->error.value_or("a commit") : "no answer");
      if (!answer) co_return;
    }
    const std::size_t share = worker::share_of(worker::settings().most, 1);
    const std::size_t waiting = shared_server::kMaxCommitReads - share;
    EXPECT_TRUE(co_await comes_true(
        [&] { return worker::running() == share && worker::waiting() == waiting; }, kPrompt))
        << worker::running() << " running, " << worker::waiting() << " waiting";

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

    // The stuck reads end when their workers do, each answered with the workers' error, and
    // so do those that waited.
    worker::stop_all();
    for (std::size_t answered = 0; answered < shared_server::kMaxCommitReads; ++answered) {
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
    std::vector<NativeClient> hostile = co_await connect_windows(*rig, kHostile);
    std::vector<NativeClient> others = co_await connect_windows(*rig, 1);
    if (hostile.size() != static_cast<std::size_t>(kHostile) || others.empty()) co_return;
    NativeClient *other = &others.front();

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
    std::vector<NativeClient> hostile = co_await connect_windows(*rig, kHostile);
    std::vector<NativeClient> others = co_await connect_windows(*rig, 1);
    if (hostile.size() != static_cast<std::size_t>(kHostile) || others.empty()) co_return;
    NativeClient *other = &others.front();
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

// One window that asks for many commits of a healthy repository at once (rows selected
// together, a page read ahead) has each of them answered: past its share of the workers the
// reads wait their turn, and none is refused.
TEST(RepositoryShares, ABurstOfHealthyCommitReadsIsAnsweredWhole) {
  host_test::GitFixture git;
  const fs::path healthy = make_repository(git, "healthy");
  constexpr int kCommits = 12;
  std::vector<std::string> commits;
  for (int i = 0; i < kCommits; ++i) {
    git.git("commit -q --allow-empty -m c" + std::to_string(i), healthy);
    commits.push_back(head_of(git, healthy));
  }
  Workers workers(kStuck);
  run_service_test([&]() -> asio::awaitable<void> {
    auto rig = co_await ServiceRig::start();
    auto window = co_await connect_client(*rig);
    EXPECT_TRUE(window.ok());
    if (!window) co_return;
    constexpr int kBursts = 3;
    std::uint32_t request = 0;
    for (int burst = 0; burst < kBursts; ++burst) {
      for (const std::string &commit : commits) {
        const ClientCommand read(command::ReadCommit{++request, healthy.string(), commit});
        EXPECT_TRUE(co_await window->commands.send(read));
      }
      std::vector<bool> answered(kCommits, false);
      for (int n = 0; n < kCommits; ++n) {
        auto answer = co_await within<event::Commit>(window->commands, kPrompt,
                                                     [](const event::Commit &) { return true; });
        EXPECT_TRUE(answer) << burst << ": " << n << " of " << kCommits << " answered";
        if (!answer) co_return;
        EXPECT_TRUE(answer->detail) << answer->request << ": " << answer->error.value_or("");
        const int i = static_cast<int>((answer->request - 1) % kCommits);
        if (answer->detail) {
          EXPECT_EQ(answer->detail->id, commits[i]);
          EXPECT_EQ(answer->detail->message, "c" + std::to_string(i));
          answered[i] = true;
        }
      }
      EXPECT_EQ(std::count(answered.begin(), answered.end(), true), kCommits) << burst;
    }
  });
}

// What a newcomer's healthy reads took beside a crowd.
struct Newcomer {
  std::chrono::milliseconds change_list{};
  std::chrono::milliseconds history{};
  std::chrono::milliseconds page{};
};

// The newcomer's change list, history and first page of `healthy`, each answered within
// `kPromptly`, and how long each took.
asio::awaitable<Newcomer> newcomer_answered(Channel &commands, const fs::path &healthy) {
  using Clock = std::chrono::steady_clock;
  const auto since = [](Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  };
  Newcomer took;
  auto start = Clock::now();
  EXPECT_TRUE(co_await commands.send(
      ClientCommand(command::OpenWorktreeDiff{1, healthy.string(), {}})));
  auto files = co_await within<event::WorktreeFiles>(
      commands, kPrompt, [](const event::WorktreeFiles &f) { return f.diff == 1; });
  took.change_list = since(start);
  EXPECT_TRUE(files && !files->error && files->files.size() == 1)
      << (files ? files->error.value_or("") : "no change list");

  start = Clock::now();
  EXPECT_TRUE(co_await commands.send(
      ClientCommand(command::OpenHistory{1, healthy.string(), std::nullopt, false, {}})));
  auto opened = co_await within<event::HistoryOpened>(
      commands, kPrompt, [](const event::HistoryOpened &o) { return o.history == 1; });
  took.history = since(start);
  EXPECT_TRUE(opened && !opened->error && opened->walked >= 1u)
      << (opened ? opened->error.value_or("") : "no history");

  start = Clock::now();
  command::ReadHistory read;
  read.history = 1;
  read.count = 50;
  EXPECT_TRUE(co_await commands.send(ClientCommand(read)));
  auto rows = co_await within<event::HistoryRows>(
      commands, kPrompt, [](const event::HistoryRows &r) { return r.history == 1; });
  took.page = since(start);
  EXPECT_TRUE(rows && !rows->rows.empty()) << "no page of the history";

  EXPECT_LE(took.change_list, kPromptly);
  EXPECT_LE(took.history, kPromptly);
  EXPECT_LE(took.page, kPromptly);
  std::printf("the newcomer's change list took %lld ms, its history %lld ms, its page %lld ms\n",
              static_cast<long long>(took.change_list.count()),
              static_cast<long long>(took.history.count()),
              static_cast<long long>(took.page.count()));
  co_return took;
}

// A repository whose change list waits for ever: its ignore file is a FIFO nobody writes.
fs::path stuck_list(host_test::GitFixture &git, const std::string &name) {
  git.git("init -q -b main " + name);
  git.write(name + "/a.txt", "a\n");
  const fs::path at = fs::canonical(git.folder() / name);
  fifo_at(at / ".gitignore");
  return at;
}

// Past sixteen windows every window's share is one worker. Thirty-two windows each send every
// stuck read they may (four change lists, and commits past their bound): a newcomer, with
// nothing running, is served next all the same, for each of its reads.
TEST(RepositoryShares, ThirtyTwoWindowsOfStuckReadsLeaveANewcomerAnsweredPromptly) {
  host_test::GitFixture git;
  constexpr int kHostile = 32;
  std::vector<std::vector<fs::path>> lists(kHostile);
  for (int w = 0; w < kHostile; ++w)
    for (std::size_t k = 0; k < shared_server::kMaxDiffs; ++k)
      lists[w].push_back(stuck_list(git, fmt::format("list{}-{}", w, k)));
  const fs::path stuck = make_repository(git, "stuck");
  const std::string stuck_commit = head_of(git, stuck);
  stuck_head(git, stuck);
  const fs::path healthy = make_repository(git, "healthy");
  Workers workers(kStuck);
  run_service_test([&]() -> asio::awaitable<void> {
    ServiceOptions options;
    options.max_clients = kHostile + 1;
    auto rig = co_await ServiceRig::start(std::move(options));
    std::vector<NativeClient> hostile = co_await connect_windows(*rig, kHostile);
    std::vector<NativeClient> others = co_await connect_windows(*rig, 1);
    if (hostile.size() != static_cast<std::size_t>(kHostile) || others.empty()) co_return;
    NativeClient *other = &others.front();

    for (int w = 0; w < kHostile; ++w) {
      Channel &commands = hostile[w].commands;
      for (std::uint32_t k = 0; k < lists[w].size(); ++k) {
        const ClientCommand open(command::OpenWorktreeDiff{k + 1, lists[w][k].string(), {}});
        EXPECT_TRUE(co_await commands.send(open));
      }
      for (std::uint32_t request = 1; request <= shared_server::kMaxCommitReads; ++request) {
        const ClientCommand read(command::ReadCommit{request, stuck.string(), stuck_commit});
        EXPECT_TRUE(co_await commands.send(read));
      }
    }
    const std::size_t every = worker::settings().most;
    EXPECT_TRUE(co_await comes_true(
        [&] { return worker::running() == every && worker::waiting() > every; }, kPrompt))
        << worker::running() << " running, " << worker::waiting() << " waiting";

    co_await newcomer_answered(other->commands, healthy);
    worker::stop_all();
  }, std::chrono::seconds(600));
}

// A repository whose change list keeps a worker busy for minutes: each of its many untracked
// files (links to one, with long names) is held against each of the ten thousand lines of its
// ignore file, none of which matches.
fs::path busy_list(host_test::GitFixture &git, const std::string &name, int files) {
  git.git("init -q -b main " + name);
  git.write(name + "/a.txt", "a\n");
  std::string rules;
  for (int i = 0; i < 10000; ++i)
    rules += "*a*a*a*a*a*a*a*a*a*a*b" + std::to_string(i) + "\n";
  git.write(name + "/.gitignore", rules);
  const fs::path at = fs::canonical(git.folder() / name);
  fs::create_directory(at / "untracked");
  const std::string stem(200, 'a');
  const fs::path first = at / "untracked" / stem;
  git.write(name + "/untracked/" + stem, "x\n");
  for (int i = 0; i < files; ++i)
    fs::create_hard_link(first, at / "untracked" / (stem + std::to_string(i)));
  return at;
}

// Four windows each keep four change lists whose readers keep working for minutes: they hold
// every worker, busy. A newcomer is
// served all the same, as a holder of a window over its share gives way (and starts again
// later), while no busy read fails for it.
// Untracked files of each busy repository: each takes the library a second or more.
constexpr int kBusyFiles = 200;

TEST(RepositoryShares, FourWindowsOfBusyReadersGiveWayToANewcomer) {
  host_test::GitFixture git;
  constexpr int kBusy = 4;
  std::vector<std::vector<fs::path>> lists(kBusy);
  for (int w = 0; w < kBusy; ++w)
    for (std::size_t k = 0; k < shared_server::kMaxDiffs; ++k)
      lists[w].push_back(busy_list(git, fmt::format("busy{}-{}", w, k), kBusyFiles));
  const fs::path healthy = make_repository(git, "healthy");
  Workers workers(kStuck);
  ASSERT_EQ(worker::settings().most, kBusy * shared_server::kMaxDiffs);
  run_service_test([&]() -> asio::awaitable<void> {
    auto rig = co_await ServiceRig::start();
    std::vector<NativeClient> busy = co_await connect_windows(*rig, kBusy);
    std::vector<NativeClient> others = co_await connect_windows(*rig, 1);
    if (busy.size() != static_cast<std::size_t>(kBusy) || others.empty()) co_return;
    NativeClient *other = &others.front();
    for (int w = 0; w < kBusy; ++w) {
      for (std::uint32_t k = 0; k < lists[w].size(); ++k) {
        const ClientCommand open(command::OpenWorktreeDiff{k + 1, lists[w][k].string(), {}});
        EXPECT_TRUE(co_await busy[w].commands.send(open));
      }
    }
    const std::size_t every = worker::settings().most;
    EXPECT_TRUE(co_await comes_true([&] { return worker::running() == every; }, kPrompt))
        << worker::running() << " running";

    co_await newcomer_answered(other->commands, healthy);

    // None of the busy windows' change lists was answered meanwhile: none failed, none ended.
    for (int w = 0; w < kBusy; ++w) {
      auto files = co_await within<event::WorktreeFiles>(
          busy[w].commands, std::chrono::milliseconds(200),
          [](const event::WorktreeFiles &) { return true; });
      EXPECT_FALSE(files) << "window " << w << ": " << (files ? files->error.value_or("") : "");
    }
    worker::stop_all();
  });
}

} // namespace repository_shares_test
} // namespace terminal_host::test
