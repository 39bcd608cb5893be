// The worktree service's work on real repositories: the listing with its summaries, creating and
// switching worktrees, weighing and making deletions, and tags.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <map>
#include <mutex>

#include "apps/server/terminal_host/worktrees/listing.h"
#include "apps/server/terminal_host/worktrees/tasks.h"
#include "apps/server/tests/support/fake_tools.h"
#include "apps/server/tests/support/git_fixture.h"
#include "apps/server/tests/support/worktree_repository.h"

namespace terminal_host::worktrees {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace command = core::shared::command;
namespace event = core::shared::event;
using core::shared::ServerEvent;
using host_test::GitFixture;
using host_test::run_on_loop;

// A listing awaited from the test's thread, its repository read in this process.
void listed(std::uint32_t request, std::optional<fs::path> folder, bool branches,
            const std::atomic<bool> &stop, const Sink &sink) {
  // The results arrive through `sink`; the `bool` only gives the coroutine a value to return, and
  // it is dropped here.
  run_on_loop([&]() -> asio::awaitable<bool> {
    // The asker holds the address of `stop`, not a copy, so the flag has to outlive the listing.
    // The tests keep it in their own frame, declared before the call.
    co_await run(request, folder, branches,
                 repository::worker::Asker{repository::worker::kHost, &stop}, sink);
    co_return true;
  }());
}

class WorktreeService : public ::testing::Test {
protected:
  // GoogleTest builds a new fixture object for each test, so a test may damage its repository
  // without upsetting the next one.
  void SetUp() override { host_test::make_worktree_repository(git); }
  // Only the fixture's folder is resolved, because `fs::canonical` throws on a path that does not
  // exist and many tests name worktrees not yet made. Resolving it keeps the expected paths equal
  // to reported ones even where the temporary folder is reached through a link.
  fs::path at(const std::string &name) { return fs::canonical(git.folder()) / name; }
  // `rev-parse` ends its output with a newline, which is cut off so the id can be compared with,
  // or sent as, a bare commit id. It runs in `main`, so it still works after the `feature`
  // worktree is deleted.
  std::string tip(const std::string &ref) {
    auto out = git.git("rev-parse " + ref, "main");
    return out.substr(0, out.find('\n'));
  }

  GitFixture git;
};

// Gathers events under a lock, so the sink may be called from another thread. The sink captures
// `this`, so the object must stay in place until the listing ends; the tests read `events` without
// the lock only after `listed` has returned.
struct Collected {
  std::mutex mutex;
  std::vector<ServerEvent> events;
  Sink sink() {
    return [this](ServerEvent e) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(e));
      return true;
    };
  }
};

