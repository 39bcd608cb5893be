// No window's repository read waits behind another window's, and a read that waits holds no
// thread of the host: windows whose repositories make every worker they get wait for ever leave
// another window's status, commits, change lists, histories and worktree listings answered at
// once. The stuck workers are given far longer than the test waits, so only the pool's turns
// (never a deadline) can let the other window through; a host that held a thread or a host-wide
// permit per stuck read would leave it unanswered. A crowd of windows each holding every stuck
// read it may, or windows whose reads keep working for minutes, leave a newcomer answered
// promptly; long reads beside a crowd of windows reading without pause finish, none of them
// ended to give way; a burst of healthy reads from one window waits its turn and is answered
// whole.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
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
#include "apps/server/tests/support/server_process.h"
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
// How long a newcomer's answer may take beside a crowd whose workers keep every processor busy
// (it shares them with the crowd), with room for the checked build's slower workers; a newcomer
// held until the crowd's reads end waits for minutes.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SHARES_TEST_CHECKED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(SHARES_TEST_CHECKED)
constexpr std::chrono::milliseconds kPromptly{60000};
#else
constexpr std::chrono::milliseconds kPromptly{10000};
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

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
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

// How many reads `windows` windows run at once when each asks for more than it may run: each
// its reads and one beside them, within the host's count of reads beyond each window's first.
std::size_t most_running(std::size_t windows) {
  const auto settings = worker::settings();
  return std::min(windows * (settings.per_window + 1), windows + settings.extra);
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

// Asks for the stuck commit `count` times, on one window's stream.
asio::awaitable<void> read_stuck(Channel &commands, std::uint32_t count, const fs::path &stuck,
                                 const std::string &commit) {
  for (std::uint32_t request = 1; request <= count; ++request) {
    const ClientCommand read(command::ReadCommit{request, stuck.string(), commit});
    EXPECT_TRUE(co_await commands.send(read));
  }
}

// Whether one window's stuck reads come to fill its share: as many as it may run (its reads at
// once, and one beside them once they are all long), the rest of its bound waiting in its queue.
asio::awaitable<bool> share_held() {
  const std::size_t runs = worker::settings().per_window + 1;
  const std::size_t waiting = shared_server::kMaxCommitReads - runs;
  const bool held = co_await comes_true(
      [&] { return worker::running() == runs && worker::waiting() == waiting; }, kPrompt);
  EXPECT_TRUE(held) << worker::running() << " running, " << worker::waiting() << " waiting";
  co_return held;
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

    // Reads of the stuck commit past the window's bound: as many run as it may, the rest of its
    // bound waits, and the reads past it are refused at once, saying why.
    constexpr std::uint32_t kReads = shared_server::kMaxCommitReads + 4;
    co_await read_stuck(hostile->commands, kReads, stuck, stuck_commit);
    for (std::size_t refused = 0; refused < kReads - shared_server::kMaxCommitReads; ++refused) {
      auto answer = co_await within<event::Commit>(hostile->commands, kPrompt,
                                                   [](const event::Commit &) { return true; });
      EXPECT_TRUE(answer && answer->error == shared_server::kTooManyCommitReads)
          << (answer ? answer->error.value_or("a commit") : "no answer");
      if (!answer) co_return;
    }
    EXPECT_TRUE(co_await share_held());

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
    // Every window's stuck work runs as much as it may, and more of it waits.
    const std::size_t runs = most_running(kHostile);
    EXPECT_TRUE(co_await comes_true(
        [&] { return worker::running() == runs && worker::waiting() > 0; }, kPrompt))
        << worker::running() << " running, " << worker::waiting() << " waiting";

    // The sixth window's change list, history and worktree listing are each answered.
    Channel &commands = other->commands;
    EXPECT_TRUE(co_await change_list_answered(commands, 1, healthy));
    {
      const ClientCommand open(command::OpenHistory{1, healthy.string(), std::nullopt, false, {}});
      EXPECT_TRUE(co_await commands.send(open));
      auto opened = co_await within<event::HistoryOpened>(
          commands, kPrompt, [](const event::HistoryOpened &o) { return o.history == 1; });
      EXPECT_TRUE(opened && !opened->error)
          << (opened ? opened->error.value_or("") : "no history within the bound");
      EXPECT_TRUE(co_await commands.send(ClientCommand(command::ReadHistory{1, 0, 10, {}, false})));
      auto rows = co_await within<event::HistoryRows>(
          commands, kPrompt, [](const event::HistoryRows &r) { return r.history == 1; });
      EXPECT_TRUE(rows && rows->walked == 1u && rows->complete) << "no rows within the bound";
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

// A window opens a history and a change list, then every read it may run waits for ever and more
// wait behind them. Another window viewing the same history and the same list is served as if
// they were its own: it opens the history, its page is walked and its commits' texts read, and a
// new file shows in its list, while every read of the first window still waits. A shared view's
// work is counted for the window that asks it, never for the window that happened to open it.
TEST(RepositoryShares, AViewSharedWithABusyWindowServesAnotherWindowAsItsOwn) {
  host_test::GitFixture git;
  const fs::path shared = make_repository(git, "shared");
  for (int i = 0; i < 3; ++i) git.git(fmt::format("commit -q --allow-empty -m c{}", i), shared);
  const fs::path stuck = make_repository(git, "stuck");
  const std::string stuck_commit = head_of(git, stuck);
  stuck_head(git, stuck);
  Workers workers(kStuck);
  run_service_test([&]() -> asio::awaitable<void> {
    auto rig = co_await ServiceRig::start();
    auto busy = co_await connect_client(*rig);
    auto other = co_await connect_client(*rig);
    EXPECT_TRUE(busy.ok() && other.ok());
    if (!busy || !other) co_return;
    const ClientCommand open_history(
        command::OpenHistory{1, shared.string(), std::nullopt, false, {}});
    const ClientCommand open_list(command::OpenWorktreeDiff{1, shared.string(), {}});
    const auto history_opened = [](const event::HistoryOpened &o) { return o.history == 1; };
    const auto listed = [](const event::WorktreeFiles &f) { return f.diff == 1; };

    EXPECT_TRUE(co_await busy->commands.send(open_history));
    auto opened = co_await within<event::HistoryOpened>(busy->commands, kPrompt, history_opened);
    EXPECT_TRUE(opened && !opened->error);
    EXPECT_TRUE(co_await busy->commands.send(open_list));
    auto files = co_await within<event::WorktreeFiles>(busy->commands, kPrompt, listed);
    EXPECT_TRUE(files && !files->error);
    EXPECT_TRUE(co_await comes_true(
        [] { return worker::running() == 0 && worker::waiting() == 0; }, kPrompt));
    co_await read_stuck(busy->commands, shared_server::kMaxCommitReads, stuck, stuck_commit);
    if (!co_await share_held()) co_return;

    Channel &commands = other->commands;
    EXPECT_TRUE(co_await commands.send(open_history));
    opened = co_await within<event::HistoryOpened>(commands, kPrompt, history_opened);
    EXPECT_TRUE(opened && !opened->error) << (opened ? opened->error.value_or("") : "not opened");
    EXPECT_TRUE(co_await commands.send(ClientCommand(command::ReadHistory{1, 0, 10, {}, false})));
    auto rows = co_await within<event::HistoryRows>(
        commands, kPrompt, [](const event::HistoryRows &r) { return r.history == 1; });
    EXPECT_TRUE(rows && rows->complete && rows->rows.size() == 4u) << "no rows";
    if (rows && !rows->rows.empty()) EXPECT_EQ(rows->rows.front().summary, "c2");

    EXPECT_TRUE(co_await commands.send(open_list));
    files = co_await within<event::WorktreeFiles>(commands, kPrompt, listed);
    EXPECT_TRUE(files && !files->error && files->files.size() == 1u);
    git.write("shared/new.txt", "new\n");
    const auto shows_new = [](const event::WorktreeFiles &f) {
      return f.diff == 1 && std::any_of(f.files.begin(), f.files.end(),
                                        [](const auto &file) { return file.path == "new.txt"; });
    };
    auto update = co_await within<event::WorktreeFiles>(commands, kPrompt, shows_new);
    EXPECT_TRUE(update) << "the new file did not show";
    const std::size_t runs = worker::settings().per_window + 1;
    EXPECT_EQ(worker::waiting(), shared_server::kMaxCommitReads - runs);
    worker::stop_all();
  });
}

// A window's program is killed (SIGKILL) while every read it may run works and more of its reads
// wait. The host learns it is gone as soon as it next sends to it (its port takes no packets on
// this machine), well before the connection's idle timeout would end it: its running reads end
// and its waiting ones never start.
TEST(RepositoryShares, AKilledWindowsReadsEndLongBeforeItsConnectionWouldTimeOut) {
  host_test::GitFixture git;
  const fs::path stuck = make_repository(git, "stuck");
  const std::string stuck_commit = head_of(git, stuck);
  stuck_head(git, stuck);
  const fs::path state = git.folder() / "probe-state";
  fs::create_directories(state);
  Workers workers(kStuck);
  run_service_test([&]() -> asio::awaitable<void> {
    auto rig = co_await ServiceRig::start();
    git.write("probe-state/localhost.pem", rig->certificate_pem());
    git.write("probe-state/session.token", kToken);
    const auto at = rig->server().local_addr();
    ServerProcess window(
        ServerRun{{"--address", fmt::format("127.0.0.1:{}", at.port()), "--state-dir",
                   state.string(), "raw", "--quiet-ms", "600000"},
                  {},
                  std::nullopt},
        probe_program(), ProcessInput::Piped);
    std::string reads;
    for (std::uint32_t request = 1; request <= shared_server::kMaxCommitReads; ++request) {
      reads += fmt::format(R"({{"ReadCommit":{{"request":{},"worktree":"{}","commit":"{}"}}}})",
                           request, stuck.string(), stuck_commit) +
               "\n";
    }
    window.write_input(reads);
    if (!co_await share_held()) co_return;

    window.signal(SIGKILL);
    const auto killed = Clock::now();
    // Half the idle timeout: a host that waited for it would still hold every read.
    const auto idle = quic::transport_config(quic::kStreamLimit).idle_timeout;
    EXPECT_TRUE(co_await comes_true(
        [] { return worker::running() == 0 && worker::waiting() == 0; }, idle / 2))
        << worker::running() << " running, " << worker::waiting() << " waiting";
    std::printf("the killed window's reads were gone after %lld ms\n",
                static_cast<long long>(since(killed).count()));
    // Nothing of it starts later.
    co_await comes_true([] { return false; }, 500ms);
    EXPECT_EQ(worker::running() + worker::waiting(), 0u);
    window.wait();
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
  std::chrono::milliseconds commit{};
  std::chrono::milliseconds change_list{};
  std::chrono::milliseconds history{};
  std::chrono::milliseconds page{};
};

// The newcomer's commit, change list, history and first page of `healthy`, each answered within
// `kPromptly`, and how long each took.
asio::awaitable<Newcomer> newcomer_answered(Channel &commands, const fs::path &healthy,
                                            host_test::GitFixture &git) {
  Newcomer took;
  auto start = Clock::now();
  EXPECT_TRUE(co_await commands.send(
      ClientCommand(command::ReadCommit{900, healthy.string(), head_of(git, healthy)})));
  auto commit = co_await within<event::Commit>(
      commands, kPrompt, [](const event::Commit &c) { return c.request == 900; });
  took.commit = since(start);
  EXPECT_TRUE(commit && commit->detail && commit->detail->message == "first")
      << (commit ? commit->error.value_or("") : "no commit");

  start = Clock::now();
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
  EXPECT_TRUE(opened && !opened->error) << (opened ? opened->error.value_or("") : "no history");

  start = Clock::now();
  command::ReadHistory read;
  read.history = 1;
  read.count = 50;
  EXPECT_TRUE(co_await commands.send(ClientCommand(read)));
  auto rows = co_await within<event::HistoryRows>(
      commands, kPrompt, [](const event::HistoryRows &r) { return r.history == 1; });
  took.page = since(start);
  EXPECT_TRUE(rows && !rows->rows.empty()) << "no page of the history";

  EXPECT_LE(took.commit, kPromptly);
  EXPECT_LE(took.change_list, kPromptly);
  EXPECT_LE(took.history, kPromptly);
  EXPECT_LE(took.page, kPromptly);
  std::printf("the newcomer's commit took %lld ms, its change list %lld ms, its history %lld ms, "
              "its page %lld ms\n",
              static_cast<long long>(took.commit.count()),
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

// Thirty-two windows each send every stuck read they may (four change lists, and commits past
// their bound): a newcomer, with nothing running, is served at once all the same, for each of its
// reads.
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
    const std::size_t every = most_running(kHostile);
    EXPECT_TRUE(co_await comes_true(
        [&] { return worker::running() == every && worker::waiting() > 0; }, kPrompt))
        << worker::running() << " running, " << worker::waiting() << " waiting";

    co_await newcomer_answered(other->commands, healthy, git);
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

// Untracked files of each busy repository: each takes the library a second or more.
constexpr int kBusyFiles = 200;

// Sixteen windows each keep one change list whose reader keeps working for minutes. A newcomer's
// commit, change list, history and page are each answered promptly beside them, never after
// them, and none of the busy reads is ended for it.
TEST(RepositoryShares, SixteenWindowsOfOneLongReadEachLeaveANewcomerAnswered) {
  host_test::GitFixture git;
  constexpr int kBusy = 16;
  std::vector<fs::path> lists;
  lists.push_back(busy_list(git, "busy0", kBusyFiles));
  for (int w = 1; w < kBusy; ++w) {
    // The same files, read by the library once per window: copies of the first repository.
    const std::string name = fmt::format("busy{}", w);
    git.sh("cp -a busy0 " + name);
    lists.push_back(fs::canonical(git.folder() / name));
  }
  const fs::path healthy = make_repository(git, "healthy");
  Workers workers(kStuck);
  const std::uint64_t cut_before = worker::cut_short();
  run_service_test([&]() -> asio::awaitable<void> {
    auto rig = co_await ServiceRig::start();
    std::vector<NativeClient> busy = co_await connect_windows(*rig, kBusy);
    std::vector<NativeClient> others = co_await connect_windows(*rig, 1);
    if (busy.size() != static_cast<std::size_t>(kBusy) || others.empty()) co_return;
    for (int w = 0; w < kBusy; ++w) {
      const ClientCommand open(command::OpenWorktreeDiff{1, lists[w].string(), {}});
      EXPECT_TRUE(co_await busy[w].commands.send(open));
    }
    EXPECT_TRUE(co_await comes_true([&] { return worker::running() == kBusy; }, kPrompt))
        << worker::running() << " running";

    co_await newcomer_answered(others.front().commands, healthy, git);

    // None of the busy windows' change lists was answered meanwhile: none failed, none ended.
    for (int w = 0; w < kBusy; ++w) {
      auto files = co_await within<event::WorktreeFiles>(
          busy[w].commands, std::chrono::milliseconds(100),
          [](const event::WorktreeFiles &) { return true; });
      EXPECT_FALSE(files) << "window " << w << ": " << (files ? files->error.value_or("") : "");
    }
    EXPECT_EQ(worker::cut_short(), cut_before);
    worker::stop_all();
  });
}

// A repository of `count` commits on one branch, written by fast-import.
fs::path line_of(host_test::GitFixture &git, const std::string &name, int count) {
  std::string stream;
  for (int k = 1; k <= count; ++k) {
    stream += fmt::format("commit refs/heads/main\nmark :{}\ncommitter C <c@example.com> {} "
                          "+0000\ndata 2\nc\n",
                          k, 1'700'000'000 + k);
    if (k > 1) stream += fmt::format("from :{}\n", k - 1);
    stream += "\n";
  }
  git.git("init -q -b main " + name);
  git.write(name + ".stream", stream);
  git.sh("cd " + name + " && git fast-import --quiet < ../" + name + ".stream && git checkout -q main");
  return fs::canonical(git.folder() / name);
}

// Untracked files of the long change list beside its first: the one takes the library some
// seconds (far more in a checked build).
constexpr int kLongListFiles = 0;
// Commits of the long history.
constexpr int kLongHistory = 30000;
// Windows that each read one commit at a time without pause.
constexpr int kCrowd = 20;

// One window starts long reads (a change list that works for seconds, the last rows of a history
// of many commits, walked whole for them), then twenty other windows each read one commit at a time without pause, a window
// over its former share a moment after each answer. The long reads finish with their answers,
// none of them ended to give way, and the crowd is answered all along.
TEST(RepositoryShares, LongReadsBesideTwentyWindowsOfOneReadAtATimeFinishUncut) {
  host_test::GitFixture git;
  const fs::path list = busy_list(git, "long-list", kLongListFiles);
  const fs::path history = line_of(git, "long-history", kLongHistory);
  const fs::path small = make_repository(git, "small");
  const std::string small_commit = head_of(git, small);
  Workers workers(kStuck);
  const std::uint64_t cut_before = worker::cut_short();
  run_service_test([&]() -> asio::awaitable<void> {
    ServiceOptions options;
    options.max_clients = kCrowd + 2;
    auto rig = co_await ServiceRig::start(std::move(options));
    std::vector<NativeClient> longs = co_await connect_windows(*rig, 1);
    std::vector<NativeClient> crowd = co_await connect_windows(*rig, kCrowd);
    if (longs.empty() || crowd.size() != static_cast<std::size_t>(kCrowd)) co_return;
    Channel &reader = longs.front().commands;

    const auto start = Clock::now();
    EXPECT_TRUE(co_await reader.send(ClientCommand(command::OpenWorktreeDiff{1, list.string(), {}})));
    EXPECT_TRUE(co_await reader.send(
        ClientCommand(command::OpenHistory{1, history.string(), std::nullopt, false, {}})));
    // Its last rows: answered once the whole history is walked.
    command::ReadHistory last;
    last.history = 1;
    last.from = kLongHistory - 10;
    last.count = 10;
    EXPECT_TRUE(co_await reader.send(ClientCommand(last)));

    // The crowd reads until the long reads are over.
    std::atomic<bool> over{false};
    std::atomic<std::size_t> answered{0}, failed{0}, crowd_running{kCrowd};
    const auto executor = co_await asio::this_coro::executor;
    for (NativeClient &window : crowd) {
      asio::co_spawn(
          executor,
          [&, &commands = window.commands]() -> asio::awaitable<void> {
            for (std::uint32_t request = 1; !over; ++request) {
              const ClientCommand read(command::ReadCommit{request, small.string(), small_commit});
              if (!co_await commands.send(read)) break;
              auto commit = co_await within<event::Commit>(
                  commands, kPrompt, [request](const event::Commit &c) { return c.request == request; });
              if (!commit) break;
              ++(commit->detail ? answered : failed);
            }
            --crowd_running;
          },
          asio::detached);
    }

    std::optional<std::chrono::milliseconds> list_took, history_took;
    const auto limit = Clock::now() + std::chrono::minutes(4);
    while ((!list_took || !history_took) && Clock::now() < limit) {
      auto e = co_await reader.next(std::chrono::seconds(10));
      if (!e) continue;
      if (auto *files = std::get_if<event::WorktreeFiles>(&e->value); files && !list_took) {
        list_took = since(start);
        EXPECT_FALSE(files->error) << *files->error;
        EXPECT_FALSE(files->files.empty());
      } else if (auto *opened = std::get_if<event::HistoryOpened>(&e->value)) {
        EXPECT_FALSE(opened->error) << *opened->error;
      } else if (auto *rows = std::get_if<event::HistoryRows>(&e->value); rows && !history_took) {
        history_took = since(start);
        EXPECT_EQ(rows->rows.size(), 10u);
        EXPECT_EQ(rows->walked, static_cast<std::uint64_t>(kLongHistory));
      }
    }
    over = true;
    EXPECT_TRUE(list_took) << "the long change list was not answered";
    EXPECT_TRUE(history_took) << "the long history's last rows were not answered";
    EXPECT_TRUE(co_await comes_true([&] { return crowd_running == 0; }, kPrompt));
    EXPECT_EQ(failed, 0u);
    EXPECT_GT(answered, 0u);
    // Nothing was ended to give way: no read of any window was cut short.
    EXPECT_EQ(worker::cut_short(), cut_before);
    std::printf("beside %d windows reading one commit at a time (%zu commits read): the long change "
                "list took %lld ms, the long history %lld ms; %llu reads cut short\n",
                kCrowd, answered.load(), static_cast<long long>(list_took.value_or(0ms).count()),
                static_cast<long long>(history_took.value_or(0ms).count()),
                static_cast<unsigned long long>(worker::cut_short() - cut_before));
  }, std::chrono::seconds(600));
}

} // namespace repository_shares_test
} // namespace terminal_host::test
