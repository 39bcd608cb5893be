// Commit tree diffs against `git diff-tree`, and the texts of a file on each side of a worktree
// or commit diff.

#include "apps/server/terminal_host/repository/commit.h"
#include "apps/server/terminal_host/repository/texts.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "apps/server/terminal_host/repository/open.h"
#include "apps/server/tests/support/await.h"
#include "apps/server/tests/support/git_fixture.h"

namespace terminal_host::repository {
namespace {

namespace fs = std::filesystem;
using host_test::GitFixture;

// Reads exactly 40 hex digits, so a trailing line feed in git's output is ignored. The caller must
// pass at least 40 characters, because the string's length is not checked here.
git_oid oid(const std::string &hex) {
  git_oid id;
  EXPECT_EQ(git_oid_fromstrn(&id, hex.data(), 40), 0) << hex;
  return id;
}

commit::Trees trees_of(GitFixture &repo, const std::string &commit) {
  const std::string tree = repo.git("rev-parse " + commit + "^{tree}", "r");
  // A root commit has no parent: `--verify -q` then prints nothing and `|| true` keeps the command
  // from failing. The short output leaves parent_tree empty.
  const std::string parent = repo.git("rev-parse --verify -q " + commit + "^^{tree} || true", "r");
  commit::Trees trees{oid(tree), std::nullopt};
  if (parent.size() >= 40) trees.parent_tree = oid(parent);
  return trees;
}

TEST(CommitFiles, AgreeWithGitDiffTree) {
  GitFixture repo;
  repo.git("init -q r");
  repo.write("r/keep.txt", "1\n2\n3\n");
  repo.write("r/moved.txt", "m\n");
  repo.write("r/mode.sh", "x\n");
  repo.write("r/link", "text\n");
  repo.write("r/dir/a.txt", "a\n");
  // The explicit length keeps both bytes, since a plain C string would end at the leading NUL.
  // That NUL makes git treat the file as binary.
  repo.write("r/bin", std::string("\0\1", 2));
  repo.git("add . && git commit -qm one", "r");
  repo.write("r/keep.txt", "1\nTWO\n3\n4\n");
  // With `--no-renames` below, git reports this move as one deleted path and one added path, and
  // the listing must do the same.
  repo.git("mv moved.txt elsewhere.txt", "r");
  ::chmod((repo.folder() / "r/mode.sh").c_str(), 0755);
  fs::remove(repo.folder() / "r/link");
  fs::create_symlink("keep.txt", repo.folder() / "r/link");
  // Replacing a directory with a file of the same name must give two rows: `dir/a.txt` deleted and
  // `dir` added.
  fs::remove_all(repo.folder() / "r/dir");
  repo.write("r/dir", "now a file\n");
  repo.write("r/bin", std::string("\0\2", 2));
  repo.git("add -A && git commit -qm two", "r");

  auto opened = open(repo.folder() / "r");
  ASSERT_TRUE(opened.ok());
  const auto listed = commit::files(opened->get(), trees_of(repo, "HEAD"), commit::kDiffBudget);
  ASSERT_TRUE(listed.ok()) << listed.error().report();
  EXPECT_FALSE(listed->partial);

  const auto git_says = host_test::numstat_rows(
      repo.git("diff-tree -r --no-renames --numstat --histogram HEAD", "r"));
  // Equal sizes, together with the lookup of each git path below, show that neither side has a
  // path the other lacks. The assert stops the test before rows are compared one by one.
  ASSERT_EQ(listed->rows.size(), git_says.size());
  std::map<std::string, core::worktrees::WorktreeFile> rows;
  for (const auto &row : listed->rows) {
    EXPECT_EQ(row.staged, "all");
    // A commit has no separate index side, so the new blob's id stands in both fields.
    EXPECT_EQ(row.index_id, row.folder_id);
    rows[row.path] = row;
  }
  for (const auto &[path, counts] : git_says) {
    ASSERT_TRUE(rows.contains(path)) << path;
    // For a binary file, numstat prints "-" instead of counts, so only the flag can be compared.
    if (counts.first == "-") {
      EXPECT_TRUE(rows[path].binary) << path;
    } else {
      EXPECT_EQ(std::to_string(rows[path].added), counts.first) << path;
      EXPECT_EQ(std::to_string(rows[path].removed), counts.second) << path;
    }
  }
  EXPECT_EQ(rows["moved.txt"].status, "deleted");
  EXPECT_EQ(rows["elsewhere.txt"].status, "added");
  EXPECT_EQ(rows["link"].status, "typechange");
  EXPECT_EQ(rows["mode.sh"].status, "modified");
  EXPECT_EQ(rows["dir/a.txt"].status, "deleted");

  // A root commit lists every file as added; a spent budget leaves rows uncounted.
  const auto root = commit::files(opened->get(), trees_of(repo, "HEAD~"), commit::kDiffBudget);
  ASSERT_TRUE(root.ok());
  for (const auto &row : root->rows) {
    EXPECT_EQ(row.status, "added") << row.path;
    EXPECT_FALSE(row.head_id) << row.path;
  }
  // The second commit touches eight paths. With a first limit of 1, one row is still counted and
  // the other seven are listed with `uncounted` set.
  const auto spent = commit::files(opened->get(), trees_of(repo, "HEAD"),
                                   commit::CountBudget{1, 1 << 20, std::chrono::seconds(60)});
  ASSERT_TRUE(spent.ok());
  EXPECT_EQ(std::count_if(spent->rows.begin(), spent->rows.end(),
                          [](const auto &row) { return row.uncounted; }),
            static_cast<long>(spent->rows.size()) - 1);
}

TEST(CommitSignature, ParsesTheHeaderTime) {
  // The run of two spaces and a tab collapses to one space. The offset is in seconds: -0130 is
  // -(90 * 60) = -5400.
  const auto s = commit::signature("A  \tName", "a@b", "1700000000 -0130");
  EXPECT_EQ(s.name, "A Name");
  EXPECT_EQ(s.time, 1700000000);
  EXPECT_EQ(s.offset, -5400);
  // An empty text, a time that is no number, a missing zone and a zone cut short each give zero
  // for both fields, so a valid time is not kept beside a bad zone.
  for (const char *garbled : {"", "x +0100", "1700000000", "1700000000 +01"}) {
    const auto bad = commit::signature("n", "e", garbled);
    EXPECT_EQ(bad.time, 0) << garbled;
    EXPECT_EQ(bad.offset, 0) << garbled;
  }
  // A name of 200 bytes is cut to 128.
  EXPECT_EQ(commit::signature(std::string(200, 'n'), "e", "").name.size(), 128u);
}

TEST(FileTexts, WorktreeSidesConflictsAndMarks) {
  GitFixture repo;
  repo.git("init -q r");
  repo.write("r/same.txt", "s\n");
  repo.write("r/staged.txt", "old\n");
  repo.write("r/gone.txt", "g\n");
  repo.write("r/c.txt", "base\n");
  repo.git("add . && git commit -qm one", "r");
  repo.write("r/staged.txt", "new\n");
  repo.git("add staged.txt", "r");
  fs::remove(repo.folder() / "r/gone.txt");
  // 0xff is never valid in UTF-8. The reader replaces it with U+FFFD, the bytes ef bf bd, and sets
  // `lossy`.
  repo.write("r/new.txt", "n\xff\n");
  // These two files straddle the binary check's limit. Here the NUL is the 8000th byte and marks
  // the file binary; in late.txt it is the 8001st and the file still counts as text.
  repo.write("r/nul.txt", std::string(7999, 'a') + std::string(1, '\0'));
  repo.write("r/late.txt", std::string(8000, 'a') + std::string(1, '\0'));
  // One byte over 1 MiB.
  repo.write("r/huge.txt", std::string(1048577, 'h'));
  fs::create_directories(repo.folder() / "r/sub");
  // A path through a link is never followed out of the worktree.
  fs::create_directory_symlink("/etc", repo.folder() / "r/out");

  auto reader = Reader::of(*open(repo.folder() / "r"));
  ASSERT_TRUE(reader.ok()) << reader.error().report();
  const auto same = reader->texts("same.txt");
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->head, "s\n");
  EXPECT_EQ(same->folder, "s\n");
  // Index text equal to another side is not sent again: the field stays empty and `index_is_head`
  // or `index_is_folder` says which side to use.
  EXPECT_FALSE(same->index);
  EXPECT_TRUE(same->index_is_head);
  EXPECT_EQ(same->head_id, same->folder_id);

