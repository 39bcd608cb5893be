// The watcher's tables and rules, driven directly (no thread): commands as the thread would carry
// them out, and made-up event buffers. Kernel watches are real, on temporary folders; a stand-in
// around them refuses watches with ENOSPC on demand.

#include "apps/server/terminal_host/repository/watch/inotify/watcher.h"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "apps/server/tests/support/pty_helpers.h"
#include "apps/server/tests/support/watch_helpers.h"

namespace terminal_host::repository::watch::inotify {
namespace {

namespace fs = std::filesystem;
using host_test::event;
using host_test::FakeKernel;
using namespace std::chrono_literals;

// Whether a wake-up is waiting (taking it).
bool raised(core::async::Notify &notify) { return notify.wait_for(std::chrono::milliseconds(0)); }
using host_test::operator+;

struct Fixture : ::testing::Test {
  test::TempFolder temp;
  FakeKernel kernel;
  std::pair<Sender, Receiver> queue = core::async::make_unbounded<Command>();
  boost::asio::thread_pool walks{1};
  std::unique_ptr<Watcher> watcher;

  void make(std::uint64_t budget = 1000) {
    watcher = std::make_unique<Watcher>(kernel, budget, queue.first, walks.get_executor(),
                                        walks.get_executor());
  }
  fs::path folder(const std::string &name) {
    fs::create_directories(temp.path() / name);
    return temp.path() / name;
  }
  std::shared_ptr<FolderSignal> start_block(std::uint64_t id) {
    auto signal = FolderSignal::make();
    watcher->command(StartFolder{id, signal});
    return signal;
  }
  bool add(std::uint64_t id, const fs::path &path) {
    auto [reply, answer] = core::async::make_oneshot<bool>();
    watcher->command(AddFolder{id, path, std::move(reply)});
    return answer.try_recv().value_or(false);
  }
  // Starts a worktree root; its signal and coverage.
  std::pair<std::shared_ptr<Signal>, std::shared_ptr<Covered>>
  start_root(std::uint64_t id, const fs::path &worktree, std::optional<Folders> folders,
             std::size_t limit = kWorktreeLimit) {
    auto signal = std::make_shared<Signal>();
    auto covered = std::make_shared<Covered>();
    auto [done, answer] = core::async::make_oneshot<std::monostate>();
    watcher->command(Start{std::move(done),
                           {worktree, worktree / ".git", worktree / ".git"},
                           std::move(folders), signal, covered, id, limit});
    EXPECT_TRUE(answer.try_recv().has_value()); // answered in every case
    return {signal, covered};
  }
  int wd_of(const fs::path &path) {
    for (const auto &[wd, watched] : watcher->watched())
      if (watched.folder == path) return wd;
    return -1;
  }
};

TEST(WatchBudget, IsAQuarterOfTheKernelLimitAtMost100000) {
  const std::vector<std::pair<std::optional<std::string_view>, std::uint64_t>> cases = {
      {"8192\n", 2048}, {"65536", 16384}, {"399999", 99999}, {"400000", 100000},
      {"1048576", 100000}, {"+1000", 250}, {"0", 0}, {"", 2048}, {"-1", 2048},
      {"12ab", 2048}, {"+", 2048}, {"99999999999999999999999", 2048}, {std::nullopt, 2048}};
  for (const auto &[text, budget] : cases)
    EXPECT_EQ(budget_from(text), budget) << (text ? *text : "unreadable");
}

TEST_F(Fixture, OwnersShareOneKernelWatchAndTheLastReleaseRemovesIt) {
  make();
  const fs::path shared = folder("shared");
  start_block(1);
  start_block(2);
  EXPECT_TRUE(add(1, shared));
  EXPECT_TRUE(add(2, shared));
  EXPECT_TRUE(add(2, shared)); // asked twice: one entry
  ASSERT_EQ(watcher->watched().size(), 1u);
  EXPECT_EQ(watcher->watched().begin()->second.owners, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(watcher->blocks().at(2).folders.begin()->second.size(), 1u);

  // A release of a descriptor the owner still lists changes nothing.
  watcher->release(1, wd_of(shared));
  EXPECT_EQ(watcher->watched().size(), 1u);

  watcher->command(Release{1});
  EXPECT_EQ(watcher->watched().size(), 1u);
  EXPECT_EQ(kernel.removes, 0);
  watcher->command(Release{2});
  EXPECT_TRUE(watcher->watched().empty());
  EXPECT_EQ(kernel.removes, 1);
  watcher->command(Release{2}); // twice: nothing
  EXPECT_EQ(kernel.removes, 1);
}

TEST_F(Fixture, BatchesAreRefusedOverBudgetStoppedByEnospcAndSkipVanishedFolders) {
  make(7);
  const fs::path wt = folder("wt");
  host_test::make_git_folder(wt);
  start_root(1, wt, Folders{{wt}, {}});
  const std::size_t before = watcher->watched().size();
  ASSERT_EQ(before, 3u); // the worktree folder, its git folder, the heads folder

  // Room for 4 more: a batch of 5 is refused whole, even though one of them is watched already.
  FolderList five{wt};
  for (int i = 0; i < 4; ++i) five.push_back(folder("b" + std::to_string(i)));
  EXPECT_EQ(watcher->add_folders(1, five, Kind::Tree), std::optional<std::string>(kBudgetSpent));
  EXPECT_EQ(watcher->watched().size(), before);

  // A folder that vanished is skipped; the batch succeeds.
  EXPECT_EQ(watcher->add_folders(1, {temp.path() / "vanished", folder("c")}, Kind::Tree),
            std::nullopt);
  EXPECT_EQ(watcher->watched().size(), before + 1);

  // ENOSPC on the third folder ends the batch, leaving the first two watched.
  kernel.no_space_from = kernel.adds + 3;
  EXPECT_EQ(watcher->add_folders(1, {folder("d0"), folder("d1"), folder("d2")}, Kind::Tree),
            std::optional<std::string>(kNoWatchesLeft));
  EXPECT_EQ(watcher->watched().size(), before + 3);
}

TEST_F(Fixture, AStartFallsBackToGitFilesWhenTheFoldersDoNotFitOrAreTooMany) {
  make();
  const fs::path wt = folder("wt");
  host_test::make_git_folder(wt);
  // The main worktree's git folder is the common one: one descriptor lists all three names, and
  // the branch is followed in the heads folder.
  auto [signal, covered] = start_root(1, wt, std::nullopt);
  EXPECT_EQ(covered->get(), Coverage::git_files);
  const Root &root = watcher->roots().at(1);
  EXPECT_TRUE(root.kinds.empty());
  EXPECT_TRUE(root.folder_wd.has_value());
  EXPECT_EQ(root.files.at(wd_of(wt / ".git")),
            (std::vector<std::string>{"index", "HEAD", "packed-refs"}));
  EXPECT_EQ(root.files.at(wd_of(wt / ".git" / "refs" / "heads")),
            (std::vector<std::string>{"main"}));

  // With the folders handed over it covers everything.
  const fs::path sub = folder("wt/src");
  auto [signal2, covered2] = start_root(2, wt, Folders{{wt, sub}, {}});
  EXPECT_EQ(covered2->get(), Coverage::all);
  EXPECT_EQ(watcher->roots().at(2).kinds.size(), 2u);

  // A start whose worktree does not exist: gone, raised, and the root still made.
  auto [signal3, covered3] = start_root(3, temp.path() / "missing", Folders{});
  EXPECT_TRUE(signal3->gone);
  EXPECT_TRUE(raised(signal3->notify));
  EXPECT_TRUE(watcher->roots().contains(3));
}

TEST_F(Fixture, FollowsTheBranchRefThroughMissingFoldersAndDetachedHeads) {
  make();
  const fs::path wt = folder("wt");
  host_test::make_git_folder(wt, "feature/x");
  start_root(1, wt, Folders{{wt}, {}});
  const fs::path heads = wt / ".git" / "refs" / "heads";
  auto followed = [&] {
    const Root &root = watcher->roots().at(1);
    if (!root.branch) return std::string("nothing");
    return (watcher->watched().at(root.branch->first).folder / root.branch->second).string();
  };
  EXPECT_EQ(followed(), (heads / "feature").string()); // heads/feature does not exist yet
  fs::create_directories(heads / "feature");
  EXPECT_EQ(watcher->follow_branch(1), heads / "feature" / "x");
  EXPECT_EQ(followed(), (heads / "feature" / "x").string());
  EXPECT_EQ(watcher->follow_branch(1), std::nullopt); // unchanged

  const std::vector<std::pair<std::string, std::string>> heads_texts = {
      {"ref: refs/heads/main \r\n", (heads / "main").string()},
      {"0123456789abcdef0123456789abcdef01234567\n", "nothing"},
      {"ref: refs/heads/../escape\n", "nothing"},
      {"ref: refs/tags/v1\n", "nothing"},
      {"ref: refs/heads/main", (heads / "main").string()}};
  for (const auto &[text, expected] : heads_texts) {
    std::ofstream(wt / ".git" / "HEAD") << text;
    watcher->follow_branch(1);
    EXPECT_EQ(followed(), expected) << text;
  }
  // The feature folder's watch went when nothing followed it any more.
  EXPECT_EQ(wd_of(heads / "feature"), -1);
}

// A HEAD that is a FIFO would hold the watcher thread (and with it every live change list) for
// as long as nobody writes to it; a link or a huge file is no HEAD git writes either.
TEST_F(Fixture, AHeadThatIsNoSmallRegularFileIsNeitherFollowedNorWaitedOn) {
  make();
  const fs::path wt = folder("wt");
  host_test::make_git_folder(wt, "main");
  const fs::path heads = wt / ".git" / "refs" / "heads";
  start_root(1, wt, Folders{{wt}, {}});
  const fs::path head = wt / ".git" / "HEAD";
  const fs::path real = wt / "real-head";
  std::ofstream(real) << "ref: refs/heads/main\n";
  const std::vector<std::pair<std::string, std::function<void()>>> hostile = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(head.c_str(), 0600), 0); }},
      {"link", [&] { fs::create_symlink(real, head); }},
      {"huge", [&] { std::ofstream(head) << "ref: refs/heads/main" << std::string(8192, ' '); }},
      {"folder", [&] { fs::create_directory(head); }},
  };
  for (const auto &[name, make_head] : hostile) {
    fs::remove_all(head);
    std::ofstream(head) << "ref: refs/heads/main\n";
    watcher->follow_branch(1);
    ASSERT_TRUE(watcher->roots().at(1).branch) << name;
    fs::remove_all(head);
    make_head();
    watcher->follow_branch(1); // returns: nothing waits on the FIFO
    EXPECT_FALSE(watcher->roots().at(1).branch) << name;
  }
  EXPECT_EQ(wd_of(heads), -1);
}

