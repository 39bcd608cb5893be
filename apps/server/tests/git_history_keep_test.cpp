// Keeping a history index alive on real repositories: commits made on disk reach a viewed index
// through its refs watch, and an index nobody views leaves the registry 60 seconds (of a clock
// moved by hand) after its last viewer left, counted afresh when a viewer came and went, and a
// stopping host ends the keeping of every index at once, lingering or viewed.

#include "apps/server/terminal_host/git/keep.h"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "apps/server/terminal_host/git/index.h"
#include "apps/server/terminal_host/repository/open.h"
#include "apps/server/tests/support/await.h"
#include "apps/server/tests/support/git_fixture.h"

namespace terminal_host::git::index {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using terminal_host::test::await;

// A clock that moves only when told; it publishes the instants its sleepers wait for.
class ManualClock final : public Clock {
public:
  ManualClock() : time_(core::async::make_watch(time_point{} + 1000s).first),
                  deadlines_(core::async::make_watch(std::vector<time_point>{}).first) {}

  time_point now() const override { return time_.get(); }
  boost::asio::awaitable<void> sleep_until(time_point when) override {
    auto moved = time_.subscribe();
    deadlines_.send_if_modified([&](auto& all) {
      all.push_back(when);
      return true;
    });
    while (moved.get() < when) {
      if (!co_await moved.changed()) break;
    }
  }

  void advance_to(time_point when) { time_.send(when); }
  // Blocks until some task has slept until `when`.
  void wait_for_sleeper(time_point when) {
    auto heard = deadlines_.subscribe();
    while (!heard.borrow([&](const auto& all) {
      return std::find(all.begin(), all.end(), when) != all.end();
    })) {
      ASSERT_TRUE(heard.wait_changed_for(60s)) << "nobody slept until the instant";
    }
  }

private:
  core::async::WatchSender<time_point> time_;
  core::async::WatchSender<std::vector<time_point>> deadlines_;
};

struct KeepingIndexes : ::testing::Test {
  host_test::GitFixture fixture;
  boost::asio::thread_pool blocking{2};
  std::shared_ptr<ManualClock> manual = std::make_shared<ManualClock>();
  fs::path repo;

  void SetUp() override {
    fixture.git("init -q -b main repo");
    repo = fixture.folder() / "repo";
    for (int k = 0; k < 3; ++k) fixture.git("commit -q --allow-empty -m c" + std::to_string(k), repo);
  }
  void TearDown() override {
    history::stop_keeping();
    blocking.join();
  }

  Viewer open_view(const Loop& loop) {
    auto opened = repository::open(repo);
    EXPECT_TRUE(opened.ok());
    auto viewer = view(loop, repo, {}, std::move(*opened));
    EXPECT_TRUE(viewer.ok());
    return std::move(*viewer);
  }
  // Ready, with the first rows walked as a window's first page walks them.
  static bool is_ready(Index& index) {
    if (await(index.ready()).has_value()) return false;
    await([](Index& i) -> boost::asio::awaitable<bool> {
      co_await i.walk_to(1);
      co_return true;
    }(index));
    return true;
  }
};

TEST_F(KeepingIndexes, CommitsOnDiskReachAViewedIndex) {
  Viewer viewer = open_view({blocking.get_executor(), blocking.get_executor()});
  Index& index = viewer.index();
  ASSERT_TRUE(is_ready(index));
  auto changes = index.changes();
  auto heard = index.heard();
  // Three commits reach the branch in one move of its ref.
  fixture.sh("cd repo && c=$(git rev-parse HEAD) && for i in 1 2 3; do "
             "c=$(git commit-tree 'HEAD^{tree}' -p $c -m n$i); done && git update-ref refs/heads/main $c");
  while (index.standing({}).generation == 0) {
    ASSERT_TRUE(changes.wait_changed_for(30s)) << "the commits never reached the index";
  }
  const auto [standing, delta] = index.since(0, {});
  EXPECT_EQ(delta, (Delta{0, 3, false}));
  EXPECT_EQ(standing.walked, 6u);
  EXPECT_TRUE(heard.wait_changed_for(30s));
}

TEST_F(KeepingIndexes, AnUnviewedIndexLeavesTheRegistryAMinuteAfterItsLastViewer) {
  const Loop loop{blocking.get_executor(), blocking.get_executor(), manual};
  std::weak_ptr<Index> kept;
  std::uint64_t first_id = 0;
  Clock::time_point left;
  {
    Viewer viewer = open_view(loop);
    kept = viewer.shared();
    first_id = viewer.index().id;
    ASSERT_TRUE(is_ready(viewer.index()));
  }
  left = kept.lock()->left();
  manual->wait_for_sleeper(left + 60s);

  // A viewer comes and goes within the minute: the minute counts from its departure.
  manual->advance_to(left + 30s);
  {
    Viewer again = open_view(loop);
    EXPECT_EQ(again.index().id, first_id);
  }
  const Clock::time_point later = left + 30s;
  ASSERT_EQ(kept.lock()->left(), later);
  manual->advance_to(left + 60s);
  manual->wait_for_sleeper(later + 60s);
  ASSERT_FALSE(kept.expired());

  auto changes = kept.lock()->changes();
  manual->advance_to(later + 60s);
  // The index is gone once the keeping task let it go: its change signal closes.
  while (changes.wait_changed_for(60s)) {
  }
  EXPECT_TRUE(changes.is_closed());
  EXPECT_TRUE(kept.expired());
  Viewer next = open_view(loop);
  EXPECT_NE(next.index().id, first_id);
}

TEST_F(KeepingIndexes, AStopEndsEveryKeepingAtOnceWithoutWaitingOutTheLinger) {
  const Loop loop{blocking.get_executor(), blocking.get_executor(), manual};
  std::weak_ptr<Index> lingering;
  {
    Viewer viewer = open_view(loop);
    lingering = viewer.shared();
    ASSERT_TRUE(is_ready(viewer.index()));
  }
  manual->wait_for_sleeper(lingering.lock()->left() + 60s);
  fixture.git("init -q -b main other");
  fixture.git("commit -q --allow-empty -m o", fixture.folder() / "other");
  auto opened = repository::open(fixture.folder() / "other");
  ASSERT_TRUE(opened.ok());
  auto viewed = view(loop, fixture.folder() / "other", {}, std::move(*opened));
  ASSERT_TRUE(viewed.ok());

  // The clock stands still: only the stop can end the wait of the lingering index.
  history::stop_keeping();
  await([]() -> boost::asio::awaitable<bool> {
    co_await history::keeping_ended();
    co_return true;
  }());
  EXPECT_TRUE(lingering.expired());
  // The viewed index lives on with its viewer, out of the registry; a new view makes a new one.
  const std::uint64_t kept_id = viewed->index().id;
  auto reopened = repository::open(fixture.folder() / "other");
  ASSERT_TRUE(reopened.ok());
  auto fresh = view(loop, fixture.folder() / "other", {}, std::move(*reopened));
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(fresh->index().id, kept_id);
}

} // namespace
} // namespace terminal_host::git::index