  const auto staged = reader->texts("staged.txt");
  EXPECT_TRUE(staged->index_is_folder);
  EXPECT_FALSE(staged->index);
  EXPECT_EQ(staged->head, "old\n");

  const auto fresh = reader->texts("new.txt");
  EXPECT_FALSE(fresh->head);
  EXPECT_EQ(fresh->folder, "n\xef\xbf\xbd\n");
  EXPECT_TRUE(fresh->lossy);
  // An untracked file has no index entry, so neither flag may be set, or the missing entry would
  // look like a match.
  EXPECT_FALSE(fresh->index_is_head || fresh->index_is_folder);

  EXPECT_FALSE(reader->texts("gone.txt")->folder);
  EXPECT_TRUE(reader->texts("nul.txt")->binary);
  EXPECT_FALSE(reader->texts("late.txt")->binary);
  EXPECT_TRUE(reader->texts("huge.txt")->too_large);
  EXPECT_EQ(reader->texts("sub").error().message(), "A submodule's own files are not shown here.");
  // Either an error or an answer without folder text passes.
  EXPECT_FALSE(reader->texts("out/hostname").ok() && reader->texts("out/hostname")->folder);

  // A merge conflict with an "ours" entry.
  repo.git("commit -qam two && git switch -qc other HEAD~", "r");
  repo.write("r/c.txt", "theirs\n");
  repo.git("commit -qam theirs && git switch -q main", "r");
  repo.write("r/c.txt", "ours\n");
  // Both branches changed c.txt from "base", so the merge stops with a conflict and a failing
  // status, which `; true` hides from the fixture.
  repo.git("commit -qam ours && (git merge -q other >/dev/null 2>&1; true)", "r");
  // A new reader is opened because the index has changed since the first one was made.
  auto after = Reader::of(*open(repo.folder() / "r"));
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->texts("c.txt").error().message(),
            "It is in conflict. Resolve the conflict to see its changes.");
}