TEST_F(WorktreeService, ListingGivesRowsThenWorktreeThenBranchSummaries) {
  // Deleting the folder by hand leaves git's record of the worktree behind, which is how a row
  // marked `missing` comes about.
  git.git("worktree add -q -b gone ../gone", "main");
  fs::remove_all(git.folder() / "gone");
  // The two remotes spell the same repository differently: one in ssh form, one in https form with
  // other letter case. The listing is expected to give a single forge for both, under the name
  // `upstream`.
  git.git("remote add upstream git@github.com:owner/repo.git", "main");
  git.git("remote add fork https://github.com/OWNER/Repo", "main");
  git.write("feature/b.txt", "two\nmore\n");

  Collected got;
  const std::atomic<bool> stop{false};
  // The listing is asked for from a folder below the worktree, while `current` is expected to be
  // the worktree's own root.
  listed(7, at("feature") / "sub", true, stop, got.sink());

  ASSERT_FALSE(got.events.empty());
  const auto *first = std::get_if<event::Worktrees>(&got.events[0].value);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->repository) << first->error.value_or("");
  const auto &list = *first->repository;
  ASSERT_EQ(list.worktrees.size(), 3u);
  EXPECT_EQ(list.worktrees[0].path, at("main").string());
  EXPECT_TRUE(list.worktrees[0].primary);
  EXPECT_EQ(list.worktrees[1].path, at("feature").string());
  EXPECT_EQ(list.worktrees[1].branch, "feature");
  EXPECT_EQ(list.worktrees[1].commit, tip("feature"));
  EXPECT_EQ(list.worktrees[2].branch, "gone");
  EXPECT_TRUE(list.worktrees[2].missing);
  EXPECT_EQ(list.current, at("feature").string());
  EXPECT_EQ(list.branches, (std::vector<std::string>{"feature", "gone", "main"}));
  ASSERT_EQ(list.forges.size(), 1u);
  EXPECT_EQ(list.forges[0].remote, "upstream");
  EXPECT_EQ(list.forges[0].path, "owner/repo");

  std::map<std::string, event::WorktreeSummary> summaries;
  std::map<std::string, core::worktrees::BranchSummary> branches;
  // The starting values are the far ends, so the loop can only move them inward. If no branch
  // summary came, `first_branch` would stay at the event count and the order check would still
  // pass; the checks on `branches` below catch that case.
  std::size_t last_summary = 0, first_branch = got.events.size();
  for (std::size_t i = 1; i < got.events.size(); ++i) {
    if (const auto *s = std::get_if<event::WorktreeSummary>(&got.events[i].value)) {
      EXPECT_EQ(s->request, 7u);
      summaries[s->path] = *s;
      last_summary = i;
    } else if (const auto *b = std::get_if<event::BranchSummary>(&got.events[i].value)) {
      branches[b->summary.branch] = b->summary;
      first_branch = std::min(first_branch, i);
    }
  }
  EXPECT_LT(last_summary, first_branch);
  // The missing worktree counts too. The size is checked before the lookups because `operator[]`
  // on a map would quietly add an empty summary for an absent path.
  ASSERT_EQ(summaries.size(), 3u);
  const auto &feature = summaries[at("feature").string()];
  ASSERT_TRUE(feature.changes) << feature.error.value_or("");
  EXPECT_EQ(feature.changes->files, 1u);
  EXPECT_EQ(feature.changes->added, 1u);
  ASSERT_TRUE(feature.upstream);
  EXPECT_EQ(feature.upstream->name, "origin/feature");
  EXPECT_FALSE(feature.upstream->gone);
  const auto &gone = summaries[at("gone").string()];
  // A worktree whose folder is gone still gets its summary, but an empty one: it is not reported
  // as an error.
  EXPECT_FALSE(gone.changes || gone.upstream || gone.error);

  // The default branch gets no summary; feature is weighed against origin's main.
  EXPECT_FALSE(branches.contains("main"));
  ASSERT_TRUE(branches.contains("feature"));
  EXPECT_EQ(branches["feature"].base, "main");
  EXPECT_EQ(branches["feature"].ahead, 2u);
  EXPECT_EQ(branches["feature"].behind, 0u);
  ASSERT_TRUE(branches["feature"].changes);
  EXPECT_EQ(branches["feature"].changes->files, 2u);
}

// The records git keeps of linked worktrees are read by the listing: a FIFO (or a link) where git
// keeps a small file leaves that worktree out instead of holding the listing for ever.
TEST_F(WorktreeService, ListingLeavesOutWorktreeRecordsThatAreNoSmallRegularFiles) {
  git.git("worktree add -q -b held ../held", "main");
  // The spaces around the reason are deliberate: the row is expected to carry it trimmed, as "on a
  // stick".
  git.git("worktree lock --reason '  on a stick ' ../held", "main");
  git.git("worktree add -q -b piped ../piped", "main");
  git.git("worktree add -q -b pipelock ../pipelock", "main");
  git.git("worktree add -q -b linked ../linked", "main");
  const fs::path records = at("main") / ".git" / "worktrees";
  // `mkfifo` fails on a path that is already there, so the real `gitdir` goes first. `pipelock`
  // was never locked and has no `locked` file to remove.
  fs::remove(records / "piped" / "gitdir");
  // Opening a FIFO for reading blocks until something opens it for writing, and nothing here does.
  // A listing that opened it plainly would hang this test rather than fail an expectation.
  ASSERT_EQ(::mkfifo((records / "piped" / "gitdir").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((records / "pipelock" / "locked").c_str(), 0600), 0);
  const fs::path gitdir = records / "linked" / "gitdir";
  // The link leads to the untouched original, so its content would read correctly. The worktree is
  // left out for the kind of file alone, not for a broken record.
  fs::rename(gitdir, records / "linked" / "gitdir-real");
  fs::create_symlink(records / "linked" / "gitdir-real", gitdir);

  Collected got;
  const std::atomic<bool> stop{false};
  listed(3, at("main"), false, stop, got.sink());
  ASSERT_FALSE(got.events.empty());
  const auto *first = std::get_if<event::Worktrees>(&got.events[0].value);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->repository) << first->error.value_or("");
  // From here on this name hides the helper function `listed`, which has already been called. The
  // map compares paths and lock reasons together and ignores the order of rows; an empty optional
  // means the worktree is not locked.
  std::map<std::string, std::optional<std::string>> listed;
  for (const auto &row : first->repository->worktrees) listed[row.path] = row.locked;
  const std::map<std::string, std::optional<std::string>> expected = {
      {at("main").string(), std::nullopt},
      {at("feature").string(), std::nullopt},
      {at("held").string(), "on a stick"}};
  EXPECT_EQ(listed, expected);
}

