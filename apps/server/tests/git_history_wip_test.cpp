// The work-in-progress rows of a history index on a real repository with linked worktrees: which
// worktrees get a row, the view that puts them above the commits, and how that view follows
// refreshes in its own row numbers.

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "apps/server/terminal_host/git/index.h"
#include "apps/server/terminal_host/repository/open.h"
#include "apps/server/tests/support/await.h"
#include "apps/server/tests/support/git_fixture.h"
#include "apps/server/tests/support/history_index.h"

namespace terminal_host::git::index {
namespace {

namespace fs = std::filesystem;
using terminal_host::test::await;

// Builds a real repository with two linked worktrees and drives a history index over it. Each test
// gets a ready index, hands it worktree folders with times through `set_wip`, then checks the
// resulting rows, generations, deltas or change channels. Git commands alter the repository on
// disk, and the tests call `refresh` before expecting the index to show them.
struct WipRows : ::testing::Test {
  host_test::GitFixture fixture;
  boost::asio::thread_pool blocking{2};
  // Runs on the pool above, which is declared first and so destroyed after it.
  Loop loop{blocking.get_executor(), blocking.get_executor()};
  fs::path repo, lane, loose;

  void SetUp() override {
    fixture.git("init -q -b main repo");
    repo = repository::canonical(fixture.folder() / "repo");
    // Ten commits, c0 to c9, are the base of the row totals below. `side` starts at c7 and the
    // detached worktree at c5.
    for (int k = 0; k < 10; ++k) fixture.git("commit -q --allow-empty -m c" + std::to_string(k), repo);
    fixture.git("worktree add -q -b side ../lane HEAD~2", repo);
    fixture.git("worktree add -q --detach ../loose HEAD~4", repo);
    lane = repository::canonical(fixture.folder() / "lane");
    loose = repository::canonical(fixture.folder() / "loose");
  }
  // Waits for work still on the pool before the fixture's members are destroyed.
  void TearDown() override { blocking.join(); }