TEST(FileTexts, CommitSidesAndHeadBytes) {
  GitFixture repo;
  repo.git("init -q r");
  repo.write("r/a.txt", "a\n");
  repo.write("r/sub/b.txt", "b\n");
  repo.git("add . && git commit -qm one", "r");
  repo.write("r/c.txt", "c\n");
  fs::create_symlink("a.txt", repo.folder() / "r/link");
  repo.git("add . && git commit -qm two", "r");
  auto opened = open(repo.folder() / "r");
  const auto trees = trees_of(repo, "HEAD");
  const auto added = commit::texts(opened->get(), trees, "c.txt");
  ASSERT_TRUE(added.ok());
  // `head` is the parent's side and `folder` the commit's own, so a file the commit added has no
  // head text.
  EXPECT_FALSE(added->head);
  EXPECT_EQ(added->folder, "c\n");
  EXPECT_EQ(added->index_id, added->folder_id);
  EXPECT_TRUE(added->index_is_folder);
  EXPECT_EQ(commit::texts(opened->get(), trees, "nowhere").error().message(),
            "The commit did not change that file.");

  // The stop flag is set before any read starts. The worktree read of a real folder then gives no
  // entries, while a folder that does not exist still gives one entry for each path asked for.
  const std::atomic<bool> stopped{true};
  const worker::Asker asker{worker::kHost, &stopped};
  EXPECT_TRUE(test::await(diff::texts(1, repo.folder() / "r", {"a.txt"}, asker)).empty());
  EXPECT_EQ(test::await(diff::texts(1, repo.folder() / "nothing", {"a.txt", "b"}, asker)).size(),
            2u);
  EXPECT_TRUE(test::await(diff::commit_texts(1, repo.folder() / "nothing", trees, {"a.txt"}, asker))
                  .empty());

  // Paths are taken relative to the folder given, here a subfolder of the repository, and not to
  // the repository's root.
  const auto bytes = head_bytes(repo.folder() / "r/sub", {"b.txt"});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->at(0).second, "b\n");
  // One path that is a symbolic link in HEAD empties the whole answer, even though a.txt alone is
  // an ordinary file.
  EXPECT_FALSE(head_bytes(repo.folder() / "r", {"a.txt", "link"}));
  // Each quote is escaped to two bytes, and the surrounding quotes are not counted.
  EXPECT_EQ(json_size(std::string(10, '"')), 20u);
  EXPECT_EQ(json_size("\x01" "a\xc3\xa9"), 9u);
}

} // namespace
} // namespace terminal_host::repository
