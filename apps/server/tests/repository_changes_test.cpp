// A worktree's uncommitted changes, checked against what git itself reports: `git status
// --porcelain=v2` for the paths, staged marks and ids, `git diff HEAD --numstat --histogram` for
// the line counts.

#include "apps/server/terminal_host/repository/changes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "apps/server/terminal_host/repository/open.h"
#include "apps/server/tests/support/damaged_repository.h"
#include "apps/server/tests/support/git_fixture.h"

namespace terminal_host::repository::changes {
namespace {

namespace fs = std::filesystem;
using core::worktrees::WorktreeFile;
using host_test::GitFixture;

struct GitSays {
  std::string staged; // "", "all", "partial" from the XY columns
  std::string head_id, index_id;
  bool untracked = false;
  // From numstat ("-" for binary); a path whose disk copy equals HEAD is not there.
  std::string added = "0", removed = "0";
};

std::map<std::string, GitSays> what_git_says(GitFixture &repo) {
  std::map<std::string, GitSays> out;
  std::istringstream status(
      repo.git("status --porcelain=v2 --untracked-files=all --no-renames", "r"));
  for (std::string line; std::getline(status, line);) {
    std::istringstream words(line);
    std::string kind, xy, sub, mh, mi, mw, hh, hi, path;
    words >> kind;
    if (kind == "?") {
      std::getline(words >> std::ws, path);
      out[path].untracked = true;
      continue;
    }
    if (kind != "1") continue;
    words >> xy >> sub >> mh >> mi >> mw >> hh >> hi;
    std::getline(words >> std::ws, path);
    GitSays &says = out[path];
    says.staged = xy[0] == '.' ? "" : xy[1] == '.' ? "all" : "partial";
    says.head_id = hh == std::string(40, '0') ? "" : hh;
    says.index_id = hi == std::string(40, '0') ? "" : hi;
  }
  for (const auto &[path, counts] : host_test::numstat_rows(repo.git("diff HEAD --numstat --histogram", "r"))) {
    out[path].added = counts.first;
    out[path].removed = counts.second;
  }
  return out;
}

// A repository "r" whose worktree holds one of each kind of change.
void make_changes(GitFixture &repo) {
  repo.git("init -q r");
  repo.write("r/.gitattributes", "crlf.txt text\n");
  repo.write("r/staged.txt", "one\ntwo\nthree\n");
  repo.write("r/partial.txt", "a\nb\nc\nd\n");
  repo.write("r/mode.sh", "echo\n");
  repo.write("r/link", "target text\nsecond\n");
  repo.write("r/crlf.txt", "x\ny\nz\n");
  repo.write("r/binary.bin", std::string("bin\0ary", 7));
  repo.write("r/big.txt", std::string(1048577, 'b'));
  repo.write("r/exact.txt", std::string(1048575, 'e') + "\n");
  repo.write("r/gone.txt", "gone\n");
  repo.write("r/same.txt", "same\n");
  repo.git("add . && git commit -qm base", "r");

  repo.write("r/staged.txt", "one\nTWO\nthree\nfour\n");
  repo.git("add staged.txt", "r");
  repo.write("r/partial.txt", "A\nb\nc\nd\n");
  repo.git("add partial.txt", "r");
  repo.write("r/partial.txt", "A\nb\nc\nD\n");
  ::chmod((repo.folder() / "r/mode.sh").c_str(), 0755);
  fs::remove(repo.folder() / "r/link");
  fs::create_symlink("somewhere", repo.folder() / "r/link");
  repo.write("r/crlf.txt", "x\r\nY\r\nz\r\n");
  repo.write("r/binary.bin", std::string("bin\0ARY", 7));
  repo.write("r/big.txt", std::string(1048577, 'c'));
  repo.write("r/exact.txt", std::string(1048575, 'f') + "\n");
  fs::remove(repo.folder() / "r/gone.txt");
  repo.write("r/new/inner.txt", "1\n2\n");
  repo.write("r/untracked.txt", "u\n");
  // Staged, then the disk put back as HEAD has it: the index still differs.
  repo.write("r/same.txt", "changed\n");
  repo.git("add same.txt", "r");
  repo.write("r/same.txt", "same\n");
  // A FIFO is neither listed by git nor opened by the listing.
  ASSERT_EQ(::mkfifo((repo.folder() / "r/pipe").c_str(), 0600), 0);
}

TEST(FileChanges, AgreeWithGitStatusAndNumstat) {
  GitFixture repo;
  make_changes(repo);
  auto opened = open(repo.folder() / "r");
  ASSERT_TRUE(opened.ok()) << opened.error().report();
  const std::atomic<bool> stop{false};
  const auto listed = file_changes(opened->get(), stop);
  ASSERT_TRUE(listed.ok()) << listed.error().report();
  EXPECT_FALSE(listed->partial);

  const auto git_says = what_git_says(repo);
  std::map<std::string, WorktreeFile> rows;
  for (const auto &change : listed->files) rows[change.path] = to_row(change);
  ASSERT_EQ(rows.size(), git_says.size());
  for (const auto &[path, says] : git_says) {
    ASSERT_TRUE(rows.contains(path)) << path;
    const WorktreeFile &row = rows.at(path);
    EXPECT_EQ(row.staged, says.staged) << path;
    EXPECT_EQ(row.head_id.value_or(""), says.head_id) << path;
    if (!says.untracked) {
      EXPECT_EQ(row.index_id.value_or(""), says.index_id) << path;
    }
    if (says.untracked) {
      EXPECT_EQ(row.status, "untracked") << path;
    } else if (says.added == "-") {
      EXPECT_TRUE(row.binary) << path;
    } else if (!row.too_large) {
      EXPECT_EQ(std::to_string(row.added), says.added) << path;
      EXPECT_EQ(std::to_string(row.removed), says.removed) << path;
    }
  }
  EXPECT_EQ(rows.at("big.txt").status, "modified");
  EXPECT_TRUE(rows.at("big.txt").too_large);
  EXPECT_FALSE(rows.at("exact.txt").too_large);
  EXPECT_EQ(rows.at("link").status, "typechange");
  EXPECT_EQ(rows.at("mode.sh").status, "modified");
  EXPECT_EQ(rows.at("gone.txt").status, "deleted");
  EXPECT_EQ(rows.at("new/inner.txt").added, 2u);
  EXPECT_EQ(rows.at("staged.txt").folder_id, rows.at("staged.txt").index_id);
  EXPECT_EQ(rows.at("same.txt").staged, "partial");
  EXPECT_TRUE(totals(*listed).partial); // a file too large to count
}

TEST(FileChanges, LimitsStopAndUntrackedSetting) {
  GitFixture repo;
  repo.git("init -q r");
  for (int i = 0; i < 6; ++i) repo.write("r/f" + std::to_string(i), "x\n");
  repo.write("r/dir/inner", "x\n");
  auto opened = open(repo.folder() / "r");
  ASSERT_TRUE(opened.ok());
  std::atomic<bool> stop{false};
  // On an unborn branch everything is untracked, without a HEAD id.
  auto all = changed_paths(opened->get(), stop, 7);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->paths.size(), 7u);
  EXPECT_FALSE(all->partial);
  auto cut = changed_paths(opened->get(), stop, 6);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->paths.size(), 6u);
  EXPECT_TRUE(cut->partial);

