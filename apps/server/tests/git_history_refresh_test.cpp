// Refreshing a history index from its refs on real repositories: nothing, new labels, new commits
// on top (laid out as a fresh index lays them out) or a rebuild, with the limits that decide
// between the last two, and the change log behind `since`.

#include "apps/server/terminal_host/git/index.h"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <sstream>

#include "apps/server/terminal_host/repository/open.h"
#include "apps/server/tests/support/await.h"
#include "apps/server/tests/support/git_fixture.h"
#include "apps/server/tests/support/history_index.h"

namespace terminal_host::git::index {
namespace {

namespace fs = std::filesystem;
using terminal_host::test::await;

struct HistoryRefresh : ::testing::Test {
  host_test::GitFixture fixture;
  boost::asio::thread_pool blocking{2};
  Loop loop{blocking.get_executor(), blocking.get_executor()};
  fs::path repo;

  void SetUp() override {
    // 20 commits on main, each a second after the last.
    std::ostringstream stream;
    for (int k = 1; k <= 20; ++k) {
      stream << "commit refs/heads/main\nmark :" << k << "\ncommitter C <c@example.com> "
             << 1'700'000'000 + k << " +0000\ndata 1\nc\n";
      if (k > 1) stream << "from :" << k - 1 << "\n";
      stream << "\n";
    }
    fixture.git("init -q -b main repo");
    fixture.write("stream", stream.str());
    fixture.sh("cd repo && git fast-import --quiet < ../stream && git checkout -q main");
    repo = fixture.folder() / "repo";
  }
  void TearDown() override { blocking.join(); }