TEST_F(WorktreeService, ListingOutsideARepositoryOrWithoutAFolder) {
  Collected got;
  const std::atomic<bool> stop{false};
  const fs::path outside = git.folder() / "plain";
  fs::create_directories(outside);
  listed(1, outside, true, stop, got.sink());
  listed(2, std::nullopt, true, stop, got.sink());
  // Each request gives one event and no summaries, although branches were asked for. Each call to
  // `listed` finishes before the next starts, so the events stand in request order.
  ASSERT_EQ(got.events.size(), 2u);
  const auto &none = std::get<event::Worktrees>(got.events[0].value);
  // A folder outside a repository is an ordinary answer with neither field set, whereas a request
  // with no folder at all is an error.
  EXPECT_FALSE(none.repository || none.error);
  const auto &no_folder = std::get<event::Worktrees>(got.events[1].value);
  EXPECT_EQ(no_folder.error, kNoFolder);
  EXPECT_EQ(no_folder.folder, "");
}

TEST_F(WorktreeService, ListingStoppedSendsTheRowsOnly) {
  Collected got;
  // The flag is set before the listing begins, so this pins the least a listing sends: the rows
  // still go out, and no summary follows.
  const std::atomic<bool> stop{true};
  listed(1, at("main"), true, stop, got.sink());
  ASSERT_EQ(got.events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<event::Worktrees>(got.events[0].value));
}

command::CreateWorktree creation(const fs::path &from, const std::string &branch,
                                 const std::string &path, bool existing = false,
                                 std::optional<std::string> start = std::nullopt) {
  return command::CreateWorktree{1, from.string(), branch, path, existing, std::move(start)};
}

TEST_F(WorktreeService, CreationsRefusedBeforeGitRuns) {
  asio::thread_pool blocking(2);
  // This gives "0123456" followed by 33 zeros, a well-formed full id that the repository does not
  // hold. It therefore passes the check on form and fails at the lookup, and the message shows its
  // first seven digits.
  const auto missing = std::string(40, '0').replace(0, 7, "0123456");
  // Each case breaks one rule and is otherwise acceptable where it can be. The two malformed start
  // commits show both halves of the rule: 39 letters is one short, and 40 capitals has the right
  // length but the wrong case. Only the absent commit sets `missing_start`, which sets it apart
  // from the other refusals.
  struct Case {
    command::CreateWorktree create;
    std::string error;
    bool missing_start = false;
  } cases[] = {
      {creation(at("main"), "new", "relative/x"), "A new worktree needs a full path."},
      {creation(at("main"), "a..b", at("x").string()), "“a..b” is not a name git takes for a branch."},
      {creation(at("main"), "feature", at("x").string(), true, tip("main")),
       "A branch already there keeps its own commit."},
      {creation(at("main"), "new", at("x").string(), false, std::string(39, 'a')),
       "A commit to start at is named in full, in hex."},
      {creation(at("main"), "new", at("x").string(), false, std::string(40, 'A')),
       "A commit to start at is named in full, in hex."},
      {creation(at("main"), "new", at("x").string(), false, missing),
       "This repository does not have commit 0123456 yet. Fetch it first.", true},
      {creation(at("main"), "new", at("feature").string()),
       "There is already something at " + at("feature").string() + "."},
  };
  for (auto &c : cases) {
    const auto answer = run_on_loop(tasks::create(c.create, {blocking.get_executor()}));
    EXPECT_EQ(answer.error, c.error) << c.create.path;
    EXPECT_EQ(answer.missing_start, c.missing_start) << c.create.path;
  }
  // No refusal may leave anything behind, neither the folder nor the branch named in the requests.
  EXPECT_FALSE(fs::exists(git.folder() / "x"));
  EXPECT_EQ(git.git("branch --list new", "main"), "");
}

