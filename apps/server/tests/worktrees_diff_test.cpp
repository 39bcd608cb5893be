// What a window's diffs read and write, on real repositories made by git: the worktree behind a
// folder, the events of a live list (whole, then what changed), the trees a commit or branch
// diff compares, index edits that stage one hunk, stagings of literal paths, and restores that
// write beside the file without following links and refuse what git would convert.

#include "apps/server/terminal_host/worktrees/diff.h"

#include <sys/stat.h>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <fstream>

#include "apps/server/terminal_host/worktrees/index_edits.h"
#include "apps/server/terminal_host/repository/open.h"
#include "apps/server/terminal_host/repository/texts.h"
#include "apps/server/tests/support/await.h"
#include "apps/server/tests/support/git_fixture.h"
#include "apps/server/tests/support/worktree_repository.h"

namespace terminal_host::worktrees::diff {
namespace {

namespace fs = std::filesystem;
using core::worktrees::LineSplice;
using core::worktrees::WorktreeFile;
using host_test::GitFixture;

// Rows made here differ in path and added count alone, so a changed count is what makes a row of
// the same path unequal.
WorktreeFile row(std::string path, std::uint32_t added = 1) {
  WorktreeFile file;
  file.path = std::move(path);
  file.status = "modified";
  file.added = added;
  return file;
}

repository::live::Published listing(std::vector<WorktreeFile> files) {
  repository::live::Listed listed;
  listed.files = std::move(files);
  listed.branch = "main";
  return listed;
}

std::vector<std::string> changed_paths_of(const std::vector<WorktreeFile> &rows) {
  std::vector<std::string> out;
  for (const auto &r : rows) out.push_back(r.path);
  return out;
}

TEST(DiffFiles, AWholeListThenOnlyWhatChanged) {
  const fs::path wt = "/w";
  const auto first = listing({row("a"), row("b"), row("c")});
  // With no earlier listing to compare against, the event is whole and not an update.
  const auto whole = files(7, wt, first, nullptr);
  EXPECT_FALSE(whole.update);
  EXPECT_EQ(changed_paths_of(whole.files), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(whole.worktree, "/w");
  EXPECT_EQ(whole.branch, "main");

  struct Case {
    const char *name;
    repository::live::Published current;
    std::vector<std::string> sent;
    std::vector<std::string> removed;
  };
  // Rows are matched by path, not by position. Going from a, b, c to a, d, c sends d and names b
  // as removed, while a new order of the same rows sends two empty lists. Even an event without
  // changes is marked as an update.
  const std::vector<Case> cases = {
      {"equal", listing({row("a"), row("b"), row("c")}), {}, {}},
      {"one count", listing({row("a"), row("b", 2), row("c")}), {"b"}, {}},
      {"moved only", listing({row("c"), row("a"), row("b")}), {}, {}},
      {"gone and new", listing({row("a"), row("d"), row("c")}), {"d"}, {"b"}},
  };
  for (const auto &c : cases) {
    const auto e = files(7, wt, c.current, &first);
    EXPECT_TRUE(e.update) << c.name;
    EXPECT_EQ(changed_paths_of(e.files), c.sent) << c.name;
    EXPECT_EQ(e.removed, c.removed) << c.name;
  }
  // An error, then the next listing whole again.
  const repository::live::Published failed = std::string("it broke");
  const auto error = files(7, wt, failed, &first);
  // The error takes the place of the rows; none of the earlier ones are sent along.
  EXPECT_EQ(error.error, "it broke");
  EXPECT_TRUE(error.files.empty());
  // A failed listing has no rows to compare with, so the next good one is sent whole even though
  // it equals the last good one.
  EXPECT_FALSE(files(7, wt, first, &failed).update);
}

TEST(DiffFind, FindsTheWorktreeAboveAFolderAndStopsAtTheFirstRepository) {
  GitFixture git;
  host_test::make_worktree_repository(git);
  // A folder whose ".git" is a bare repository.
  git.sh("mkdir -p feature/deep/er plain/sub bare/inside && git init -q --bare bare/.git");
  struct Case {
    fs::path folder;
    std::variant<fs::path, std::string> expected; // a worktree, or an error
  };
  // The worktrees found are compared as resolved paths, since the temporary folder itself may be
  // reached through a link.
  const fs::path top = fs::canonical(git.folder());
  // The first case climbs two levels to the worktree, the second starts at its top, and the third
  // meets a bare repository one level up and must stop there with an error.
  const std::vector<Case> cases = {
      {git.folder() / "feature/deep/er", top / "feature"},
      {git.folder() / "main", top / "main"},
      {git.folder() / "bare/inside", std::string(kBare)},
  };
  for (const auto &c : cases) {
    auto found = test::await(find(c.folder, {}));
    if (const auto *worktree = std::get_if<fs::path>(&c.expected)) {
      ASSERT_TRUE(found.ok()) << c.folder;
      ASSERT_TRUE(std::holds_alternative<InWorktree>(*found)) << c.folder;
      EXPECT_EQ(std::get<InWorktree>(*found).worktree, *worktree);
    } else {
      ASSERT_FALSE(found.ok()) << c.folder;
      EXPECT_EQ(found.error().message(), std::get<std::string>(c.expected));
    }
  }
  // Finding no repository is an ordinary answer that names the folder asked about, not an error.
  auto outside = test::await(find(git.folder() / "plain/sub", {}));
  ASSERT_TRUE(outside.ok());
  ASSERT_TRUE(std::holds_alternative<NoRepository>(*outside));
  EXPECT_EQ(std::get<NoRepository>(*outside).folder, git.folder() / "plain/sub");
}

TEST(DiffCompared, CommitsAgainstTheirParentAndBranchesAgainstTheMergeBase) {
  GitFixture git;
  host_test::make_worktree_repository(git);
  // An orphan branch starts without a parent, so lonely shares no history with main. Its only
  // commit holds x.txt, and the worktree goes back to main afterwards.
  git.sh("cd main && git checkout -q --orphan lonely && git rm -qrf . && echo x > x.txt && "
         "git add x.txt && git commit -qm lonely && git checkout -q main");
  const auto id = [&](const std::string &rev) {
    std::string out = git.git("rev-parse " + rev, "main");
    // The output of rev-parse ends in a line break, which must not become part of the id.
    return out.substr(0, out.find('\n'));
  };
  const std::string root = id("main");
  const std::string third = id("feature");

  auto listed = test::await(list_compared(git.folder() / "main", CommitOf{root}, {}));
  ASSERT_TRUE(listed.ok()) << listed.error().joined();
  // The first commit has no parent, so there is no tree on the other side and its one file counts
  // as added.
  EXPECT_FALSE(listed->compared.trees.parent_tree);
  ASSERT_EQ(listed->files.rows.size(), 1u);
  EXPECT_EQ(listed->files.rows[0].status, "added");

  // Asked from the main worktree, although the commit is the tip of feature. Against its parent
  // only c.txt differs.
  auto commit = test::await(list_compared(git.folder() / "main", CommitOf{third}, {}));
  ASSERT_TRUE(commit.ok());
  EXPECT_EQ(changed_paths_of(commit->files.rows), (std::vector<std::string>{"c.txt"}));
  EXPECT_EQ(commit->compared.commit, third);

  // The whole branch is compared from the point where it left main, so b.txt from an earlier
  // commit appears beside c.txt.
  auto branch = test::await(list_compared(git.folder() / "main", BranchOf{"feature"}, {}));
  ASSERT_TRUE(branch.ok()) << branch.error().joined();
  EXPECT_EQ(changed_paths_of(branch->files.rows), (std::vector<std::string>{"b.txt", "c.txt"}));
  EXPECT_EQ(branch->compared.branch, "feature");
  EXPECT_EQ(branch->compared.commit, third);

  struct Refused {
    Compared compared;
    std::string error;
  };
  // The first id is one character short of 40. The second has the right length but names no
  // commit. The third branch does not exist, and the fourth exists but has no merge base with
  // main.
  const std::vector<Refused> refusals = {
      {CommitOf{root.substr(0, 39)}, "name a commit in full"},
      {CommitOf{std::string(40, 'a')}, "That commit is not in this repository."},
      {BranchOf{"nothing"}, "That branch has no commit."},
      {BranchOf{"lonely"}, "This branch shares no commit with main."},
  };
  for (const auto &r : refusals) {
    auto failed = test::await(list_compared(git.folder() / "main", r.compared, {}));
    ASSERT_FALSE(failed.ok()) << r.error;
    EXPECT_EQ(failed.error().message(), r.error);
  }
}

// A repository with a ten-line file committed, for the writes.
struct DiffWrites : ::testing::Test {
  GitFixture git;
  fs::path wt;
  boost::asio::thread_pool blocking{2};
  std::shared_ptr<file_writes::FileWrites> writes = file_writes::FileWrites::make();

  void SetUp() override {
    git.git("init -q -b main r");
    std::string text;
    for (int i = 0; i < 10; ++i) text += "line " + std::to_string(i) + "\n";
    git.write("r/f.txt", text);
    git.git("add f.txt", "r");
    git.git("commit -qm first", "r");
    wt = fs::canonical(git.folder() / "r");
  }
  // Waits for the pool's work to end before the fixture's members, the repository among them, are
  // destroyed.
  void TearDown() override { blocking.join(); }

  // Blocks until the write has finished, so a test can look at the index and the disk straight
  // afterwards.
  core::Status run(Write write) {
    return test::await(write_one(wt, writes, std::move(write), blocking.get_executor(), {}));
  }
  // Opens the repository anew on every call, so the ids returned describe the index and the file
  // as they are now. The checks do not stop the function, because the fatal kind needs one that
  // returns void; a failed read ends in empty texts instead.
  core::worktrees::FileTexts texts(const std::string &path) {
    auto repo = repository::open(wt);
    EXPECT_TRUE(repo.ok());
    auto reader = repository::Reader::of(std::move(*repo));
    EXPECT_TRUE(reader.ok());
    auto read = reader->texts(path);
    EXPECT_TRUE(read.ok());
    return read.ok() ? *read : core::worktrees::FileTexts{};
  }
  std::string read_file(const std::string &path) {
    std::ifstream in(wt / path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Success becomes an empty string, so a write that wrongly succeeds shows up as a mismatch with
  // the expected message.
  std::string error_of(const core::Status &status) {
    return status.ok() ? std::string() : status.error().message();
  }
};

TEST_F(DiffWrites, AnIndexEditWithASpliceStagesOnlyThatHunk) {
  // Changes two lines far enough apart to form two separate hunks on disk.
  git.sh("cd r && sed -i -e 's/line 1$/one/' -e 's/line 8$/eight/' f.txt");
  const auto before = texts("f.txt");
  ASSERT_TRUE(before.index_id);
  // The window shows the index text and stages its line 1 as the disk has it.
  EXPECT_TRUE(run(IndexText{"f.txt", before.index_id, LineSplice{1, 2, "one\n"}}).ok());
  const std::string staged = git.git("diff --cached -U0", "r");
  EXPECT_NE(staged.find("+one"), std::string::npos);
  EXPECT_EQ(staged.find("eight"), std::string::npos);
  EXPECT_NE(git.git("diff -U0", "r").find("+eight"), std::string::npos);

  // The same edit from the stale view is refused and changes nothing.
  EXPECT_EQ(error_of(run(IndexText{"f.txt", before.index_id, LineSplice{8, 9, "eight\n"}})),
            kStale);
  // The first edit gave the path a new index id, so the old one no longer matches and the index
  // must be just as it was.
  EXPECT_EQ(git.git("diff --cached -U0", "r"), staged);

  // Without a splice the path leaves the index.
  const auto now = texts("f.txt");
  // Needs the id read just now, as the one from before the first edit is stale.
  EXPECT_TRUE(run(IndexText{"f.txt", now.index_id, std::nullopt}).ok());
  // The file was the only one in the index, so the list is empty.
  EXPECT_EQ(git.git("ls-files", "r"), "");
}

TEST_F(DiffWrites, ANewIndexEntryTakesTheKindOfTheFileOnDisk) {
  git.write("r/run.sh", "#!/bin/sh\n");
  ::chmod((wt / "run.sh").c_str(), 0755);
  git.write("r/plain.txt", "x\n");
  git.sh("cd r && ln -s plain.txt link");
  // The path is not in the index yet, so an edit that expects any id there is stale.
  EXPECT_EQ(error_of(run(IndexText{"run.sh", std::string(40, 'a'), LineSplice{0, 0, "x\n"}})),
            kStale);
  // An empty id says that the path is expected to be absent from the index. The splice {0, 0}
  // inserts into an empty text, so all three entries get the same content and differ in kind.
  for (const char *path : {"run.sh", "plain.txt", "link"}) {
    EXPECT_TRUE(run(IndexText{path, std::nullopt, LineSplice{0, 0, "x\n"}}).ok()) << path;
  }
  const std::string entries = git.git("ls-files -s run.sh plain.txt link", "r");
  // Git's modes: 100755 for an executable file, 100644 for a plain one and 120000 for a symbolic
  // link.
  EXPECT_NE(entries.find("100755 "), std::string::npos) << entries;
  EXPECT_NE(entries.find("100644 "), std::string::npos) << entries;
  EXPECT_NE(entries.find("120000 "), std::string::npos) << entries;
}

TEST_F(DiffWrites, AConflictedPathIsNotResolvedByAnIndexEdit) {
  git.sh("cd r && git checkout -qb other && sed -i 's/line 2$/theirs/' f.txt && "
         "git commit -qam theirs && git checkout -q main && sed -i 's/line 2$/ours/' f.txt && "
         "git commit -qam ours && (git merge -q other >/dev/null 2>&1 || true)");
  const std::string conflicted = git.git("ls-files -u", "r");
  ASSERT_FALSE(conflicted.empty());
  // A conflicted path has no ordinary index entry, so an empty id could pass for a new file.
  // Writing it would drop the conflicting versions, hence the refusal.
  const auto refused = run(IndexText{"f.txt", std::nullopt, LineSplice{0, 0, "x\n"}});
  EXPECT_EQ(error_of(refused), "It is in conflict. Resolve the conflict to see its changes.");
  // The unmerged entries are listed with their ids and must be the same as before.
  EXPECT_EQ(git.git("ls-files -u", "r"), conflicted);
}

TEST_F(DiffWrites, StagingTakesPathsLiterallyAndUnstagingWorksBeforeTheFirstCommit) {
  // Read as a pattern, this name would match "a b.txt" as well. With both files present, the
  // staged list tells a literal path from a pattern.
  git.write("r/a *.txt", "star\n");
  git.write("r/a b.txt", "other\n");
  EXPECT_TRUE(run(Stage{{"a *.txt"}, false}).ok());
  EXPECT_EQ(git.git("diff --cached --name-only", "r"), "a *.txt\n");
  EXPECT_TRUE(run(Stage{{"a *.txt"}, true}).ok());
  EXPECT_EQ(git.git("diff --cached --name-only", "r"), "");

  // Before the first commit there is no HEAD to take the old entry from, so unstaging has to
  // remove the path from the index.
  git.git("init -q -b main unborn");
  git.write("unborn/n.txt", "n\n");
  const fs::path unborn = fs::canonical(git.folder() / "unborn");
  // Goes round run(), which is tied to the fixture's own repository.
  const auto unborn_run = [&](bool unstage) {
    return test::await(
        write_one(unborn, writes, Stage{{"n.txt"}, unstage}, blocking.get_executor(), {}));
  };
  EXPECT_TRUE(unborn_run(false).ok());
  EXPECT_EQ(git.git("ls-files", "unborn"), "n.txt\n");
  EXPECT_TRUE(unborn_run(true).ok());
  EXPECT_EQ(git.git("ls-files", "unborn"), "");
}

TEST_F(DiffWrites, NothingInsideTheGitFolderIsWritten) {
  const std::string config = read_file(".git/config");
  // Each kind of write is tried. The second path has .GIT in capitals and below a folder, so the
  // check covers every part of a path and ignores case. One such path refuses the whole staging,
  // although f.txt alone would be allowed.
  const std::vector<Write> attempts = {
      IndexText{".git/config", std::nullopt, LineSplice{0, 0, "x\n"}},
      Stage{{"f.txt", "sub/.GIT/x"}, false},
      Restore{".git/config", std::string(40, 'a'), LineSplice{0, 1, ""}},
  };
  for (const auto &attempt : attempts) EXPECT_EQ(error_of(run(attempt)), kInsideGit);
  EXPECT_EQ(read_file(".git/config"), config);
  EXPECT_EQ(git.git("diff --cached --name-only", "r"), "");
}

TEST_F(DiffWrites, ARestorePutsLinesBackBesideTheFileAndKeepsItsMode) {
  // The mode is changed too, so the test can tell whether the restored file keeps 0755 or falls
  // back to what was committed.
  git.sh("cd r && sed -i 's/line 3$/three/' f.txt && chmod 755 f.txt");
  // A link planted where a fixed temporary name would be: never followed, never replaced.
  git.write("victim", "outside\n");
  git.sh("cd r && ln -s ../victim .f.txt.calloverdine-restore");
  const auto shown = texts("f.txt");
  ASSERT_TRUE(shown.folder_id);
  EXPECT_TRUE(run(Restore{"f.txt", *shown.folder_id, LineSplice{3, 4, "line 3\n"}}).ok());
  EXPECT_EQ(read_file("f.txt"), git.git("show HEAD:f.txt", "r"));
  struct stat st {};
  ASSERT_EQ(::stat((wt / "f.txt").c_str(), &st), 0);
  // The restored text is written to another file first, so the mode has to be carried over to it.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(git.sh("cat victim"), "outside\n");
  // The planted link is also the single name that the count below finds.
  EXPECT_TRUE(fs::is_symlink(wt / ".f.txt.calloverdine-restore"));
  // Nothing else was left beside the file.
  EXPECT_EQ(git.sh("cd r && ls -A | grep -c calloverdine || true"), "1\n");

  // The same view again is stale now.
  EXPECT_EQ(error_of(run(Restore{"f.txt", *shown.folder_id, LineSplice{3, 4, "x\n"}})), kStale);
}

TEST_F(DiffWrites, ARestoreRefusesWhatItCannotWriteSafelyAndLeavesTheFile) {
  // Line endings git converts on checkout.
  git.git("config core.autocrlf true", "r");
  // The disk has CR LF line endings, which git would turn into LF when storing the file under this
  // setting.
  git.write("r/f.txt", "line 0\r\nline 1\r\n");
  const auto crlf = texts("f.txt");
  ASSERT_TRUE(crlf.folder_id);
  EXPECT_EQ(error_of(run(Restore{"f.txt", *crlf.folder_id, LineSplice{0, 1, "x\n"}})), kConverted);
  // The refusal must leave the file as it was, line endings included.
  EXPECT_EQ(read_file("f.txt"), "line 0\r\nline 1\r\n");
  // Turned off again so that the refusals below come from their own causes and not from line
  // endings.
  git.git("config core.autocrlf false", "r");

  // A link to a file, and a folder on the way that is a link.
  git.write("elsewhere/g.txt", "far\n");
  // Two ways out of the worktree: g.txt is itself a link, while sub/g.txt is a plain file reached
  // through a linked folder.
  git.sh("cd r && ln -s ../elsewhere/g.txt g.txt && ln -s ../elsewhere sub");
  const auto link = texts("g.txt");
  // A link does have an id to pass, so the refusal that follows is about the kind of file and not
  // about a missing view.
  ASSERT_TRUE(link.folder_id);
  EXPECT_EQ(error_of(run(Restore{"g.txt", *link.folder_id, LineSplice{0, 1, "x\n"}})),
            kOnlyFileText);
  // Any failure will do here; what counts is that the text behind the linked folder stays, which
  // the next check shows.
  EXPECT_FALSE(run(Restore{"sub/g.txt", *link.folder_id, LineSplice{0, 1, "x\n"}}).ok());
  EXPECT_EQ(git.sh("cat elsewhere/g.txt"), "far\n");

  // A host closing its writes.
  git.write("r/f.txt", "changed\n");
  // Read before the writes are closed, so the view is current and closing is the one reason left
  // to refuse.
  const auto shown = texts("f.txt");
  // The closure is a temporary that lasts until the end of this statement, so its captures stay
  // valid while await blocks on the coroutine.
  test::await([&]() -> boost::asio::awaitable<bool> {
    co_await writes->close();
    co_return true;
  }());
  EXPECT_EQ(error_of(run(Restore{"f.txt", *shown.folder_id, LineSplice{0, 1, "x\n"}})),
            kRestarting);
  // A restore refused during closing must not have touched the file.
  EXPECT_EQ(read_file("f.txt"), "changed\n");
}

} // namespace
} // namespace terminal_host::worktrees::diff
