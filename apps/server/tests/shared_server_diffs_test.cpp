// A window's diffs served for real: a worktree diff follows the live list (the whole list, then
// only the row that changed), reads texts and stages a hunk under the worktree's lock; commit
// diffs only read; every write is answered, also for a diff that is not open; the window's
// refusals (no repository, no terminal folder, a fifth diff); and two windows' writes to one
// worktree taking turns.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

#include "apps/server/terminal_host/shared_server/views/connection_views.h"
#include "apps/server/terminal_host/shared_server/views/worktree_diffs.h"
#include "apps/server/terminal_host/worktrees/diff.h"
#include "apps/server/terminal_host/worktrees/index_edits.h"
#include "apps/server/tests/support/await.h"
#include "apps/server/tests/support/git_fixture.h"
#include "apps/server/tests/support/manager_host.h"
#include "apps/server/tests/support/native_service.h"
#include "apps/server/tests/support/stuck_repository.h"
#include "apps/server/tests/support/view_window.h"
#include "core/commands/diff_commands.h"
#include "core/events/worktree_events.h"

namespace terminal_host::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace command = core::shared::command;
namespace event = core::shared::event;
using namespace std::chrono_literals;

// A window's views with the diff service.
struct DiffWindow : ViewWindow {
  DiffWindow(asio::any_io_executor executor, asio::any_io_executor blocking)
      : ViewWindow(shared_server::host_without_terminals("/tmp"), services(executor, blocking)) {}

  static shared_server::ViewServices services(asio::any_io_executor executor,
                                              asio::any_io_executor blocking) {
    shared_server::ViewServices out;
    out.diffs = shared_server::worktree_diffs(executor, blocking,
                                              repository::live::Timing{.linger = 50ms});
    return out;
  }

  asio::awaitable<std::optional<event::WorktreeWritten>> written(std::uint32_t diff,
                                                                 std::uint32_t request) {
    return wait<event::WorktreeWritten>([=](const event::WorktreeWritten &w) {
      return w.diff == diff && w.request == request;
    });
  }
};

std::vector<std::string> diff_paths(const event::WorktreeFiles &files) {
  std::vector<std::string> out;
  for (const auto &f : files.files) out.push_back(f.path);
  return out;
}

struct ServedDiffs : ::testing::Test {
  host_test::GitFixture git;
  asio::thread_pool blocking{2};
  fs::path wt;

  void SetUp() override {
    git.git("init -q -b main r");
    git.write("r/src/a.txt", "a\n");
    git.write("r/src/b.txt", "b\n");
    git.git("add -A", "r");
    git.git("commit -qm first", "r");
    wt = fs::canonical(git.folder() / "r");
  }
  void TearDown() override { blocking.join(); }

  void run(std::function<asio::awaitable<void>(DiffWindow &)> body) {
    await([&]() -> asio::awaitable<bool> {
      DiffWindow window(co_await asio::this_coro::executor, blocking.get_executor());
      co_await body(window);
      co_return true;
    }());
  }
  std::string head() {
    const std::string id = git.git("rev-parse HEAD", "r");
    return id.substr(0, id.find('\n'));
  }
};

