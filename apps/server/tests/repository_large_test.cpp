// Large valid repositories read while spinning processes keep every processor busy: a worker
// that keeps working is never ended because the machine is slow, so each read is answered in
// full (or cut where its record says so), never "could not be read". The workers are given far
// less time without progress than each read takes in all on a checked build beside the spinners,
// so a host that ended a worker for taking long (rather than for standing still) fails here. The
// message is as long as the longest tried (200 MB). The refs are fewer than the million tried:
// the checked build's string checks make reading a packed file of many thousand refs take
// minutes beside the spinners; refs past the most a reading holds are counted, not read, and
// that is shown where the refs are read.

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/server/terminal_host/git/commit_detail.h"
#include "apps/server/terminal_host/repository/worker/worker.h"
#include "apps/server/tests/support/git_fixture.h"
#include "apps/server/tests/support/native_service.h"
#include "apps/server/tests/support/stuck_repository.h"
#include "core/commands/diff_commands.h"
#include "core/commands/history_commands.h"
#include "core/commands/worktree_commands.h"
#include "core/events/history_events.h"
#include "core/events/worktree_events.h"

extern char **environ;

namespace terminal_host::test {
namespace repository_large_test {

namespace command = core::shared::command;
namespace event = core::shared::event;
namespace fs = std::filesystem;
namespace worker = repository::worker;
using namespace std::chrono_literals;

// Far less than each read below takes in all on a busy machine.
constexpr std::chrono::milliseconds kStall{1000};
// Branches packed beside the one checked out.
constexpr int kRefs = 3000;
// The long commit message's size.
constexpr std::size_t kMessage = std::size_t{200} << 20;

// One spinning process per processor this process may run on, ended with the test: more would
// only starve the host and its workers (which run below its priority) beyond what a busy
// machine does.
class Spinners {
public:
  Spinners() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int may_use = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0
                            ? CPU_COUNT(&allowed)
                            : static_cast<int>(std::thread::hardware_concurrency());
    const int count = std::max(2, may_use);
    for (int i = 0; i < count; ++i) {
      const char *argv[] = {"/bin/sh", "-c", "while :; do :; done", nullptr};
      pid_t pid = -1;
      if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char **>(argv), environ) ==
          0)
        pids_.push_back(pid);
    }
  }
  ~Spinners() {
    for (const pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  Spinners(const Spinners &) = delete;
  Spinners &operator=(const Spinners &) = delete;

private:
  std::vector<pid_t> pids_;
};

// A repository of one commit with a changed file, then `refs` more branches packed at it.
fs::path with_packed_refs(host_test::GitFixture &git, const std::string &name, int refs) {
  git.git("init -q -b main " + name);
  git.write(name + "/a.txt", "a\n");
  git.git("add -A", name);
  git.git("commit -qm first", name);
  git.write(name + "/a.txt", "a\nmore\n");
  const fs::path at = fs::canonical(git.folder() / name);
  std::string head = git.git("rev-parse HEAD", at);
  head.resize(40);
  std::ofstream packed(at / ".git/packed-refs");
  packed << "# pack-refs with: peeled fully-peeled sorted \n";
  char line[96];
  for (int i = 0; i < refs; ++i) {
    std::snprintf(line, sizeof line, "%s refs/heads/b%07d\n", head.c_str(), i);
    packed << line;
  }
  return at;
}

// A repository whose HEAD commit's message is `bytes` long.
fs::path with_long_message(host_test::GitFixture &git, const std::string &name,
                           std::size_t bytes) {
  git.git("init -q -b main " + name);
  git.write(name + "/a.txt", "a\n");
  git.git("add -A", name);
  git.git("commit -qm first", name);
  const fs::path at = fs::canonical(git.folder() / name);
  std::string tree = git.git("rev-parse HEAD^{tree}", at);
  tree.resize(40);
  std::string parent = git.git("rev-parse HEAD", at);
  parent.resize(40);
  {
    std::ofstream text(git.folder() / "long-commit");
    text << "tree " << tree << "\nparent " << parent
         << "\nauthor Ann <ann@example.com> 1700000000 +0000\n"
            "committer Ann <ann@example.com> 1700000000 +0000\n\nlong\n\n";
    const std::string row = std::string(99, 'x') + "\n";
    for (std::size_t written = 0; written < bytes; written += row.size())
      text << row;
  }
  std::string id = git.sh("git -C '" + at.string() + "' hash-object -t commit -w '" +
                          (git.folder() / "long-commit").string() + "'");
  fs::remove(git.folder() / "long-commit");
  id.resize(40);
  git.git("update-ref refs/heads/main " + id, at);
  return at;
}

// How long one answer may take: the reads share the processors with the spinners, which run at
// the host's priority, above the workers', and with whatever else the machine runs; only a host
// that never answers runs it out.
constexpr std::chrono::minutes kAnswer{4};

// The next event of type E that `wanted` accepts, within `kAnswer`.
template <class E>
asio::awaitable<std::optional<E>> answer_of(Channel &channel, std::function<bool(const E &)> wanted) {
  for (;;) {
    auto e = co_await channel.next(kAnswer);
    EXPECT_TRUE(e.ok()) << "waiting for " << E::kName << ": " << (e ? "" : e.error().report());
    if (!e) co_return std::nullopt;
    if (auto *found = std::get_if<E>(&e->value); found && wanted(*found)) co_return *found;
  }
}

TEST(LargeRepositories, AreAnsweredWhileEveryProcessorIsBusy) {
  host_test::GitFixture git;
  const fs::path refs = with_packed_refs(git, "refs", kRefs);
  const fs::path message = with_long_message(git, "message", kMessage);
  std::string long_commit = git.git("rev-parse HEAD", message);
  long_commit.resize(40);
  Workers workers(kStall);
  Spinners spinners;
  run_service_test([&]() -> asio::awaitable<void> {
    auto rig = co_await ServiceRig::start();
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    Channel &commands = client->commands;

    // Every read of HEAD reads the packed refs whole.
    EXPECT_TRUE(
        co_await commands.send(ClientCommand(command::OpenWorktreeDiff{1, refs.string(), {}})));
    auto files = co_await answer_of<event::WorktreeFiles>(
        commands, [](const event::WorktreeFiles &f) { return f.diff == 1; });
    EXPECT_TRUE(files && !files->error && files->files.size() == 1 && files->branch == "main")
        << (files ? files->error.value_or("") : "no change list");
    {
      command::ListWorktrees list;
      list.request = 2;
      list.folder = refs.string();
      list.branches = false;
      EXPECT_TRUE(co_await commands.send(ClientCommand(list)));
      auto listed = co_await answer_of<event::Worktrees>(
          commands, [](const event::Worktrees &w) { return w.request == 2; });
      EXPECT_TRUE(listed && listed->repository) << (listed ? listed->error.value_or("") : "none");
      auto summary = co_await answer_of<event::WorktreeSummary>(
          commands, [](const event::WorktreeSummary &s) { return s.request == 2; });
      EXPECT_TRUE(summary && summary->changes && !summary->error)
          << (summary ? summary->error.value_or("") : "no summary");
    }
    EXPECT_TRUE(co_await commands.send(
        ClientCommand(command::OpenHistory{3, refs.string(), std::nullopt, false, {}})));
    auto opened = co_await answer_of<event::HistoryOpened>(
        commands, [](const event::HistoryOpened &o) { return o.history == 3; });
    EXPECT_TRUE(opened && !opened->error) << (opened ? opened->error.value_or("") : "no history");
    EXPECT_TRUE(co_await commands.send(ClientCommand(command::ReadHistory{3, 0, 10, {}, false})));
    auto rows = co_await answer_of<event::HistoryRows>(
        commands, [](const event::HistoryRows &r) { return r.history == 3; });
    EXPECT_TRUE(rows && rows->walked == 1u && rows->complete);
    // Every ref is listed or counted.
    EXPECT_TRUE(co_await commands.send(ClientCommand(command::ReadHistoryRefs{3})));
    auto names = co_await answer_of<event::HistoryRefs>(
        commands, [](const event::HistoryRefs &r) { return r.history == 3; });
    EXPECT_TRUE(names && names->refs.size() + names->more == kRefs + 1u)
        << (names ? names->refs.size() + names->more : 0);

    // The whole message is read, and sent cut to the size a commit's message is given.
    EXPECT_TRUE(co_await commands.send(
        ClientCommand(command::ReadCommit{4, message.string(), long_commit})));
    auto commit = co_await answer_of<event::Commit>(
        commands, [](const event::Commit &c) { return c.request == 4; });
    EXPECT_TRUE(commit && commit->detail) << (commit ? commit->error.value_or("") : "none");
    if (commit && commit->detail) {
      EXPECT_TRUE(commit->detail->message.starts_with("long\n\nxxxx"));
      EXPECT_GT(commit->detail->message.size(), git::kDetailMessageBytes - 100);
      EXPECT_LE(commit->detail->message.size(), git::kDetailMessageBytes);
    }
    EXPECT_TRUE(co_await commands.send(
        ClientCommand(command::OpenHistory{5, message.string(), std::nullopt, false, {}})));
    auto long_history = co_await answer_of<event::HistoryOpened>(
        commands, [](const event::HistoryOpened &o) { return o.history == 5; });
    EXPECT_TRUE(long_history && !long_history->error)
        << (long_history ? long_history->error.value_or("") : "no history");
    EXPECT_TRUE(co_await commands.send(ClientCommand(command::ReadHistory{5, 0, 10, {}, false})));
    auto long_rows = co_await answer_of<event::HistoryRows>(
        commands, [](const event::HistoryRows &r) { return r.history == 5; });
    EXPECT_TRUE(long_rows && long_rows->walked == 2u && long_rows->complete);
  }, std::chrono::seconds(280));
}

} // namespace repository_large_test
} // namespace terminal_host::test