TEST_F(WorktreeService, AFailedCreationTakesBackOnlyTheBranchItMade) {
  asio::thread_pool blocking(2);
  // A regular file stands where the new worktree's parent folder would have to be, so the path
  // itself is free but cannot be created.
  git.write("blocker", "a file where a folder would go\n");
  const std::string path = (at("blocker") / "wt").string();
  auto made =
      run_on_loop(tasks::create(creation(at("main"), "fresh", path), {blocking.get_executor()}));
  ASSERT_TRUE(made.error);
  EXPECT_EQ(git.git("branch --list fresh", "main"), "");

  // The same failure with a branch that was there before: taking back must not touch it. Its
  // pushed copy, `origin/feature`, serves as the record of where it should still end.
  auto existing = run_on_loop(
      tasks::create(creation(at("main"), "feature", path, true), {blocking.get_executor()}));
  ASSERT_TRUE(existing.error);
  EXPECT_EQ(tip("feature"), tip("origin/feature"));
}

TEST_F(WorktreeService, TwoCreationsOfOnePathLeaveTheWinnerIntact) {
  asio::thread_pool blocking(2);
  // Both creations run as coroutines on this one loop, run by one thread, so `answers` needs no
  // lock. The pool's two threads let their blocking work overlap, and `run` returns once both have
  // finished.
  asio::io_context loop;
  const std::string path = at("twin").string();
  std::vector<event::WorktreeCreated> answers;
  for (const std::string branch : {"left", "right"}) {
    asio::co_spawn(loop,
                   tasks::create(creation(at("main"), branch, path), {blocking.get_executor()}),
                   [&](std::exception_ptr, event::WorktreeCreated answer) {
                     answers.push_back(std::move(answer));
                   });
  }
  loop.run();
  ASSERT_EQ(answers.size(), 2u);
  // Either creation may win, and the answers come in order of completion. If `answers[0]` carries
  // an error, `won` is 1 and the loser is `answers[1 - 1]`, the first one.
  const int won = answers[0].error ? 1 : 0;
  ASSERT_FALSE(answers[won].error);
  EXPECT_EQ(answers[1 - won].error, "There is already something at " + path + ".");
  const std::string winner = git.git("rev-parse --abbrev-ref HEAD", path);
  EXPECT_TRUE(winner == "left\n" || winner == "right\n") << winner;
  // A file from the checkout shows that the loser's failure did not clear away the winner's
  // folder.
  EXPECT_TRUE(fs::exists(fs::path(path) / "a.txt"));
  // The last character of `winner` is the newline from `rev-parse`, dropped to get the branch
  // name.
  EXPECT_NE(git.git("branch --list " + winner.substr(0, winner.size() - 1), "main"), "");
}

TEST_F(WorktreeService, SwitchingRefusesADirtyWorktreeAndGuessesNoBranch) {
  asio::thread_pool blocking(2);
  git.git("branch -q other", "main");
  // The file was never added to git, so this also pins that untracked files make a worktree dirty.
  git.write("feature/loose.txt", "x\n");
  const auto dirty = run_on_loop(tasks::switch_to(
      command::SwitchWorktree{3, at("feature").string(), "other"}, {blocking.get_executor()}));
  EXPECT_EQ(dirty.error,
            "feature has 1 changed file not yet committed. Commit or stash it first.");
  fs::remove(git.folder() / "feature/loose.txt");
  // The branch is made on the remote only, and the fetch brings in `origin/only-there`. That is
  // the situation in which git's own switching would by default create a local branch of that
  // name.
  git.git("push -q origin main:only-there", "main");
  git.git("fetch -q origin", "main");
  const auto remote_only = run_on_loop(tasks::switch_to(
      command::SwitchWorktree{4, at("feature").string(), "only-there"}, {blocking.get_executor()}));
  EXPECT_TRUE(remote_only.error);
  EXPECT_EQ(git.git("branch --list only-there", "main"), "");
  const auto switched = run_on_loop(tasks::switch_to(
      command::SwitchWorktree{5, at("feature").string(), "other"}, {blocking.get_executor()}));
  // The operand after `<<` is evaluated only when the expectation fails, which is when `error`
  // holds a value, so the dereference is never reached on an empty one.
  EXPECT_FALSE(switched.error) << *switched.error;
  EXPECT_EQ(git.git("rev-parse --abbrev-ref HEAD", "feature"), "other\n");
}

