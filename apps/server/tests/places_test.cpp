// Place sampling: the suggestions a folder gets, and the "git-places" loop keeping real terminals'
// folders and git places (temporary repositories made with libgit2) in their handles.

#include <git2.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "apps/server/terminal_host/sessions/places.h"
#include "apps/server/tests/support/pty_helpers.h"
#include "apps/server/tests/support/await.h"

namespace terminal_host::sessions {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Parent folders come first because an ofstream does not create them. The content is irrelevant:
// the marker lookups test only whether a path exists, so a one-byte .git/HEAD passes for a
// repository there, though libgit2 could not open it.
void touch(const fs::path &path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// Project tests by marker files, and a git place read with libgit2.
PlaceLookups marker_lookups(std::shared_ptr<std::atomic<int>> git_reads = nullptr) {
  PlaceLookups lookups;
  lookups.holds_repository = [](const fs::path &f) { return fs::exists(f / ".git"); };
  lookups.names_sdk = [](const fs::path &f) { return fs::exists(f / "go.mod"); };
  lookups.terraform_project = [](const fs::path &f) { return fs::exists(f / "main.tf"); };
  lookups.kamal_project = [](const fs::path &f) { return fs::exists(f / "config/deploy.yml"); };
  // The counter is captured by value, so the lookup shares its ownership and can run on another
  // thread. It rises before the repository is opened, so failed attempts count too; a null counter
  // means nothing is counted.
  lookups.git_place = [git_reads](const fs::path &f) -> std::optional<core::shared::GitPlace> {
    if (git_reads) ++*git_reads;
    git_repository *repo = nullptr;
    // With no flags the search also walks up through parent folders, so "repo/sub" finds the
    // repository in "repo". A failed open leaves nothing to free, hence the early return.
    if (git_repository_open_ext(&repo, f.c_str(), 0, nullptr) != 0) return std::nullopt;
    std::optional<core::shared::GitPlace> place;
    git_reference *head = nullptr;
    // HEAD is looked up without being resolved, so a branch that has no commit yet still gives its
    // name. The fixture relies on this, as it never commits.
    if (git_reference_lookup(&head, repo, "HEAD") == 0) {
      // A detached HEAD has no symbolic target; the place then stays empty.
      if (const char *target = git_reference_symbolic_target(head)) {
        // Cuts the 11 characters of "refs/heads/", so "refs/heads/trunk" becomes "trunk". The text
        // is copied here because the target belongs to the reference freed below.
        place = core::shared::GitPlace{std::nullopt, std::string(target).substr(11)};
      }
      git_reference_free(head);
    }
    git_repository_free(repo);
    return place;
  };
  return lookups;
}

TEST(Suggestions, NameTheProjectsOfAFolderInTheirOrder) {
  test::TempFolder root;
  const fs::path repo = root.path() / "repo";
  touch(repo / ".git" / "HEAD");
  touch(repo / "main.tf");
  touch(repo / "config" / "deploy.yml");
  touch(repo / "go.mod");
  const fs::path hidden = root.path() / "hidden";
  touch(hidden / ".git" / "HEAD");
  touch(hidden / ".tools" / "go.mod");
  const fs::path shown = root.path() / "shown";
  touch(shown / ".git" / "HEAD");
  touch(shown / "svc" / "go.mod");
  touch(shown / "deep" / "er" / "x");
  const fs::path loose = root.path() / "loose";
  touch(loose / "a" / "go.mod");

  using Names = std::vector<std::string>;
  const auto lookups = marker_lookups();
  // Each marker adds one name: main.tf gives "terraform", config/deploy.yml gives "kamal" and
  // go.mod gives "workflows". The vector comparison also fixes their order.
  EXPECT_EQ(suggestion_names(repo, lookups), (Names{"terraform", "kamal", "workflows"}));
  // The only go.mod lies in a folder whose name starts with a dot, and such a folder adds nothing.
  EXPECT_EQ(suggestion_names(hidden, lookups), Names{});
  EXPECT_EQ(suggestion_names(shown, lookups), Names{"workflows"});
  // This folder has no marker of its own. The name comes from svc/go.mod, reached through the
  // repository above it.
  EXPECT_EQ(suggestion_names(shown / "deep" / "er", lookups), Names{"workflows"});
  EXPECT_EQ(suggestion_names(loose, lookups), Names{}); // no repository: the folder alone
  EXPECT_EQ(suggestion_names(loose / "a", lookups), Names{"workflows"});
}

using terminal_host::test::await;

// Stands in for the manager that the sampling loop talks to. The loop's thread calls the overrides
// while the test thread reads the results, so the mutex guards both vectors, and the flag and
// counters are atomics.
struct FakeManager : PlaceHost {
  bool closing() const override { return closed.load(); }
  std::vector<std::weak_ptr<SessionTask>>
  pick(const std::function<bool(const SessionTask &)> &wanted) override {
    std::lock_guard lock(mutex);
    std::vector<std::weak_ptr<SessionTask>> picked;
    for (auto &task : tasks) {
      // The predicate runs with the mutex held, so it must not call back into pick or
      // record_shell_folder. Callers get weak pointers, which do not keep a terminal alive.
      if (wanted(*task)) picked.push_back(task);
    }
    return picked;
  }
  core::Status record_agent_session(std::uint64_t, const std::string &) override {
    return core::ok();
  }
  core::Status record_shell_folder(std::uint64_t, const fs::path &folder) override {
    std::lock_guard lock(mutex);
    // Folders are appended, so back() is the latest one recorded.
    recorded_folders.push_back(folder);
    return core::ok();
  }
  void folders_changed() override { ++folder_signals; }
  void refresh_catalog() override { ++refreshes; }

  std::mutex mutex;
  std::vector<std::shared_ptr<SessionTask>> tasks;
  std::vector<fs::path> recorded_folders;
  std::atomic<bool> closed{false};
  std::atomic<int> folder_signals{0};
  std::atomic<int> refreshes{0};
};

class Sampler : public testing::Test {
protected:
  void SetUp() override {
    git_libgit2_init();
    repo_path = root.path() / "repo";
    ASSERT_EQ(git_repository_init(&repo, repo_path.c_str(), 0), 0);
    // HEAD may name a branch that does not exist yet, so a branch change needs no commit.
    ASSERT_EQ(git_repository_set_head(repo, "refs/heads/trunk"), 0);
    fs::create_directories(repo_path / "sub");
    manager = std::make_shared<FakeManager>();
    // The queue exists before the thread does, which lets a test queue requests that the first
    // pass will find waiting.
    auto [tx, rx] = core::async::make_bounded<std::uint64_t>(kPlaceRequests);
    sender.emplace(std::move(tx));
    receiver.emplace(std::move(rx));
  }
  // The order matters. Terminals are stopped while the manager still owns them; then the flag is
  // set and the sender dropped, so that the loop can end before the join. libgit2 is shut down
  // last because the loop's lookups use it.
  void TearDown() override {
    for (auto &task : manager->tasks) (void)await(task->stop_and_join());
    manager->closed = true;
    sender.reset();
    // Not joinable when the test never called run or has already joined the thread itself.
    if (thread.joinable()) thread.join();
    git_repository_free(repo);
    git_libgit2_shutdown();
  }

  std::shared_ptr<SessionTask> start_shell(std::uint64_t id) {
    StartRequest r;
    r.id = id;
    r.size = {80, 24, 8, 16};
    r.config.shell = "/bin/sh";
    r.config.cwd = repo_path;
    // A home in the temporary folder keeps the machine user's start files out of the shell.
    r.env = {{"HOME", root.path().string()}};
    auto task = await(SessionTask::start(std::move(r)));
    EXPECT_TRUE(task.ok());
    std::shared_ptr<SessionTask> shared(std::move(*task));
    std::lock_guard lock(manager->mutex);
    // The manager shares ownership, so pick can find the terminal and TearDown can stop it.
    manager->tasks.push_back(shared);
    return shared;
  }

  // Call at most once per test: the receiver moves into the thread, and assigning over a running
  // std::thread would end the program. The lambda is mutable because it moves the receiver on. It
  // uses the fixture's manager, so the thread must be joined before the fixture goes.
  void run(std::chrono::milliseconds period, PlaceLookups lookups) {
    thread = std::thread([this, rx = std::move(*receiver), period, lookups]() mutable {
      sample_git_places(manager, std::move(rx), period, std::move(lookups));
    });
    receiver.reset();
  }

  // Polls for at least 5 s (500 waits of 10 ms) and reports a timeout as false, so the caller
  // chooses between ASSERT and EXPECT.
  template <class F> bool eventually(F done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  test::TempFolder root;
  fs::path repo_path;
  git_repository *repo = nullptr;
  std::shared_ptr<FakeManager> manager;
  std::optional<core::async::QueueSender<std::uint64_t>> sender;
  std::optional<core::async::QueueReceiver<std::uint64_t>> receiver;
  std::thread thread;
};

// Types a line at the terminal's prompt.
void type(SessionTask &task, const std::string &line) {
  for (core::terminal::InputEvent event :
       {core::terminal::InputEvent{core::terminal::TextInput{line}},
        core::terminal::InputEvent{core::terminal::KeyInput{"Enter", {}, {}}}}) {
    // Releasing a reservation takes its amount off the counter, so each event gets a counter that
    // already holds its 64 and ends at zero instead of wrapping below it.
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(64);
    ASSERT_TRUE(task.commands()
                    .try_send({SessionCommand::Input{event, InputReservation(counter, 64),
                                                     std::nullopt}})
                    .ok());
  }
}

// Returns a copy made under the lock. Two calls may therefore see different samples.
template <class T> T read(const Locked<T> &slot) {
  std::lock_guard lock(slot.mutex);
  return slot.value;
}

TEST_F(Sampler, KeepsTheShellsFolderAndGitPlaceAndFollowsABranchChange) {
  auto task = start_shell(1);
  run(50ms, marker_lookups());
  // The folder checks below do not poll, so they need the shell's folder to be stored by the time
  // the git place is.
  ASSERT_TRUE(eventually([&] { return read(task->git).has_value(); }));
  EXPECT_EQ(read(task->git)->head, "trunk");
  EXPECT_EQ(read(task->shell_folder), repo_path);
  EXPECT_FALSE(read(task->folder)); // no program in front
  ASSERT_TRUE(eventually([&] { return manager->refreshes.load() > 0; }));
  EXPECT_TRUE(eventually([&] { return manager->folder_signals.load() > 0; }));
  const int refreshes = manager->refreshes.load();

  ASSERT_EQ(git_repository_set_head(repo, "refs/heads/feature"), 0);
  // Nothing tells the loop about the new branch; its 50 ms tick has to notice it.
  ASSERT_TRUE(eventually([&] { return read(task->git)->head == "feature"; }));
  // The pass signals once it has sampled every terminal.
  EXPECT_TRUE(eventually([&] { return manager->refreshes.load() > refreshes; }));

  // Taken before typing, so that only a later signal can satisfy the wait below.
  const int signals = manager->folder_signals.load();
  type(*task, "cd sub");
  ASSERT_TRUE(eventually([&] { return read(task->shell_folder) == repo_path / "sub"; }));
  EXPECT_TRUE(eventually([&] { return manager->folder_signals.load() > signals; }));
  // The terminal's saved record follows its shell.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(manager->mutex);
    return !manager->recorded_folders.empty() && manager->recorded_folders.back() == repo_path / "sub";
  }));
}

