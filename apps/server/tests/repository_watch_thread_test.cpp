// The host's watcher thread on real inotify, real folders and real repositories: worktree, refs
// and folder watches hear what git and a person do, share kernel watches, survive folders that go
// and come back, and a watcher that ends on an error tells every owner to look again.

#include <sys/inotify.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "apps/server/terminal_host/repository/live/start.h"
#include "apps/server/terminal_host/repository/watch/handles.h"
#include "apps/server/terminal_host/repository/watch/inotify/host.h"
#include "apps/server/tests/support/await.h"
#include "apps/server/tests/support/git_fixture.h"
#include "apps/server/tests/support/pty_helpers.h"
#include "apps/server/tests/support/watch_helpers.h"

namespace terminal_host::repository::watch {
namespace {

namespace fs = std::filesystem;
using host_test::eventually;
using host_test::GitFixture;
using host_test::kernel_watches;
using namespace std::chrono_literals;

// Whether a wake-up is waiting (taking it).
bool raised(core::async::Notify &notify) { return notify.wait_for(std::chrono::milliseconds(0)); }

constexpr auto kHang = 60s; // only a hang reaches it

// Takes every raise that comes within a short quiet spell, so the next wait sees only new ones.
void drain(core::async::Notify &notify) {
  while (notify.wait_for(300ms)) {
  }
}

void touch(const fs::path &file, const std::string &text = "x") { std::ofstream(file) << text; }

struct Repo : ::testing::Test {
  GitFixture fixture;
  fs::path wt;
  void SetUp() override { wt = host_test::committed_repo(fixture); }
};

TEST_F(Repo, AWorktreeWatchHearsNewFoldersCommitsAndBranchSwitches) {
  auto signal = std::make_shared<Signal>();
  auto started = test::await(live::start_watch(wt, signal, {}));
  ASSERT_TRUE(started.ok());
  ASSERT_TRUE(started->running.has_value());
  EXPECT_EQ(started->covered->get(), Coverage::all);

  // A new folder wakes the root; once it is walked and watched, writes inside it are heard.
  fs::create_directories(wt / "src" / "new");
  touch(wt / "src" / "new" / "x");
  EXPECT_TRUE(signal->notify.wait_for(kHang));
  ASSERT_TRUE(eventually([&] { return kernel_watches(wt / "src" / "new"); }));
  drain(signal->notify);
  touch(wt / "src" / "new" / "x", "changed");
  EXPECT_TRUE(signal->notify.wait_for(kHang));

  // A commit rewrites only the branch's ref file (and the index): heard.
  drain(signal->notify);
  fixture.git("commit -q --allow-empty -m second", "r");
  EXPECT_TRUE(signal->notify.wait_for(kHang));

  // After a switch the followed ref is the new branch's.
  fixture.git("branch other", "r");
  fixture.git("switch -q other", "r");
  EXPECT_TRUE(signal->notify.wait_for(kHang));
  drain(signal->notify);
  fixture.git("commit -q --allow-empty -m on-other", "r");
  EXPECT_TRUE(signal->notify.wait_for(kHang));

  // The worktree folder deleted: gone.
  fs::remove_all(wt);
  EXPECT_TRUE(eventually([&] { return signal->gone.load(); }));
}

TEST_F(Repo, ARefsWatchHearsNewBranchesAndTagsAndAMissingRepositoryIsGone) {
  auto signal = std::make_shared<Signal>();
  Watch refs = Watch::start_refs(wt / ".git", signal);
  ASSERT_TRUE(refs.running.has_value());
  EXPECT_EQ(refs.covered->get(), Coverage::all);
  drain(signal->notify);
  fixture.git("branch feature/deep", "r"); // a new folder under the refs, then its file
  EXPECT_TRUE(signal->notify.wait_for(kHang));
  ASSERT_TRUE(eventually([&] { return kernel_watches(wt / ".git" / "refs" / "heads" / "feature"); }));
  drain(signal->notify);
  fixture.git("branch feature/second", "r");
  EXPECT_TRUE(signal->notify.wait_for(kHang));

  auto missing = std::make_shared<Signal>();
  Watch none = Watch::start_refs(fixture.folder() / "nothing-here", missing);
  EXPECT_FALSE(none.running.has_value());
  EXPECT_TRUE(missing->gone);
  EXPECT_TRUE(raised(missing->notify));
  EXPECT_EQ(none.covered->get(), Coverage::nothing);
}

TEST(FolderWatches, ShareAFolderAndFollowItAwayAndBack) {
  test::TempFolder temp;
  const fs::path dir = temp.path() / "dir";
  fs::create_directories(dir);
  auto first = FolderSignal::make();
  auto second = FolderSignal::make();
  FolderWatch a = FolderWatch::start(first);
  FolderWatch b = FolderWatch::start(second);
  ASSERT_TRUE(a.live());
  ASSERT_NE(a.id(), b.id());
  EXPECT_TRUE(a.add(dir));
  EXPECT_TRUE(b.add(dir));
  a.set_files({dir / "settings.json"});

  touch(dir / "settings.json");
  ASSERT_TRUE(first->notify.wait_for(kHang));
  ASSERT_TRUE(second->notify.wait_for(kHang));
  EXPECT_TRUE(eventually([&] { return first->take().files_changed; }));
  EXPECT_TRUE(eventually([&] { return second->take().folders.contains(dir); }));

  // The folder goes: heard. It comes back: the owner follows it again and is heard again.
  fs::remove_all(dir);
  EXPECT_TRUE(eventually([&] { return first->take().folders.contains(dir); }));
  fs::create_directories(dir);
  a.remove(dir);
  EXPECT_TRUE(a.add(dir));
  ASSERT_TRUE(eventually([&] { return kernel_watches(dir); }));
  first->take();
  touch(dir / "again");
  EXPECT_TRUE(eventually([&] { return first->take().folders.contains(dir); }));

  // Dropping both handles removes the kernel watch.
  { FolderWatch gone_a = std::move(a), gone_b = std::move(b); }
  EXPECT_TRUE(eventually([&] { return !kernel_watches(dir); }));
  EXPECT_FALSE(a.add(dir)); // a moved-from handle is inert
}

TEST(FolderWatches, InertWithoutAWatcher) {
  auto signal = FolderSignal::make();
  FolderWatch inert = FolderWatch::start_on(std::nullopt, signal);
  EXPECT_FALSE(inert.live());
  EXPECT_FALSE(inert.add("/tmp"));
  inert.set_files({"/tmp/x"});
  inert.remove("/tmp");
}

TEST(WatcherEnd, AReadErrorEndsTheWatcherAndEveryOwnerLooksAgain) {
  test::TempFolder temp;
  fs::create_directories(temp.path() / "wt");
  host_test::make_git_folder(temp.path() / "wt");
  auto kernel = std::make_unique<host_test::FakeKernel>();
  auto *fake = kernel.get();
  auto watcher = inotify::spawn(std::move(kernel), 1000);
  ASSERT_TRUE(watcher);

  auto signal = std::make_shared<Signal>();
  auto covered = std::make_shared<Covered>();
  auto [done, answer] = core::async::make_oneshot<std::monostate>();
  const fs::path wt = temp.path() / "wt";
  const std::uint64_t id = inotify::next_id();
  auto running = register_start(
      *watcher, id,
      inotify::Command(inotify::Start{std::move(done), {wt, wt / ".git", wt / ".git"},
                                      Folders{{wt}, {}}, signal, covered, id, kWorktreeLimit,
                                      worker::Asker{}}),
      std::move(answer));
  ASSERT_TRUE(running);
  ASSERT_EQ(covered->get(), Coverage::all);
  auto heard = FolderSignal::make();
  FolderWatch block = FolderWatch::start_on(watcher, heard);
  ASSERT_TRUE(block.add(wt));

  fake->fail_reads = true;
  touch(wt / "wakes-the-reader");
  ASSERT_TRUE(eventually([&] { return covered->get() == Coverage::nothing; }));
  EXPECT_TRUE(signal->notify.wait_for(kHang));
  EXPECT_TRUE(eventually([&] { return heard->take().overflowed; }));
  // Its queue is closed: commands find no watcher, and the host makes a fresh one.
  EXPECT_TRUE(watcher->is_closed());
  EXPECT_FALSE(block.add(wt));
  auto fresh = inotify::host();
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->is_closed());
}

} // namespace
} // namespace terminal_host::repository::watch