  std::shared_ptr<Index> made(std::vector<std::string> scope = {}) {
    return test::ready_index(loop, repo, std::move(scope));
  }
  static void refresh(Index& index) { test::refresh_index(index); }
  // Gives each folder a time one lower than the one before: {repo, lane, loose} become 100, 99 and
  // 98, so the order given is also newest first.
  static std::vector<std::pair<fs::path, std::int64_t>> stamped(std::vector<fs::path> folders) {
    std::vector<std::pair<fs::path, std::int64_t>> out;
    std::int64_t time = 100;
    for (auto& folder : folders) out.emplace_back(std::move(folder), time--);
    return out;
  }
  // Copies the paths out, so the result stays usable once `with_state` has returned.
  static std::vector<fs::path> row_folders(Index& index) {
    return index.with_state([](State& s) {
      std::vector<fs::path> out;
      for (const WipNode& node : s.wip.nodes) out.push_back(node.worktree);
      return out;
    });
  }
};

TEST_F(WipRows, WhichWorktreesGetARow) {
  struct Case {
    const char* name;
    std::vector<std::string> scope;
    std::vector<std::string> rows; // folders by name, in row order
  };
  // With only main in scope, lane (on `side`) and loose (on no branch) both drop out. Adding
  // `side` brings back lane alone, as a detached HEAD matches no branch.
  const std::vector<Case> cases = {
      {"every worktree without a scope", {}, {"repo", "lane", "loose"}},
      {"only the scope's branches", {"refs/heads/main"}, {"repo"}},
      {"a branch in scope in a linked worktree", {"refs/heads/main", "refs/heads/side"}, {"repo", "lane"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto index = made(c.scope);
    index->set_wip(stamped({repo, lane, loose}), {});
    std::vector<fs::path> wanted;
    for (const auto& name : c.rows)
      wanted.push_back(repository::canonical(fixture.folder() / name));
    EXPECT_EQ(row_folders(*index), wanted);
  }
}

TEST_F(WipRows, ABranchWithoutCommitsGetsNoRowAndOrderAloneIsNoChange) {
  // The orphan checkout leaves HEAD naming a branch that has no commit yet, so there is no commit
  // for a row to hang from.
  fixture.git("worktree add -q --detach ../fresh", repo);
  fixture.sh("cd fresh && git checkout -q --orphan empty");
  auto index = made();
  auto changes = index->changes();
  const fs::path fresh = repository::canonical(fixture.folder() / "fresh");
  index->set_wip(stamped({lane, fresh, repo}), {});
  EXPECT_EQ(row_folders(*index), (std::vector<fs::path>{lane, repo}));
  EXPECT_TRUE(changes.has_changed());
  // Marks the first change as seen, so the next `has_changed` answers for the second `set_wip`
  // alone.
  changes.get_and_update();
  const std::uint64_t generation = index->standing({}, true).generation;
  // The same two worktrees with their times swapped round: lane goes from 100 to 99 and repo from
  // 98 to 100. The rows keep their earlier order.
  index->set_wip(stamped({repo, lane}), {});
  EXPECT_FALSE(changes.has_changed());
  EXPECT_EQ(index->standing({}, true).generation, generation);
  EXPECT_EQ(row_folders(*index), (std::vector<fs::path>{lane, repo}));
}

TEST_F(WipRows, TheViewFollowsRefreshesInItsOwnRowNumbers) {
  auto index = made();
  index->set_wip(stamped({repo, lane}), {});
  // The view with work-in-progress rows and the plain view are followed separately, each from its
  // own generation.
  const std::uint64_t seen = index->standing({}, true).generation;
  const std::uint64_t plain_seen = index->standing({}).generation;

  // A relabel leaves the rows and the layout alone.
  ASSERT_TRUE(index->with_state([](const State& s) { return s.wip.layout.has_value(); }));
  fixture.git("tag t1", repo);
  refresh(*index);
  EXPECT_EQ(index->since(seen, {}, true).second, (Delta{0, 0, false}));
  EXPECT_TRUE(index->with_state([](const State& s) { return s.wip.layout.has_value(); }));

  fixture.sh("cd repo && for i in 1 2 3; do git commit -q --allow-empty -m n$i; done");
  refresh(*index);
  EXPECT_EQ(index->since(plain_seen, {}).second, (Delta{0, 3, false}));
  // The two node rows are replaced by five, the nodes and three new commits, taking the view from
  // 12 rows to 15. The plain view just gains three.
  EXPECT_EQ(index->since(seen, {}, true).second, (Delta{2, 5, false}));
  const Standing standing = index->standing({}, true);
  EXPECT_EQ(standing.wip, 2u);
  EXPECT_EQ(standing.walked, 2u + 13u);

  // The rows: the two nodes, each hanging from its worktree's HEAD, then the commits.
  const std::string main_head = fixture.git("rev-parse HEAD", repo).substr(0, 40);
  const std::string side_head = fixture.git("rev-parse HEAD", lane).substr(0, 40);
  index->with_state([&](State& s) {
    const LaidRows page = s.lay_out(0, 4, true);
    // A failed assertion here leaves only the lambda; the test body carries on after it.
    ASSERT_EQ(page.rows.size(), 4u);
    EXPECT_EQ(page.wip, 2u);
    const auto first = wip_row(s.wip.nodes[0], page.rows[0].second);
    ASSERT_TRUE(first.wip.has_value());
    EXPECT_EQ(first.wip->worktree, repo.string());
    EXPECT_EQ(first.wip->branch, "main");
    EXPECT_EQ(first.wip->head, main_head);
    EXPECT_EQ(s.wip.nodes[1].head.hex(), side_head);
    EXPECT_EQ(page.rows[2].first.hex(), main_head);
    // A node's row is identified by its worktree's path, not by a commit.
    EXPECT_EQ(page.rows[0].first, wip_id(repo));
    // The commits follow in the plain view's order.
    const LaidRows plain = s.lay_out(0, 2);
    EXPECT_EQ(page.rows[2].first, plain.rows[0].first);
    EXPECT_EQ(page.rows[3].first, plain.rows[1].first);
  });

  // A rebuild passes through unchanged.
  fixture.git("reset -q --hard HEAD~5", repo);
  // Taken after the reset but before the refresh, so it is still the generation from before the
  // index learns of it. The reset takes main from n3 back to c7, leaving n1 to n3 on no branch.
  const std::uint64_t before = index->standing({}, true).generation;
  refresh(*index);
  EXPECT_EQ(index->since(before, {}, true).second, (Delta{0, 0, true}));
}

TEST_F(WipRows, UnchangedCountsLeaveTheCountsChannelAlone) {
  auto index = made();
  auto counts = index->wip_counts();
  core::history::WipCounts one;
  one.worktree = repo.string();
  one.changes.files = 1;
  one.time = 5;
  index->set_wip(stamped({repo}), {one});
  ASSERT_TRUE(counts.has_changed());
  // Reading the value also marks it seen; without that, the last check would still report the
  // first publication.
  EXPECT_EQ(counts.get_and_update()->size(), 1u);
  index->set_wip(stamped({repo}), {one});
  EXPECT_FALSE(counts.has_changed());
}

} // namespace
} // namespace terminal_host::git::index