TEST_F(Fixture, EventsWakeRootsByNameAndStartWalksOfNewFolders) {
  make();
  const fs::path wt = folder("wt");
  host_test::make_git_folder(wt);
  auto [signal, covered] = start_root(1, wt, Folders{{wt}, {}});
  const int top = wd_of(wt);
  const int git = wd_of(wt / ".git");

  watcher->events(event(git, IN_CREATE, "index.lock")); // not a listened name
  EXPECT_FALSE(raised(signal->notify));
  watcher->events(event(top, IN_CREATE | IN_ISDIR, ".git"));
  EXPECT_FALSE(raised(signal->notify));
  watcher->events(event(git, IN_MOVED_TO, "index"));
  EXPECT_TRUE(raised(signal->notify));

  // A new folder wakes the root and is walked; the walk's result comes back as a command.
  fs::create_directories(wt / "new" / "deeper");
  watcher->events(event(top, IN_CREATE | IN_ISDIR, "new"));
  EXPECT_TRUE(raised(signal->notify));
  auto walked = queue.second.blocking_recv_for(60s);
  ASSERT_TRUE(walked);
  ASSERT_TRUE(std::holds_alternative<Walked>(*walked));
  EXPECT_EQ(std::get<Walked>(*walked).folders, (FolderList{wt / "new", wt / "new" / "deeper"}));
  watcher->command(std::move(*walked));
  EXPECT_TRUE(raised(signal->notify));
  EXPECT_EQ(watcher->roots().at(1).kinds.size(), 3u);

  // Moving it away releases its watches and everything below.
  watcher->events(event(top, IN_MOVED_FROM | IN_ISDIR, "new"));
  EXPECT_EQ(watcher->roots().at(1).kinds.size(), 1u);
  EXPECT_EQ(wd_of(wt / "new" / "deeper"), -1);

  // A walk that does not fit the root's room makes it fall back, and later walks are ignored.
  watcher->command(Walked{1, FolderList(kWorktreeLimit, wt)});
  EXPECT_EQ(covered->get(), Coverage::git_files);
  EXPECT_TRUE(raised(signal->notify));
  watcher->command(Walked{1, FolderList{wt}});
  EXPECT_FALSE(raised(signal->notify));

  // The worktree folder itself deleted: gone, and its IN_IGNORED clears the folder watch.
  watcher->events(event(top, IN_DELETE_SELF) + event(top, IN_IGNORED));
  EXPECT_TRUE(signal->gone);
  EXPECT_FALSE(watcher->roots().at(1).folder_wd.has_value());
}

