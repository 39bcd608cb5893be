// Live change lists on real repositories: shared by every viewer, listing once per settled burst,
// exact after edits, stages and commits, ending after their linger, leaving the table when their
// folder goes, falling back to the git files for a worktree too large to watch whole, and all
// ended at once by a stopping host while a repository worker of theirs waits for ever.

#include "apps/server/terminal_host/repository/live/live.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "apps/server/tests/support/git_fixture.h"
#include "apps/server/tests/support/stuck_repository.h"
#include "apps/server/tests/support/watch_helpers.h"

namespace terminal_host::repository::live {
namespace {

namespace fs = std::filesystem;
using host_test::eventually;
using host_test::GitFixture;
using namespace std::chrono_literals;

constexpr auto kHang = 60s;

// The files of a listing as "path status staged" lines.
std::vector<std::string> rows(const Value &value) {
  std::vector<std::string> out;
  if (!value || !std::holds_alternative<Listed>(*value)) return out;
  for (const auto &file : std::get<Listed>(*value).files)
    out.push_back(file.path + " " + file.status + " " + file.staged);
  return out;
}

struct LiveList : ::testing::Test {
  GitFixture fixture;
  fs::path wt;
  boost::asio::thread_pool events{1};
  boost::asio::thread_pool blocking{2};
  Loop loop{events.get_executor(), blocking.get_executor()};