  // An index of its own (not from the registry), so each test starts afresh.
  std::shared_ptr<Index> made(std::vector<std::string> scope = {}) {
    return test::ready_index(loop, repo, std::move(scope));
  }
  static void refresh(Index& index) { test::refresh_index(index); }
  static void walk_all(Index& index) {
    await([](Index& i) -> boost::asio::awaitable<bool> {
      co_await i.walk_to(~std::uint64_t{0});
      co_return true;
    }(index));
  }
  // Every row's id and lanes, laid out from the top.
  static std::vector<std::pair<std::string, graph_lanes::Row>> rows(Index& index) {
    walk_all(index);
    return index.with_state([](State& s) {
      std::vector<std::pair<std::string, graph_lanes::Row>> out;
      for (const auto& [id, row] : s.lay_out(0, s.commits.count()).rows) {
        out.emplace_back(id.hex(), row);
      }
      return out;
    });
  }
  std::string git(const std::string& args) { return fixture.git(args, repo); }
  // Commits on the checked-out branch, each a second newer than the last made here, so that
  // the date order has no ties.
  int clock = 1'700'000'100;
  void commits(int n) {
    for (int k = 0; k < n; ++k, ++clock) {
      const std::string date = "@" + std::to_string(clock) + " +0000";
      fixture.sh("cd repo && GIT_COMMITTER_DATE='" + date + "' GIT_AUTHOR_DATE='" + date +
                 "' git commit -q --allow-empty -m c" + std::to_string(clock));
    }
  }
};

TEST_F(HistoryRefresh, NoChangeOnDiskChangesNothingAndWakesNobody) {
  auto index = made();
  auto changes = index->changes();
  refresh(*index);
  EXPECT_FALSE(changes.has_changed());
  EXPECT_EQ(index->standing({}).generation, 0u);
  EXPECT_TRUE(index->with_state([](const State& s) { return s.changes.empty(); }));
}

TEST_F(HistoryRefresh, NewCommitsGoOnTopLaidOutAsAFreshIndexLaysThemOut) {
  auto index = made();
  walk_all(*index);
  auto changes = index->changes();
  // A side branch merged back in: the merge comes first and every commit before its parents.
  git("checkout -q -b side HEAD~3");
  commits(2);
  git("checkout -q main");
  commits(1);
  fixture.sh("cd repo && GIT_COMMITTER_DATE='@" + std::to_string(clock) +
             " +0000' git merge -q --no-ff -m merge side");
  refresh(*index);
  EXPECT_TRUE(changes.has_changed());
  const auto [standing, delta] = index->since(0, {});
  EXPECT_EQ(delta, (Delta{0, 4, false}));
  EXPECT_EQ(standing.generation, 1u);
  EXPECT_EQ(standing.walked, 24u);
  EXPECT_EQ(index->with_state([](State& s) { return s.commits.node(0).id.hex(); }),
            git("rev-parse HEAD").substr(0, 40));
  auto fresh = made();
  EXPECT_EQ(rows(*index), rows(*fresh));
}

TEST_F(HistoryRefresh, OutcomesByWhatMovedOnDisk) {
  struct Case {
    const char* name;
    std::string change;
    Delta delta;
    std::uint64_t walked;
  };
  const std::vector<Case> cases = {
      {"three commits on the branch", "for i in 1 2 3; do git commit -q --allow-empty -m n$i; done",
       {0, 3, false}, 23},
      {"a new branch at an old commit", "git branch old HEAD~7", {0, 0, false}, 20},
      {"a tag on the tip", "git tag -a -m t v1", {0, 0, false}, 20},
      {"a reset that loses five commits", "git reset -q --hard HEAD~5", {0, 0, true}, 15},
      {"a deleted branch still reachable", "git branch gone HEAD~2 && git branch -D gone",
       {0, 0, false}, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture.sh("rm -rf repo");
    SetUp();
    auto index = made();
    if (c.name == std::string("a deleted branch still reachable")) {
      // The branch must be among the tips the index read before it goes.
      git("branch gone HEAD~2");
      refresh(*index);
      git("branch -D gone");
    } else {
      fixture.sh("cd repo && " + c.change);
    }
    const std::uint64_t before = index->standing({}).generation;
    refresh(*index);
    const auto [standing, delta] = index->since(before, {});
    EXPECT_EQ(standing.generation, before + 1);
    EXPECT_EQ(delta, c.delta);
    walk_all(*index);
    EXPECT_EQ(index->standing({}).walked, c.walked);
  }
}

TEST_F(HistoryRefresh, LimitsDecideBetweenAddingAndRebuilding) {
  struct Case {
    const char* name;
    refresh::Limits limits;
    std::string change;
    bool rebuilt;
  };
  const std::vector<Case> cases = {
      {"exactly the added limit", {3, 10'000}, "for i in 1 2 3; do git commit -q --allow-empty -m n$i; done", false},
      {"one over the added limit", {3, 10'000}, "for i in 1 2 3 4; do git commit -q --allow-empty -m n$i; done", true},
      // The removed tip of `other` is the 6th commit of the walk from main's tip.
      {"a removed tip reached at the limit", {100, 6}, "git branch -D other", false},
      {"a removed tip reached past the limit", {100, 5}, "git branch -D other", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture.sh("rm -rf repo");
    SetUp();
    git("branch other HEAD~5");
    auto index = made();
    index->refresh_limits = c.limits;
    fixture.sh("cd repo && " + c.change);
    refresh(*index);
    EXPECT_EQ(index->since(0, {}).second.rebuilt, c.rebuilt);
  }
}

TEST_F(HistoryRefresh, TheLogKeepsTheNewest64Changes) {
  auto index = made();
  for (int k = 0; k < 65; ++k) {
    git("branch -f moving HEAD~" + std::to_string(k % 2));
    refresh(*index);
  }
  const auto log = index->with_state([](const State& s) { return s.changes; });
  ASSERT_EQ(log.size(), 64u);
  EXPECT_EQ(log.front().first, 65u - 63u);
  EXPECT_EQ(log.back().first, 65u);
  // A window that saw generation 1 is still told exactly; one that saw nothing, of a rebuild.
  EXPECT_EQ(index->since(1, {}).second, (Delta{0, 0, false}));
  EXPECT_TRUE(index->since(0, {}).second.rebuilt);
}

TEST_F(HistoryRefresh, AScopeWhoseRefsAreAllDeletedRebuildsToNothing) {
  git("branch keep HEAD~3");
  auto index = made({"refs/heads/keep"});
  walk_all(*index);
  EXPECT_EQ(index->standing({}).walked, 17u);
  git("branch -D keep");
  refresh(*index);
  EXPECT_TRUE(index->since(0, {}).second.rebuilt);
  walk_all(*index);
  const Standing now = index->standing({});
  EXPECT_EQ(now.walked, 0u);
  EXPECT_TRUE(now.complete);
  EXPECT_EQ(index->with_state([](const State& s) { return s.deepest; }), 17u);
}

} // namespace
} // namespace terminal_host::git::index