TEST_F(ServedDiffs, AWorktreeDiffSendsTheWholeListThenOnlyTheRowThatChangedAndStagesAHunk) {
  git.write("r/src/a.txt", "a\nmore a\n");
  git.write("r/src/b.txt", "b\nmore b\n");
  run([&](DiffWindow &window) -> asio::awaitable<void> {
    command::OpenWorktreeDiff open;
    open.diff = 1;
    open.worktree = (wt / "src").string(); // a folder inside finds the worktree
    window.handle(open);
    auto whole = co_await window.wait<event::WorktreeFiles>(
        [](const event::WorktreeFiles &f) { return f.diff == 1; });
    EXPECT_TRUE(whole && !whole->update);
    if (!whole) co_return;
    EXPECT_EQ(whole->worktree, wt.string());
    EXPECT_EQ(diff_paths(*whole), (std::vector<std::string>{"src/a.txt", "src/b.txt"}));

    git.write("r/src/b.txt", "b\nmore b\nand more\n");
    auto update = co_await window.wait<event::WorktreeFiles>(
        [](const event::WorktreeFiles &f) { return f.diff == 1 && !f.files.empty(); });
    EXPECT_TRUE(update && update->update);
    if (update) {
      EXPECT_EQ(diff_paths(*update), (std::vector<std::string>{"src/b.txt"}));
      EXPECT_TRUE(update->removed.empty());
    }

    // Stage a.txt's added line through the index text the window was shown.
    window.handle(command::ReadWorktreeTexts{1, {"src/a.txt"}});
    auto texts = co_await window.wait<event::WorktreeTexts>(
        [](const event::WorktreeTexts &t) { return t.diff == 1; });
    EXPECT_TRUE(texts && texts->texts.index_id);
    if (!texts || !texts->texts.index_id) co_return;
    command::SetWorktreeIndexText edit;
    edit.diff = 1;
    edit.request = 9;
    edit.path = "src/a.txt";
    edit.expected = texts->texts.index_id;
    edit.splice = core::worktrees::LineSplice{1, 1, "more a\n"};
    window.handle(edit);
    auto written = co_await window.written(1, 9);
    EXPECT_TRUE(written && !written->error) << (written ? written->error.value_or("") : "");
    EXPECT_EQ(git.git("diff --cached --name-only", "r"), "src/a.txt\n");
    auto staged = co_await window.wait<event::WorktreeFiles>([](const event::WorktreeFiles &f) {
      return f.diff == 1 && f.files.size() == 1 && f.files[0].staged == "all";
    });
    EXPECT_TRUE(staged);

    // A write to a diff that was never opened, then to one that was closed.
    window.handle(command::StageWorktreeFiles{7, 3, {"src/a.txt"}, false});
    auto never = co_await window.written(7, 3);
    EXPECT_TRUE(never && never->error == shared_server::kDiffNotOpen);
    window.handle(command::CloseWorktreeDiff{1});
    window.handle(command::StageWorktreeFiles{1, 4, {"src/b.txt"}, false});
    auto closed = co_await window.written(1, 4);
    EXPECT_TRUE(closed && closed->error == shared_server::kDiffNotOpen);
  });
}

// A change list whose listing failed (its reader made no progress) is opened again once the
// repository reads again, while the list lingers: the window is shown the fresh listing first,
// never the old error, once the pace after the failed listing lets it list again.
TEST_F(ServedDiffs, AChangeListOpenedAgainAfterAFailedListingShowsTheFreshListing) {
  git.write("r/src/a.txt", "a\nmore a\n");
  // HEAD's commit a FIFO nobody writes: a listing, which compares the index with HEAD, waits.
  const fs::path object = wt / ".git/objects" / head().substr(0, 2) / head().substr(2);
  const fs::path kept = git.folder() / "head-object";
  fs::rename(object, kept);
  fifo_at(object);
  Workers workers(5s);
  await([&]() -> asio::awaitable<bool> {
    const auto executor = co_await asio::this_coro::executor;
    shared_server::ViewServices services;
    services.diffs =
        shared_server::worktree_diffs(executor, blocking.get_executor(),
                                      repository::live::Timing{.pacing_most = 1s, .linger = 10min});
    {
      ViewWindow window(shared_server::host_without_terminals("/tmp"), std::move(services));
      window.handle(command::OpenWorktreeDiff{1, wt.string(), {}});
      auto failed = co_await window.wait<event::WorktreeFiles>(
          [](const event::WorktreeFiles &f) { return f.diff == 1; });
      EXPECT_TRUE(failed && failed->error &&
                  failed->error->find(repository::worker::kUnreadable) != std::string::npos)
          << (failed ? failed->error.value_or("no error") : "no answer");

      fs::remove(object);
      fs::rename(kept, object);
      window.handle(command::CloseWorktreeDiff{1});
      window.handle(command::OpenWorktreeDiff{2, wt.string(), {}});
      auto fresh = co_await window.wait<event::WorktreeFiles>(
          [](const event::WorktreeFiles &f) { return f.diff == 2; });
      EXPECT_TRUE(fresh && !fresh->error) << (fresh ? fresh->error.value_or("") : "no answer");
      if (fresh) EXPECT_EQ(diff_paths(*fresh), (std::vector<std::string>{"src/a.txt"}));
    }
    repository::live::end_all();
    co_await repository::live::all_ended();
    co_return true;
  }());
}