  void SetUp() override { wt = host_test::committed_repo(fixture); }
  // Every root ends soon after its last viewer, so the pools have nothing left when joined.
  static constexpr Timing kShort{.linger = 50ms};
  void TearDown() override {
    events.join();
    blocking.join();
  }
  // Waits for a published value that `wanted` accepts; the last value seen either way.
  Value wait_value(Root &root, const std::function<bool(const Value &)> &wanted) {
    auto rx = root.subscribe();
    for (;;) {
      Value value = rx.get_and_update();
      if (wanted(value)) return value;
      if (!rx.wait_changed_for(kHang)) {
        ADD_FAILURE() << "no such value came";
        return value;
      }
    }
  }
  std::uint64_t listings_so_far(Root &root) { return root.listings().get(); }
  std::string head() {
    std::string id = fixture.git("rev-parse HEAD", "r");
    return id.substr(0, id.find('\n'));
  }
};

TEST_F(LiveList, ViewersShareOneRootAndTheListStaysExact) {
  auto changed = roots_changed();
  const std::uint64_t before = changed.get();
  Viewer first = view(loop, wt, kShort);
  Viewer second = view(loop, wt.string() + "/", kShort);
  EXPECT_EQ(&first.root(), &second.root());
  EXPECT_EQ(changed.get(), before + 1);
  Root &root = first.root();

  const Value start = wait_value(root, [](const Value &v) { return v != nullptr; });
  ASSERT_TRUE(std::holds_alternative<Listed>(*start));
  EXPECT_EQ(std::get<Listed>(*start).branch, "main");
  EXPECT_EQ(std::get<Listed>(*start).commit, head());
  EXPECT_TRUE(std::get<Listed>(*start).files.empty());

  using Rows = std::vector<std::string>;
  const std::vector<std::pair<std::function<void()>, Rows>> steps = {
      {[&] { fixture.write("r/src/a.txt", "a\nb\n"); }, Rows{"src/a.txt modified "}},
      {[&] { fixture.git("add src/a.txt", "r"); }, Rows{"src/a.txt modified all"}},
      {[&] { fixture.write("r/src/a.txt", "a\nb\nc\n"); }, Rows{"src/a.txt modified partial"}},
      {[&] { fixture.write("r/new/b.txt", "b\n"); }, Rows{"new/b.txt untracked ", "src/a.txt modified partial"}},
      {[&] { fixture.git("add -A", "r"); fixture.git("commit -q -m second", "r"); }, Rows{}},
  };
  for (const auto &[act, expected] : steps) {
    act();
    const Value value = wait_value(root, [&, &expected = expected](const Value &v) { return rows(v) == expected; });
    EXPECT_EQ(rows(value), expected);
  }
  // The commit is seen through the branch's ref.
  const Value after = wait_value(root, [&](const Value &v) {
    return v && std::holds_alternative<Listed>(*v) && std::get<Listed>(*v).commit == head();
  });
  EXPECT_EQ(std::get<Listed>(*after).commit, head());
}

TEST_F(LiveList, ABurstOfEditsGivesOneListing) {
  // A long quiet time, so a loaded machine cannot split the burst.
  Viewer viewer = view(loop, wt, Timing{.quiet = 2s, .settle_cap = 60s, .linger = 50ms});
  Root &root = viewer.root();
  // One listing for the opening: the first viewer's ask came before it began, so it answers it.
  ASSERT_TRUE(eventually([&] { return listings_so_far(root) == 1; }));
  for (int i = 0; i < 10; ++i) fixture.write("r/burst" + std::to_string(i) + ".txt", "x\n");
  wait_value(root, [](const Value &v) { return rows(v).size() == 10; });
  EXPECT_EQ(listings_so_far(root), 2u);
}

TEST_F(LiveList, AChangeWithNoViewerListsNothingUntilTheNextViewerComes) {
  // Lingering long enough for the change to be heard while nobody views the root.
  const Timing lingering{.linger = 10s};
  std::shared_ptr<Root> kept;
  {
    Viewer viewer = view(loop, wt, lingering);
    ASSERT_TRUE(eventually([&] { return listings_so_far(viewer.root()) >= 1; }));
    kept = find(wt);
  }
  const std::uint64_t before = listings_so_far(*kept);
  fixture.write("r/src/a.txt", "changed\n");
  ASSERT_TRUE(eventually([&] { return kept->stale.load(); }));
  EXPECT_EQ(listings_so_far(*kept), before);
  EXPECT_TRUE(rows(kept->current()).empty());

  Viewer again = view(loop, wt, lingering);
  EXPECT_EQ(&again.root(), kept.get());
  EXPECT_FALSE(kept->stale.load());
  const Value value = wait_value(again.root(), [](const Value &v) { return !rows(v).empty(); });
  EXPECT_EQ(rows(value), std::vector<std::string>{"src/a.txt modified "});
}

TEST_F(LiveList, TheLastViewerLeavingEndsTheRootAfterItsLinger) {
  std::shared_ptr<std::atomic<bool>> stop;
  {
    Viewer viewer = view(loop, wt, kShort);
    wait_value(viewer.root(), [](const Value &v) { return v != nullptr; });
    ASSERT_TRUE(eventually([&] { return host_test::kernel_watches(wt / "src"); }));
    stop = viewer.root().stop;
  }
  EXPECT_TRUE(eventually([&] { return find(wt) == nullptr; }));
  EXPECT_TRUE(stop->load());
  EXPECT_TRUE(eventually([&] { return !host_test::kernel_watches(wt / "src"); }));
}

TEST_F(LiveList, AGoneFolderLeavesTheTableSoAWorktreeMadeAgainListsAfresh) {
  Viewer viewer = view(loop, wt, kShort);
  wait_value(viewer.root(), [](const Value &v) { return v != nullptr; });
  fs::remove_all(wt);
  const Value gone = wait_value(viewer.root(), [](const Value &v) {
    return v && std::holds_alternative<std::string>(*v);
  });
  EXPECT_EQ(std::get<std::string>(*gone), kGone);
  EXPECT_TRUE(viewer.gone());
  EXPECT_TRUE(eventually([&] { return find(wt) == nullptr; }));

  fixture.git("init -q r");
  fixture.write("r/again.txt", "again\n");
  Viewer again = view(loop, wt, kShort);
  EXPECT_NE(&again.root(), &viewer.root());
  const Value fresh = wait_value(again.root(), [](const Value &v) { return !rows(v).empty(); });
  EXPECT_EQ(rows(fresh), std::vector<std::string>{"again.txt untracked "});
}

TEST_F(LiveList, ATooLargeWorktreeFallsBackToItsGitFilesAndStillHearsCommits) {
  for (int i = 0; i <= 10000; ++i) fs::create_directories(wt / "many" / std::to_string(i));
  testing::internal::CaptureStdout();
  Viewer viewer = view(loop, wt, kShort);
  Root &root = viewer.root();
  wait_value(root, [](const Value &v) { return v != nullptr; });
  const std::string logged = testing::internal::GetCapturedStdout();
  EXPECT_NE(logged.find("watching only the worktree's git files"), std::string::npos) << logged;
  EXPECT_EQ(root.coverage(), watch::Coverage::git_files);

  fixture.git("commit -q --allow-empty -m second", "r");
  wait_value(root, [&](const Value &v) {
    return v && std::holds_alternative<Listed>(*v) && std::get<Listed>(*v).commit == head();
  });

  // A root that does not cover its whole worktree lists afresh for each new viewer.
  ASSERT_TRUE(eventually([&] { return listings_so_far(root) >= 2; }));
  const std::uint64_t before = listings_so_far(root);
  Viewer another = view(loop, wt, kShort);
  EXPECT_TRUE(eventually([&] { return listings_so_far(root) > before; }));
}

// A list whose last viewer leaves while its listing burns a processor in a worker: the worker
// ends at once (not at its bound, nor at the list's linger), and nobody is shown the listing
// cut short; a viewer who comes back is shown a listing made afresh.
TEST_F(LiveList, TheLastViewerLeavingStopsTheListingUnderWayAtOnce) {
  test::burning_ignore(wt);
  // Far past the test's own waits: only the leaving can stop the worker.
  test::Workers workers(std::chrono::minutes(10));
  const Timing lingering{.linger = 60s};
  std::optional<Viewer> viewer(view(loop, wt, lingering));
  Root &root = viewer->root();
  ASSERT_TRUE(eventually([] { return test::busiest_worker_ms() > 300; })) << "the walk did not burn";
  ASSERT_EQ(worker::running(), 1u);

  viewer.reset();
  const auto left = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([] { return worker::running() == 0; }));
  EXPECT_LT(std::chrono::steady_clock::now() - left, 1s);
  EXPECT_EQ(find(wt).get(), &root); // it lingers, its viewer gone
  EXPECT_TRUE(eventually([&] { return root.stale.load(); }));
  EXPECT_EQ(root.current(), nullptr);