  stop = true;
  auto stopped = file_changes(opened->get(), stop);
  ASSERT_TRUE(stopped.ok());
  EXPECT_TRUE(stopped->partial);
  EXPECT_TRUE(stopped->files.empty());
  stop = false;

  repo.git("config status.showUntrackedFiles no", "r");
  auto reopened = open(repo.folder() / "r");
  auto none = changed_paths(reopened->get(), stop, 5000);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->paths.empty());
  repo.git("config status.showUntrackedFiles sometimes", "r");
  auto refused = changed_paths(open(repo.folder() / "r")->get(), stop, 5000);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(for_a_person(refused.error()).starts_with("read the worktree's status: "));
}

// A listing whose time or byte budget is spent (by a long status walk, by large files) still lists
// every path the walk found: those past the budget without counts, so the totals say they are
// lower bounds, and the list itself is whole.
TEST(FileChanges, PastItsBudgetEveryChangedPathIsListedUncounted) {
  GitFixture repo;
  make_changes(repo);
  auto opened = open(repo.folder() / "r");
  ASSERT_TRUE(opened.ok()) << opened.error().report();
  const std::atomic<bool> stop{false};
  const auto whole = file_changes(opened->get(), stop);
  ASSERT_TRUE(whole.ok()) << whole.error().report();
  std::vector<std::string> paths;
  for (const auto &change : whole->files) paths.push_back(change.path);

  struct Case {
    const char *name;
    ChangeLimits limits;
    std::size_t counted_at_most;
  };
  // The byte budget is spent by the first file read; a file too large to read comes before it.
  for (const auto &c : {Case{"time spent before the first row", {.time = std::chrono::milliseconds(-1)}, 0},
                        Case{"bytes spent by the first file read", {.total_bytes = 0}, 2}}) {
    const auto listed = file_changes(opened->get(), stop, c.limits);
    ASSERT_TRUE(listed.ok()) << c.name << ": " << listed.error().report();
    EXPECT_FALSE(listed->partial) << c.name;
    std::vector<std::string> listed_paths;
    std::size_t uncounted = 0;
    for (const auto &change : listed->files) {
      listed_paths.push_back(change.path);
      uncounted += change.uncounted ? 1 : 0;
      EXPECT_FALSE(change.status.empty()) << c.name << ": " << change.path;
    }
    // A change undone on disk, which counting would leave out, may be listed uncounted as well.
    EXPECT_TRUE(std::includes(listed_paths.begin(), listed_paths.end(), paths.begin(), paths.end()))
        << c.name;
    EXPECT_GE(uncounted + c.counted_at_most, listed_paths.size()) << c.name;
    EXPECT_TRUE(totals(*listed).partial) << c.name;
  }
}