TEST_F(Sampler, AProgramsFolderIsShownWhereItDiffersAndAChosenFolderHoldsWhileItStands) {
  auto task = start_shell(3);
  // The parentheses run cd in a subshell, which exec then turns into sleep. The program is thus in
  // "sub" while the shell stays in the repository, giving two different folders.
  type(*task, "(cd sub && exec sleep 300)");
  // The owner records the foreground program once two samples agree.
  ASSERT_TRUE(eventually([&] { return task->shared()->foreground_pid.load() != 0; }));
  const std::uint32_t pid = task->shared()->foreground_pid.load();
  // The program's folder comes first, the shell's second. The loop has not been started yet, so
  // places() must work without it.
  EXPECT_EQ(task->places(), std::pair(std::optional(repo_path / "sub"), std::optional(repo_path)));
  run(50ms, marker_lookups());
  ASSERT_TRUE(eventually([&] { return read(task->folder).has_value(); }));
  EXPECT_EQ(read(task->folder), repo_path / "sub");

  const fs::path chosen = root.path() / "chosen";
  fs::create_directories(chosen);
  {
    std::lock_guard lock(task->chosen_folder.mutex);
    // The choice is stored with the folder and pid of the program it was made over.
    task->chosen_folder.value = ChosenFolder{chosen, repo_path / "sub", pid};
  }
  EXPECT_EQ(task->places().first, chosen);
  fs::remove(chosen);
  // With the chosen folder gone the program's own folder shows again, and the stored choice is
  // cleared as well.
  EXPECT_EQ(task->places().first, repo_path / "sub");
  EXPECT_FALSE(read(task->chosen_folder));
}

TEST_F(Sampler, AskedTerminalsAreSampledOnceAPassAndUnknownOnesNotAtAll) {
  auto task = start_shell(7);
  auto reads = std::make_shared<std::atomic<int>>(0);
  // All ten requests are queued before the thread starts, so one pass can take them together: ten
  // requests, one git read.
  for (int i = 0; i < 10; ++i) sender->try_send(std::uint64_t{7});
  run(1h, marker_lookups(reads)); // no ticks: only asked passes
  ASSERT_TRUE(eventually([&] { return read(task->git).has_value(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(reads->load(), 1);
  // No terminal has this id, so the read count must stay at 1.
  sender->try_send(std::uint64_t{99});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(reads->load(), 1);

  // A closing manager ends the thread at its next pass.
  manager->closed = true;
  // With a one-hour period the flag alone could go unnoticed for that long. The request wakes the
  // loop, which must see the flag before it samples anything.
  sender->try_send(std::uint64_t{7});
  thread.join();
  EXPECT_EQ(reads->load(), 1);
}

} // namespace
} // namespace terminal_host::sessions