tasks::Terminals terminals_at(std::vector<std::pair<std::uint64_t, fs::path>> folders,
                              std::shared_ptr<std::vector<std::uint64_t>> closed) {
  // The folder list is copied into the first callback, while the second records ids in a vector
  // shared with the test. Nothing is really closed; the test reads the vector to see which
  // terminals would have been.
  return tasks::Terminals{[folders] { return folders; },
                          [closed](std::uint64_t id) -> asio::awaitable<core::Status> {
                            closed->push_back(id);
                            co_return core::ok();
                          }};
}

TEST_F(WorktreeService, WeighingADeletion) {
  asio::thread_pool blocking(2);
  auto closed = std::make_shared<std::vector<std::uint64_t>>();
  // Terminal 1 sits in a folder below the worktree and is counted; terminal 2 is in `main` and is
  // not, hence the count of 1 below.
  const auto terminals = terminals_at({{1, at("feature") / "deep"}, {2, at("main")}}, closed);
  git.write("feature/c.txt", "changed\n");
  const auto worktree = run_on_loop(tasks::check_removal(
      command::CheckRemoval{1, at("main").string(), at("feature").string(), std::nullopt},
      terminals, {blocking.get_executor()}));
  ASSERT_TRUE(worktree.check) << worktree.error.value_or("");
  EXPECT_EQ(worktree.check->terminals, 1u);
  ASSERT_TRUE(worktree.check->changes);
  EXPECT_EQ(worktree.check->changes->files, 1u);
  ASSERT_TRUE(worktree.check->branch);
  EXPECT_EQ(worktree.check->branch->name, "feature");
  EXPECT_EQ(worktree.check->branch->base, "main");
  // The two counts are weighed against different things: `feature` has two commits that `main`
  // lacks, yet none that its remote lacks.
  EXPECT_EQ(worktree.check->branch->unmerged, 2u);
  EXPECT_EQ(worktree.check->branch->unpushed, 0u);
  EXPECT_TRUE(worktree.check->branch->remotes);
  ASSERT_TRUE(worktree.check->branch->tracks);
  EXPECT_EQ(worktree.check->branch->tracks->remote, "origin");

  // The request numbers differ so that a failed expectation names its case. Request 5 is sent from
  // the linked worktree, showing that the repository's own checkout is refused wherever the
  // request comes from.
  struct Case {
    command::CheckRemoval check;
    std::string error;
  } cases[] = {
      {{2, at("main").string(), "", std::nullopt}, "Name a worktree or a branch to delete."},
      {{3, at("main").string(), "", "nope"}, "There is no branch nope in this repository."},
      {{4, at("main").string(), "relative", std::nullopt}, "A worktree is named by its full path."},
      {{5, at("feature").string(), at("main").string(), std::nullopt},
       "main is the repository's own checkout; only its linked worktrees are deleted."},
      {{6, at("main").string(), at("elsewhere").string(), std::nullopt},
       "There is no worktree of this repository at " + at("elsewhere").string() + "."},
  };
  for (auto &c : cases) {
    const auto answer =
        run_on_loop(tasks::check_removal(c.check, terminals, {blocking.get_executor()}));
    EXPECT_EQ(answer.error, c.error) << c.check.request;
  }
}