// 100,000 tracked files touched, so the status walk must look into every one of them again, and a
// few modified among them: the modified ones are listed, also when the walk alone takes longer
// than the listing's time budget (as it does in a sanitizer build).
TEST(FileChanges, ATouchedHundredThousandFilesListTheModifiedOnes) {
  GitFixture repo;
  repo.git("init -q r");
  constexpr int kFiles = 100000;
  for (int folder = 0; folder < 100; ++folder) {
    const fs::path dir = repo.folder() / "r" / fmt::format("d{:02}", folder);
    fs::create_directories(dir);
    // One text for all: the repository holds one blob, not 100,000 loose objects.
    for (int i = 0; i < kFiles / 100; ++i) std::ofstream(dir / fmt::format("f{:04}.txt", i)) << "line\n";
  }
  repo.git("add . && git commit -qm base", "r");
  const std::vector<std::string> modified{"d00/f0000.txt", "d42/f0420.txt", "d99/f0999.txt"};
  for (const auto &path : modified) repo.write("r/" + path, "changed\nlines\n");
  // Every file's time moves on: the index's stat data no longer vouches for any of them.
  const timespec later[2] = {{.tv_sec = 2000000000, .tv_nsec = 0}, {.tv_sec = 2000000000, .tv_nsec = 0}};
  for (int folder = 0; folder < 100; ++folder) {
    for (int i = 0; i < kFiles / 100; ++i) {
      const fs::path path = repo.folder() / "r" / fmt::format("d{:02}/f{:04}.txt", folder, i);
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0) << path;
    }
  }

  auto opened = open(repo.folder() / "r");
  ASSERT_TRUE(opened.ok()) << opened.error().report();
  const std::atomic<bool> stop{false};
  // One listing only: the walk looks into every file again, which takes a while in a sanitizer
  // build (the budget's own cut is pinned on a small repository above).
  const auto listed = file_changes(opened->get(), stop);
  ASSERT_TRUE(listed.ok()) << listed.error().report();
  EXPECT_FALSE(listed->partial);
  std::vector<std::string> paths;
  for (const auto &change : listed->files) {
    paths.push_back(change.path);
    EXPECT_EQ(change.status, "modified") << change.path;
  }
  EXPECT_EQ(paths, modified);
  // The shell's removal of 100,000 files is many times quicker than the fixture's own.
  repo.sh("rm -rf r");
}