TEST_F(ServedDiffs, CommitDiffsOnlyReadAndEveryRefusalIsAnswered) {
  run([&](DiffWindow &window) -> asio::awaitable<void> {
    command::OpenCommitDiff commit;
    commit.diff = 2;
    commit.worktree = wt.string();
    commit.commit = head();
    window.handle(commit);
    auto listed = co_await window.wait<event::WorktreeFiles>(
        [](const event::WorktreeFiles &f) { return f.diff == 2; });
    EXPECT_TRUE(listed && !listed->error && listed->commit == head());
    if (listed) EXPECT_EQ(diff_paths(*listed), (std::vector<std::string>{"src/a.txt", "src/b.txt"}));
    window.handle(command::StageWorktreeFiles{2, 1, {"src/a.txt"}, false});
    auto refused = co_await window.written(2, 1);
    EXPECT_TRUE(refused && refused->error == worktrees::diff::kOnlyRead);
    window.handle(command::ReadWorktreeTexts{2, {"elsewhere.txt"}});
    auto unchanged = co_await window.wait<event::WorktreeTexts>(
        [](const event::WorktreeTexts &t) { return t.diff == 2; });
    EXPECT_TRUE(unchanged && unchanged->error == "The commit did not change that file.");

    // A folder in no repository, and a terminal without a folder.
    command::OpenWorktreeDiff outside;
    outside.diff = 3;
    outside.worktree = git.folder().string();
    window.handle(outside);
    auto none = co_await window.wait<event::WorktreeFiles>(
        [](const event::WorktreeFiles &f) { return f.diff == 3; });
    EXPECT_TRUE(none && none->folder == git.folder().string() && none->worktree.empty() &&
                !none->error);
    window.handle(command::RestoreWorktreeFile{3, 5, "x", std::string(40, 'a'), {}});
    auto no_repository = co_await window.written(3, 5);
    EXPECT_TRUE(no_repository && no_repository->error == worktrees::diff::kNoRepository);

    command::OpenWorktreeDiff terminal;
    terminal.diff = 4;
    terminal.terminal = 99;
    window.handle(terminal);
    auto no_folder = co_await window.wait<event::WorktreeFiles>(
        [](const event::WorktreeFiles &f) { return f.diff == 4; });
    EXPECT_TRUE(no_folder && no_folder->error == "That terminal's shell has no folder to look in.");

    // With a fourth open, a fifth is refused, and the four still answer.
    commit.diff = 5;
    window.handle(commit);
    commit.diff = 6;
    window.handle(commit);
    auto fifth = co_await window.wait<event::WorktreeFiles>(
        [](const event::WorktreeFiles &f) { return f.diff == 6; });
    EXPECT_TRUE(fifth && fifth->error == shared_server::kTooManyDiffs);
    window.handle(command::StageWorktreeFiles{2, 6, {"src/a.txt"}, false});
    auto still = co_await window.written(2, 6);
    EXPECT_TRUE(still && still->error == worktrees::diff::kOnlyRead);
  });
}