TEST_F(WorktreeService, RemovingAWorktreeClosesItsTerminalsAndDeletesItsBranchOnlyWhereItWasSeen) {
  asio::thread_pool blocking(2);
  auto closed = std::make_shared<std::vector<std::uint64_t>>();
  // The path of terminal 3 begins with the same letters as the worktree's but is another folder. A
  // plain text prefix test would wrongly close it.
  const auto terminals = terminals_at({{1, at("feature")}, {2, at("main")}, {3, at("feature2")}}, closed);
  git.git("worktree lock --reason 'on a stick' ../feature", "main");
  // Changes may be discarded in this request, and the lock still stops it.
  command::RemoveWorktree remove{1, at("main").string(), at("feature").string(), true, std::nullopt};
  auto locked = run_on_loop(tasks::remove(remove, terminals, {blocking.get_executor()}));
  EXPECT_EQ(locked.error,
            "It is locked (on a stick). Unlock it with `git worktree unlock` to delete it.");
  git.git("worktree unlock ../feature", "main");

  git.write("feature/loose.txt", "x\n");
  remove.discard = false;
  auto refused = run_on_loop(tasks::remove(remove, terminals, {blocking.get_executor()}));
  EXPECT_TRUE(refused.error);
  EXPECT_TRUE(fs::exists(git.folder() / "feature/loose.txt"));
  // Neither refusal, for the lock or for the loose file, closed a terminal: a request that is
  // turned down must leave them running.
  EXPECT_TRUE(closed->empty());

  // The branch moved after the window weighed it: the worktree goes, the branch stays.
  const std::string seen = tip("feature~1");
  remove.discard = true;
  remove.branch = core::worktrees::BranchTip{"feature", seen};
  auto removed = run_on_loop(tasks::remove(remove, terminals, {blocking.get_executor()}));
  EXPECT_FALSE(removed.error) << *removed.error;
  EXPECT_FALSE(fs::exists(git.folder() / "feature"));
  EXPECT_EQ(*closed, std::vector<std::uint64_t>{1});
  // The worktree's removal and the branch's deletion are reported apart: `error` stays empty
  // because the worktree went, and `branch_error` tells why the branch did not.
  EXPECT_EQ(removed.branch_error, "feature moved since it was checked: it ends at " +
                                      tip("feature").substr(0, 7) +
                                      " now. Look again before deleting it.");
  EXPECT_NE(git.git("branch --list feature", "main"), "");
}

TEST_F(WorktreeService, DeletingBranchesAndMakingTags) {
  asio::thread_pool blocking(2);
  // A branch checked out in a worktree cannot be deleted, as the case of `main` below shows, so
  // `feature` is freed first.
  git.git("worktree remove --force ../feature", "main");
  const std::string feature = tip("feature");
  const auto del = [&](std::string name, std::string at_tip) {
    return run_on_loop(tasks::delete_branch(
        command::DeleteBranch{1, at("main").string(), {std::move(name), std::move(at_tip)}},
        {blocking.get_executor()}));
  };
  EXPECT_EQ(del("feature", tip("main")).error,
            "feature moved since it was checked: it ends at " + feature.substr(0, 7) +
                " now. Look again before deleting it.");
  EXPECT_EQ(tip("feature"), feature);
  // The tip given is the right one, so the checkout is the only reason left to refuse.
  EXPECT_EQ(del("main", tip("main")).error,
            "main is checked out in a worktree; switch that worktree to another branch first.");
  EXPECT_EQ(del("-x", feature).error, "“-x” is not a name git takes for a branch.");
  const auto deleted = del("feature", feature);
  EXPECT_FALSE(deleted.error) << *deleted.error;
  EXPECT_EQ(git.git("branch --list feature", "main"), "");
  // `git config --get-regexp` exits with a failure when nothing matches, which is the outcome
  // wanted here, so `|| true` keeps the command from failing. The branch's settings must go along
  // with it.
  EXPECT_EQ(git.git("config --get-regexp '^branch\\.feature\\.' || true", "main"), "");
  EXPECT_EQ(del("feature", feature).error, "There is no branch feature any more.");

  const auto tag = [&](std::string name, std::string commit) {
    return run_on_loop(tasks::create_tag(command::CreateTag{1, at("main").string(), std::move(name),
                                                            std::move(commit)},
                                         {blocking.get_executor()}))
        .error;
  };
  std::string upper = tip("main");
  // `rev-parse` prints ids in lower case, so this names the same existing commit in a spelling
  // that is refused.
  for (auto &ch : upper) ch = static_cast<char>(std::toupper(ch));
  EXPECT_EQ(tag("v1", upper), "A commit is tagged by its full id.");
  EXPECT_EQ(tag("v..1", tip("main")), "“v..1” is not a name git takes for a tag.");
  EXPECT_EQ(tag("v1", std::string(40, 'a')), "There is no commit aaaaaaa in this repository.");
  // This success also shows that the refused attempts above left no `v1` behind, or it would fail
  // as the last one does.
  EXPECT_EQ(tag("v1", tip("main")), std::nullopt);
  // The tag's name resolves straight to the commit's id, so it is a lightweight tag; an annotated
  // one would resolve to the id of its own tag object.
  EXPECT_EQ(tip("v1"), tip("main"));
  EXPECT_EQ(tag("v1", tip("main")), "There is a tag v1 already.");
}

} // namespace
} // namespace terminal_host::worktrees