TEST_F(Fixture, BlocksHearFoldersFilesAndIgnoreRulesButNotAttributes) {
  make();
  const fs::path dir = folder("dir");
  auto signal = start_block(1);
  ASSERT_TRUE(add(1, dir));
  auto [done, answer] = core::async::make_oneshot<std::monostate>();
  watcher->command(SetFiles{1, {dir / "listened.txt"}, std::move(done)});
  ASSERT_TRUE(answer.try_recv());
  const int wd = wd_of(dir);

  struct Case {
    std::uint32_t mask;
    std::string name;
    Heard heard;
  };
  const std::vector<Case> cases = {
      {IN_ATTRIB, "listened.txt", {}},
      {IN_CLOSE_WRITE, "listened.txt", {{}, {}, true, false}},
      {IN_CREATE, "other.txt", {{dir}, {}, false, false}},
      {IN_MODIFY, ".gitignore", {{}, {dir}, false, false}},
      {IN_CREATE, ".gitignore", {{dir}, {dir}, false, false}},
      {IN_DELETE_SELF, "", {{dir}, {}, true, false}},
  };
  for (const auto &c : cases) {
    watcher->events(event(wd, c.mask, c.name));
    EXPECT_EQ(signal->take(), c.heard) << c.mask << " " << c.name;
  }
  // The descriptor going away drops the block's pairs: heard again.
  watcher->events(event(wd, IN_IGNORED));
  const Heard heard = signal->take();
  EXPECT_TRUE(heard.files_changed);
  EXPECT_TRUE(watcher->blocks().at(1).files.empty());
  EXPECT_TRUE(watcher->blocks().at(1).folders.empty());
}

TEST_F(Fixture, OverflowWakesEveryOwnerAndACutRecordEndsTheRead) {
  make();
  const fs::path wt = folder("wt");
  host_test::make_git_folder(wt);
  auto [signal, covered] = start_root(1, wt, Folders{{wt}, {}});
  auto a = start_block(2);
  auto b = start_block(3);
  watcher->events(event(-1, IN_Q_OVERFLOW));
  EXPECT_TRUE(raised(signal->notify));
  EXPECT_TRUE(a->take().overflowed);
  EXPECT_TRUE(b->take().overflowed);

  ASSERT_TRUE(add(2, wt));
  auto cut = event(wd_of(wt), IN_CREATE, "first") + event(wd_of(wt), IN_CREATE, "second-name");
  cut.resize(cut.size() - 4);
  watcher->events(cut);
  EXPECT_EQ(a->take().folders, std::set<fs::path>{wt});
  EXPECT_TRUE(raised(signal->notify));
}

} // namespace
} // namespace terminal_host::repository::watch::inotify