TEST(FileChanges, AFileThatCannotBeReadKeepsItsRow) {
  GitFixture repo;
  repo.git("init -q r");
  repo.write("r/locked.txt", "a\n");
  repo.git("add . && git commit -qm one", "r");
  // Replaced on disk by a FIFO: listed, never opened.
  fs::remove(repo.folder() / "r/locked.txt");
  ASSERT_EQ(::mkfifo((repo.folder() / "r/locked.txt").c_str(), 0600), 0);
  auto opened = open(repo.folder() / "r");
  const std::atomic<bool> stop{false};
  const auto listed = file_changes(opened->get(), stop);
  ASSERT_TRUE(listed.ok()) << listed.error().report();
  ASSERT_EQ(listed->files.size(), 1u);
  EXPECT_TRUE(listed->files[0].uncounted);
  EXPECT_TRUE(totals(*listed).partial);
}

// An untracked folder nested deeper than the library walks: the other changes are listed as
// usual, and the folder it could not list is named, uncounted, in a list marked as cut.
TEST(FileChanges, AFolderNestedTooDeepIsNamedAndTheOtherChangesListed) {
  GitFixture repo;
  repo.git("init -q r");
  repo.write("r/tracked.txt", "a\n");
  repo.git("add . && git commit -qm one", "r");
  repo.write("r/tracked.txt", "a\nb\n");
  repo.write("r/new.txt", "n\n");
  repo.write("r/shallow/inner.txt", "i\n");
  std::string deep = "r/deep";
  for (int level = 0; level < 300; ++level)
    deep += "/d";
  repo.write(deep + "/bottom.txt", "x\n");
  auto opened = open(repo.folder() / "r");
  ASSERT_TRUE(opened.ok());
  const std::atomic<bool> stop{false};
  const auto listed = file_changes(opened->get(), stop);
  ASSERT_TRUE(listed.ok()) << listed.error().report();
  std::map<std::string, FileChange> rows;
  for (const auto &change : listed->files)
    rows[change.path] = change;
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows.at("tracked.txt").status, "modified");
  EXPECT_EQ(rows.at("tracked.txt").added, 1u);
  EXPECT_EQ(rows.at("new.txt").status, "untracked");
  EXPECT_EQ(rows.at("shallow/inner.txt").status, "untracked");
  EXPECT_EQ(rows.at("deep/").status, "untracked");
  EXPECT_TRUE(rows.at("deep/").uncounted);
  EXPECT_TRUE(listed->partial);
}

TEST(FileChanges, ADamagedPackIsAnErrorNotEveryFileAdded) {
  for (const char *damaged : {"HEAD", "HEAD^{tree}"}) {
    GitFixture repo;
    repo.git("init -q r");
    for (int i = 0; i < 5; ++i) repo.write("r/f" + std::to_string(i), std::to_string(i) + "\n");
    repo.git("add . && git commit -qm one", "r");
    repo.write("r/f0", "changed\n");
    test::damage_packed(repo, repo.folder() / "r", damaged);

    auto opened = open(repo.folder() / "r");
    ASSERT_TRUE(opened.ok());
    const std::atomic<bool> stop{false};
    const auto paths = changed_paths(opened->get(), stop, 5000);
    ASSERT_FALSE(paths.ok()) << damaged << ": " << paths->paths.size() << " paths listed";
    EXPECT_TRUE(for_a_person(paths.error()).starts_with("read the worktree's status: "))
        << for_a_person(paths.error());
    EXPECT_NE(paths.error().report().find("HEAD's commit"), std::string::npos)
        << paths.error().report();
    const auto files = file_changes(opened->get(), stop);
    ASSERT_FALSE(files.ok()) << damaged << ": " << files->files.size() << " rows listed";
  }
}

} // namespace
} // namespace terminal_host::repository::changes
