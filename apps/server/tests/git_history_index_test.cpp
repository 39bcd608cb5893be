// The shared history index on real repositories: shared by windows of one key, made ready with
// its refs and nothing walked, then walked in git's date order a chunk of 4096 commits at a time
// only as deep as asked, laid out in pages equal to a whole replay, refusing a 33rd viewed
// history, and telling why a walk stopped.

#include "apps/server/terminal_host/git/index.h"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "apps/server/terminal_host/git/keep.h"
#include "apps/server/terminal_host/repository/open.h"
#include "apps/server/tests/support/await.h"
#include "apps/server/tests/support/git_fixture.h"

namespace terminal_host::git::index {
namespace {

namespace fs = std::filesystem;
using terminal_host::test::await;

// Waits until the index holds `upto` rows or is complete.
void walk_index_to(Index& index, std::uint64_t upto) {
  await([](Index& i, std::uint64_t n) -> boost::asio::awaitable<bool> {
    co_await i.walk_to(n);
    co_return true;
  }(index, upto));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct HistoryIndex : ::testing::Test {
  host_test::GitFixture fixture;
  boost::asio::thread_pool blocking{2};
  Loop loop{blocking.get_executor(), blocking.get_executor()};

  void TearDown() override {
    history::stop_keeping();
    blocking.join();
  }

  fs::path at(const std::string& name) const { return fixture.folder() / name; }

  Viewer open_view(const fs::path& folder, std::vector<std::string> scope = {}) {
    auto repo = repository::open(folder);
    EXPECT_TRUE(repo.ok());
    auto viewer = view(loop, folder, std::move(scope), std::move(*repo));
    EXPECT_TRUE(viewer.ok()) << (viewer.ok() ? "" : viewer.error().message());
    return std::move(*viewer);
  }

  // A repository of `count` commits on one branch, with distinct times.
  fs::path line_of(const std::string& name, int count) {
    std::ostringstream stream;
    for (int k = 1; k <= count; ++k) {
      stream << "commit refs/heads/main\nmark :" << k << "\ncommitter C <c@example.com> "
             << 1'700'000'000 + k << " +0000\ndata 1\nc\n";
      if (k > 1) stream << "from :" << k - 1 << "\n";
      stream << "\n";
    }
    fixture.git("init -q " + name);
    fixture.write(name + ".stream", stream.str());
    fixture.sh("cd " + name + " && git fast-import --quiet < ../" + name + ".stream");
    return at(name);
  }

  static std::vector<std::string> row_ids(Index& index, std::uint64_t from, std::uint64_t count) {
    return index.with_state([&](State& s) {
      std::vector<std::string> ids;
      for (const auto& [id, row] : s.lay_out(from, count).rows) ids.push_back(id.hex());
      return ids;
    });
  }
};

// Three branches of 6,000 commits with an annotated tag, checked out in a linked worktree too.
struct LongHistory : HistoryIndex {
  void SetUp() override {
    fixture.git("init -q repo");
    fixture.write("stream", host_test::history_stream(1, 6000));
    fixture.sh("cd repo && git fast-import --quiet < ../stream && git checkout -q b0");
    fixture.git("worktree add -q ../lane b1", "repo");
  }
};

TEST_F(LongHistory, ReadyReadsTheRefsAndTheFirstRowsWalkAChunkInGitsDateOrder) {
  Viewer viewer = open_view(at("repo"));
  Index& index = viewer.index();
  EXPECT_EQ(await(index.ready()), std::nullopt);
  const Standing ready = index.standing(repository::canonical(at("lane")));
  EXPECT_EQ(ready.walked, 0u);
  EXPECT_FALSE(ready.complete);
  ASSERT_TRUE(ready.worktree.has_value());
  EXPECT_EQ(ready.worktree->branch, "b1");
  walk_index_to(index, 1);
  const Standing first = index.standing({});
  EXPECT_EQ(first.walked, 4096u);
  EXPECT_FALSE(first.complete);
  EXPECT_EQ(first.error, std::nullopt);

  // Commits sharing a commit time may come in any order among themselves: compare whole runs of
  // equal times covering at least the first 200 rows.
  const auto git_rows = lines_of(
      fixture.git("log --date-order --format='%H %ct' --branches --remotes --tags HEAD", "repo"));
  std::size_t covered = 0;
  while (covered < git_rows.size() &&
         (covered < 200 || git_rows[covered].substr(41) == git_rows[covered - 1].substr(41))) {
    ++covered;
  }
  std::vector<std::string> ours = row_ids(index, 0, covered);
  ASSERT_EQ(ours.size(), covered);
  std::size_t start = 0;
  while (start < covered) {
    std::size_t end = start;
    std::set<std::string> theirs, mine;
    while (end < covered && git_rows[end].substr(41) == git_rows[start].substr(41)) {
      theirs.insert(git_rows[end].substr(0, 40));
      mine.insert(ours[end]);
      ++end;
    }
    EXPECT_EQ(mine, theirs) << "rows " << start << " to " << end;
    start = end;
  }

  // Walking on reads only what is asked for, then the rest.
  walk_index_to(index, 4097);
  const Standing all = index.standing({});
  EXPECT_EQ(all.walked, 6000u);
  EXPECT_TRUE(all.complete);
  EXPECT_EQ(all.error, std::nullopt);
}

TEST_F(LongHistory, PagesEqualAWholeReplay) {
  Viewer viewer = open_view(at("repo"));
  Index& index = viewer.index();
  ASSERT_EQ(await(index.ready()), std::nullopt);
  walk_index_to(index, 6000);
  // Every row of a whole replay from the top, without marks.
  std::vector<graph_lanes::Row> whole = index.with_state([](State& s) {
    graph_lanes::Lanes<ObjectId> lanes;
    std::vector<graph_lanes::Row> rows(s.commits.count());
    for (std::uint64_t i = 0; i < s.commits.count(); ++i) {
      const auto node = s.commits.node(i);
      lanes.push_node(node.id, node.parents, false, rows[i]);
    }
    return rows;
  });
  ASSERT_EQ(whole.size(), 6000u);
  struct Page {
    std::uint64_t from, count, first, size;
  };
  for (const Page page : {Page{0, 200, 0, 200}, Page{300, 50, 300, 50}, Page{5990, 200, 5990, 10},
                          Page{6000, 10, 6000, 0}, Page{9000, 10, 6000, 0}}) {
    const LaidRows laid = index.with_state([&](State& s) { return s.lay_out(page.from, page.count); });
    EXPECT_EQ(laid.from, page.first) << page.from;
    ASSERT_EQ(laid.rows.size(), page.size) << page.from;
    for (std::size_t k = 0; k < laid.rows.size(); ++k) {
      EXPECT_EQ(laid.rows[k].second, whole[page.first + k]) << "row " << page.first + k;
    }
  }
}

TEST_F(LongHistory, WindowsOfOneKeyShareAnIndexAndTheThirtyThirdIsRefused) {
  {
    Viewer one = open_view(at("repo"));
    Viewer two = open_view(fs::path(at("repo").string() + "//"));
    Viewer scoped = open_view(at("repo"), {"refs/heads/b0"});
    EXPECT_EQ(&one.index(), &two.index());
    EXPECT_EQ(one.index().viewers, 2u);
    EXPECT_NE(&one.index(), &scoped.index());
    EXPECT_NE(one.index().id, scoped.index().id);
  }
  // 32 histories with viewers fill the table (idle ones of earlier tests are evicted).
  std::vector<Viewer> held;
  for (int i = 0; i < 32; ++i) held.push_back(open_view(at("repo"), {"refs/heads/x" + std::to_string(i)}));
  auto repo = repository::open(at("repo"));
  ASSERT_TRUE(repo.ok());
  auto refused = view(loop, at("repo"), {"refs/heads/y"}, std::move(*repo));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), kTooMany);
  // One viewer leaving makes room: its idle index goes.
  held.pop_back();
  Viewer taken = open_view(at("repo"), {"refs/heads/y"});
  EXPECT_EQ(registered(), 32u);
}

TEST_F(LongHistory, RefNamesComeInByteOrder) {
  fixture.git("update-ref refs/remotes/origin/Zed b2 && git update-ref refs/tags/A b1", "repo");
  Viewer viewer = open_view(at("repo"));
  ASSERT_EQ(await(viewer.index().ready()), std::nullopt);
  const RefNames names = viewer.index().refs();
  const auto expected = lines_of(fixture.git(
      "for-each-ref --format='%(refname)' refs/heads refs/remotes refs/tags | LC_ALL=C sort",
      "repo"));
  EXPECT_EQ(names.refs, expected);
  EXPECT_EQ(names.more, 0u);
}

TEST_F(HistoryIndex, AWalkOfExactlyOneChunkEndsOnTheNextRead) {
  Viewer viewer = open_view(line_of("r", 4096));
  Index& index = viewer.index();
  ASSERT_EQ(await(index.ready()), std::nullopt);
  walk_index_to(index, 1);
  EXPECT_EQ(index.standing({}).walked, 4096u);
  EXPECT_FALSE(index.standing({}).complete);
  walk_index_to(index, 4097);
  const Standing end = index.standing({});
  EXPECT_EQ(end.walked, 4096u);
  EXPECT_TRUE(end.complete);
  EXPECT_EQ(end.error, std::nullopt);
  EXPECT_EQ(end.width, 1);
}

TEST_F(HistoryIndex, AScopeWithoutTipsIsCompleteAndEmpty) {
  Viewer viewer = open_view(line_of("r", 3), {"refs/heads/none"});
  ASSERT_EQ(await(viewer.index().ready()), std::nullopt);
  walk_index_to(viewer.index(), 1);
  const Standing now = viewer.index().standing({});
  EXPECT_EQ(now.walked, 0u);
  EXPECT_TRUE(now.complete);
  EXPECT_EQ(now.error, std::nullopt);
}

TEST_F(HistoryIndex, UnreadableRefsFailReadyAndLaterWalksDoNotHang) {
  const fs::path repo = line_of("r", 3);
  // Gone before the index is made: its keeping task makes it ready at once.
  auto opened = repository::open(repo);
  ASSERT_TRUE(opened.ok());
  fs::remove_all(repo / ".git");
  auto viewed = view(loop, repo, {}, std::move(*opened));
  ASSERT_TRUE(viewed.ok());
  Viewer viewer = std::move(*viewed);
  Index& index = viewer.index();
  const auto outcome = await(index.ready());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_NE(outcome->find("open the repository at"), std::string::npos) << *outcome;
  // Every later call gives the first outcome; asking for rows returns with none.
  EXPECT_EQ(await(index.ready()), outcome);
  walk_index_to(index, 10);
  EXPECT_EQ(index.standing({}).walked, 0u);
}

TEST_F(HistoryIndex, AMissingCommitStopsTheWalkAndKeepsWhatWasRead) {
  fixture.git("init -q r");
  for (const char* name : {"one", "two", "three"}) {
    fixture.write(std::string("r/") + name, name);
    fixture.git(std::string("add ") + name + " && git commit -q -m " + name, "r");
  }
  const std::string parent = lines_of(fixture.git("rev-parse HEAD~1", "r")).at(0);
  fs::remove(at("r") / ".git/objects" / parent.substr(0, 2) / parent.substr(2));
  Viewer viewer = open_view(at("r"));
  Index& index = viewer.index();
  ASSERT_EQ(await(index.ready()), std::nullopt);
  walk_index_to(index, 1);
  // Without a commit-graph the walk counts the whole history before its first row, so it stops
  // before it starts; the reason is kept.
  const Standing now = index.standing({});
  EXPECT_TRUE(now.complete);
  ASSERT_TRUE(now.error.has_value());
  EXPECT_TRUE(now.error->starts_with("walk the history: ")) << *now.error;
  EXPECT_NE(now.error->find(parent), std::string::npos) << *now.error;
}

} // namespace
} // namespace terminal_host::git::index