  // Coming back asks for a listing again, which this time answers.
  fs::remove(wt / ".gitignore");
  Viewer again = view(loop, wt, lingering);
  EXPECT_EQ(&again.root(), &root);
  const Value fresh = wait_value(root, [](const Value &v) { return v != nullptr; });
  EXPECT_EQ(rows(fresh).size(), 200u);
  end_all();
}

// A list whose repository makes its worker wait for ever: ending every list stops that worker,
// the list's task ends without waiting for it, and nobody is shown anything of it.
TEST_F(LiveList, EndingEveryListStopsItsWorkerAndShowsNothingOfIt) {
  test::fifo_at(wt / ".gitignore");
  // Far past the test's own waits: only the end can stop the worker.
  test::Workers workers(std::chrono::minutes(10));
  std::optional<Viewer> viewer(view(loop, wt, kShort));
  const std::shared_ptr<std::atomic<bool>> stop = viewer->root().stop;
  ASSERT_TRUE(eventually([] { return worker::running() == 1; }));

  end_all();
  EXPECT_EQ(find(wt), nullptr);
  EXPECT_TRUE(stop->load());
  auto ended = boost::asio::co_spawn(events, all_ended(), boost::asio::use_future);
  ASSERT_EQ(ended.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(viewer->root().current(), nullptr);
  viewer.reset();
  EXPECT_TRUE(eventually([] { return worker::running() == 0 && worker::waiting() == 0; }));

  // Lists made afterwards work as before.
  fs::remove(wt / ".gitignore");
  Viewer again = view(loop, wt, kShort);
  const Value fresh = wait_value(again.root(), [](const Value &v) { return v != nullptr; });
  EXPECT_TRUE(fresh && std::holds_alternative<Listed>(*fresh));
}

// A listing whose worker is killed (as the kernel's out-of-memory killer would) shows its error,
// but is not kept as the answer: the next viewer to come, while the list lingers, is given a
// listing made afresh, though nothing in the worktree changed.
TEST_F(LiveList, AListingWhoseWorkerWasKilledIsListedAgainForTheNextViewer) {
  test::Workers workers(std::chrono::minutes(10));
  const Timing lingering{.linger = 60s};
  std::optional<Viewer> first(view(loop, wt, lingering));
  Root &root = first->root();
  wait_value(root, [](const Value &v) { return v != nullptr; });
  ASSERT_EQ(root.coverage(), watch::Coverage::all);
  // The next listing goes to a worker that answers nothing, which is then killed.
  ASSERT_TRUE(eventually([] { return worker::running() == 0; }));
  test::freeze_next_worker(fixture.folder());
  root.refresh.notify_one();
  ASSERT_TRUE(eventually(test::worker_frozen));
  test::kill_workers();
  ASSERT_TRUE(eventually(test::only_live_workers));
  const Value failed =
      wait_value(root, [](const Value &v) { return v && std::holds_alternative<std::string>(*v); });
  ASSERT_TRUE(failed && std::holds_alternative<std::string>(*failed));
  EXPECT_NE(std::get<std::string>(*failed).find(worker::kUnreadable), std::string::npos)
      << std::get<std::string>(*failed);

  // The window that was shown the error goes; the list lingers, and the next one comes.
  first.reset();
  const std::uint64_t listed = listings_so_far(root);
  Viewer next = view(loop, wt, lingering);
  EXPECT_EQ(&next.root(), &root);
  const Value fresh =
      wait_value(root, [](const Value &v) { return v && std::holds_alternative<Listed>(*v); });
  EXPECT_TRUE(fresh && std::holds_alternative<Listed>(*fresh));
  EXPECT_GT(listings_so_far(root), listed);
  end_all();
}

// A list whose every listing fails (its index is damaged), while its viewer keeps leaving and
// coming back as the list lingers: each comer is shown a failure listed after it came, never the
// one shown before, and the worktree is listed no more often than the pace lets it, however
// often viewers come.
TEST_F(LiveList, AViewerComingBackToAFailingListIsShownAFreshListingAtTheListsPace) {
  std::ofstream(wt / ".git/index", std::ios::trunc) << "not an index";
  const Timing paced{.pacing_least = 300ms, .pacing_most = 300ms, .linger = 60s};
  const auto failed = [](const Value &v) { return v && std::holds_alternative<std::string>(*v); };
  const auto began = std::chrono::steady_clock::now();
  std::optional<Viewer> viewer(view(loop, wt, paced));
  Root &root = viewer->root();
  wait_value(root, failed);
  constexpr int kComebacks = 3;
  for (int k = 0; k < kComebacks; ++k) {
    viewer.reset();
    const std::uint64_t listed = listings_so_far(root);
    viewer.emplace(view(loop, wt, paced));
    ASSERT_EQ(&viewer->root(), &root);
    // Shown only once listed again: the failure shown before was taken back.
    wait_value(root, failed);
    EXPECT_GT(listings_so_far(root), listed) << k;
  }
  // Each listing after the first began a pace or more after the one before it.
  const auto elapsed = std::chrono::steady_clock::now() - began;
  EXPECT_LE((listings_so_far(root) - 1) * paced.pacing_least, elapsed)
      << listings_so_far(root) << " listings";
  viewer.reset();
  end_all();
}

} // namespace
} // namespace terminal_host::repository::live