TEST_F(ServedDiffs, TwoWindowsWritingOneWorktreeTakeTurns) {
  git.write("r/src/b.txt", "b\nmore b\n");
  git.write("r/src/c.txt", "c\n");
  run([&](DiffWindow &first) -> asio::awaitable<void> {
    DiffWindow second(co_await asio::this_coro::executor, blocking.get_executor());
    command::OpenWorktreeDiff open;
    open.diff = 1;
    open.worktree = wt.string();
    first.handle(open);
    second.handle(open);
    const auto listed = [](const event::WorktreeFiles &f) { return f.diff == 1; };
    EXPECT_TRUE(co_await first.wait<event::WorktreeFiles>(listed));
    EXPECT_TRUE(co_await second.wait<event::WorktreeFiles>(listed));

    // Each window stages another file at the same moment: git would refuse one of two at once.
    first.handle(command::StageWorktreeFiles{1, 1, {"src/b.txt"}, false});
    second.handle(command::StageWorktreeFiles{1, 1, {"src/c.txt"}, false});
    auto first_staged = co_await first.written(1, 1);
    auto second_staged = co_await second.written(1, 1);
    for (const auto &staged : {first_staged, second_staged}) {
      EXPECT_TRUE(staged && !staged->error) << (staged ? staged->error.value_or("") : "no answer");
    }
    EXPECT_EQ(git.git("diff --cached --name-only", "r"), "src/b.txt\nsrc/c.txt\n");

    // Both windows edit the index text they were both shown: one edit is made, the other finds
    // the index changed under it, and nothing is lost silently.
    first.handle(command::ReadWorktreeTexts{1, {"src/a.txt"}});
    auto shown = co_await first.wait<event::WorktreeTexts>(
        [](const event::WorktreeTexts &t) { return t.diff == 1; });
    EXPECT_TRUE(shown && shown->texts.index_id);
    if (!shown || !shown->texts.index_id) co_return;
    command::SetWorktreeIndexText edit;
    edit.diff = 1;
    edit.request = 2;
    edit.path = "src/a.txt";
    edit.expected = shown->texts.index_id;
    edit.splice = core::worktrees::LineSplice{1, 1, "first\n"};
    first.handle(edit);
    edit.splice = core::worktrees::LineSplice{1, 1, "second\n"};
    second.handle(edit);
    auto first_edit = co_await first.written(1, 2);
    auto second_edit = co_await second.written(1, 2);
    EXPECT_TRUE(first_edit && second_edit);
    if (!first_edit || !second_edit) co_return;
    EXPECT_NE(first_edit->error.has_value(), second_edit->error.has_value());
    EXPECT_EQ((first_edit->error ? first_edit : second_edit)->error, worktrees::diff::kStale);
    EXPECT_EQ(git.git("show :src/a.txt", "r"), first_edit->error ? "a\nsecond\n" : "a\nfirst\n");
  });
}

// A window that keeps asking one diff faster than its task answers: nothing here yields to the
// task, so it takes nothing and exactly the bound waits. A read or write past it is answered at
// once as busy (the write changes nothing); once the task goes on, every request taken gets its
// own answer and the diff takes requests again.
TEST_F(ServedDiffs, RequestsPastADiffsBoundAreAnsweredBusyAndEveryTakenOneIsAnswered) {
  git.write("r/src/a.txt", "a\nmore a\n");
  run([&](DiffWindow &window) -> asio::awaitable<void> {
    command::OpenWorktreeDiff open;
    open.diff = 1;
    open.worktree = wt.string();
    window.handle(open);
    auto whole = co_await window.wait<event::WorktreeFiles>(
        [](const event::WorktreeFiles &f) { return f.diff == 1; });
    if (!whole) co_return;

    const auto busy_texts = [](const ServerEvent &e) {
      const auto *t = std::get_if<event::WorktreeTexts>(&e.value);
      return t != nullptr && t->error == shared_server::kDiffBusy;
    };
    std::size_t refused = 0;
    for (std::size_t k = 0; k < shared_server::kDiffRequests + 1; ++k) {
      for (const auto &e : window.at_once(command::ReadWorktreeTexts{1, {"src/a.txt"}})) {
        if (!busy_texts(e)) continue;
        ++refused;
        EXPECT_EQ(k, shared_server::kDiffRequests);
        const auto &t = std::get<event::WorktreeTexts>(e.value);
        EXPECT_EQ(t.diff, 1u);
        EXPECT_EQ(t.path, "src/a.txt");
      }
    }
    EXPECT_EQ(refused, 1u);
    // A write past the bound is answered busy, and one of each write kind alike.
    const std::vector<ClientCommand> writes = {
        ClientCommand(command::StageWorktreeFiles{1, 5, {"src/a.txt"}, false}),
        ClientCommand(command::SetWorktreeIndexText{1, 6, "src/a.txt", std::nullopt, std::nullopt}),
        ClientCommand(command::RestoreWorktreeFile{1, 7, "src/a.txt", std::string(40, 'a'), {}}),
    };
    for (const auto &write : writes) {
      auto answers = window.at_once(write);
      EXPECT_EQ(answers.size(), 1u);
      const auto *busy =
          answers.empty() ? nullptr : std::get_if<event::WorktreeWritten>(&answers[0].value);
      EXPECT_NE(busy, nullptr);
      if (busy == nullptr) co_return;
      EXPECT_EQ(busy->diff, 1u);
      EXPECT_EQ(busy->error, shared_server::kDiffBusy);
    }
    // A read of no files waits for no answer, so none is given.
    EXPECT_TRUE(window.at_once(command::ReadWorktreeTexts{1, {}}).empty());
    EXPECT_EQ(git.git("diff --cached --name-only", "r"), "");

    for (std::size_t k = 0; k < shared_server::kDiffRequests; ++k) {
      auto texts = co_await window.wait<event::WorktreeTexts>(
          [](const event::WorktreeTexts &t) { return t.diff == 1; });
      if (!texts) co_return;
      EXPECT_EQ(texts->path, "src/a.txt");
      EXPECT_FALSE(texts->error) << *texts->error;
    }
    window.handle(command::StageWorktreeFiles{1, 8, {"src/a.txt"}, false});
    auto staged = co_await window.written(1, 8);
    EXPECT_TRUE(staged && !staged->error) << (staged ? staged->error.value_or("") : "no answer");
    EXPECT_EQ(git.git("diff --cached --name-only", "r"), "src/a.txt\n");
  });
}

// Through the daemon (a commit diff: it holds no live list that would outlive the rig).
TEST(ServiceDiffs, TheDaemonServesDiffsOverTheCommandStream) {
  host_test::GitFixture git;
  git.git("init -q -b main r");
  git.write("r/a.txt", "a\n");
  git.git("add -A", "r");
  git.git("commit -qm first", "r");
  const fs::path wt = fs::canonical(git.folder() / "r");
  std::string head = git.git("rev-parse HEAD", "r");
  head = head.substr(0, head.find('\n'));
  TempFolder home;
  run_service_test([&]() -> asio::awaitable<void> {
    ServiceOptions options{.host = manager_host(home)};
    auto rig = co_await ServiceRig::start(std::move(options));
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    Channel &commands = client->commands;
    const ClientCommand open(command::OpenCommitDiff{1, wt.string(), head});
    EXPECT_TRUE(co_await commands.send(open));
    auto files = co_await next_event_of<event::WorktreeFiles>(commands);
    EXPECT_TRUE(files.ok());
    if (!files) co_return;
    EXPECT_EQ(files->worktree, wt.string());
    EXPECT_EQ(diff_paths(*files), (std::vector<std::string>{"a.txt"}));

    const ClientCommand read(command::ReadWorktreeTexts{1, {"a.txt"}});
    EXPECT_TRUE(co_await commands.send(read));
    auto texts = co_await next_event_of<event::WorktreeTexts>(commands);
    EXPECT_TRUE(texts.ok() && texts->texts.folder == "a\n");
    const ClientCommand elsewhere(command::StageWorktreeFiles{8, 3, {"a.txt"}, false});
    EXPECT_TRUE(co_await commands.send(elsewhere));
    auto refused = co_await next_event_of<event::WorktreeWritten>(commands);
    EXPECT_TRUE(refused.ok() && refused->diff == 8 && refused->request == 3 &&
                refused->error == shared_server::kDiffNotOpen);

    // A commit or branch diff whose listing failed is still one of a commit's changes: writes to
    // it are refused as such, not as a folder outside any repository.
    const ClientCommand missing_commit(command::OpenCommitDiff{2, wt.string(), std::string(40, 'e')});
    const ClientCommand missing_branch(command::OpenBranchDiff{3, wt.string(), "nowhere"});
    for (const auto *open : {&missing_commit, &missing_branch}) {
      EXPECT_TRUE(co_await commands.send(*open));
      auto failed = co_await next_event_of<event::WorktreeFiles>(commands);
      EXPECT_TRUE(failed.ok() && failed->error && failed->files.empty());
      if (!failed) co_return;
      const ClientCommand stage(command::StageWorktreeFiles{failed->diff, 4, {"a.txt"}, false});
      EXPECT_TRUE(co_await commands.send(stage));
      auto written = co_await next_event_of<event::WorktreeWritten>(commands);
      EXPECT_TRUE(written.ok() && written->diff == failed->diff && written->request == 4);
      if (written) EXPECT_EQ(written->error, std::string(worktrees::diff::kOnlyRead));
    }
  });
}

} // namespace
} // namespace terminal_host::test
