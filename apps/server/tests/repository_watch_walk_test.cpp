// The folders a watch covers: the worktree walk with git's ignore rules, the refs walk, their
// limits and name sets, and the folders of tracked files that the walk skips.

#include "apps/server/terminal_host/repository/watch/walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "apps/server/terminal_host/repository/live/start.h"
#include "apps/server/tests/support/git_fixture.h"

namespace terminal_host::repository::watch {
namespace {

namespace fs = std::filesystem;
using host_test::GitFixture;

// The found folders relative to `base`, sorted ("." for the base itself); "none" when absent.
std::vector<std::string> relative(const std::optional<FolderList> &found, const fs::path &base) {
  // An absent list becomes the single entry "none", so a walk that gave up at its limit can't pass
  // for one that found no folders, which comes out empty.
  if (!found) return {"none"};
  std::vector<std::string> out;
  for (const auto &folder : *found) out.push_back(folder.lexically_relative(base).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each folder in the tree meets one rule of the walk: a plain, hidden, ignored, excluded, nested
// or linked one.
struct Walks : ::testing::Test {
  GitFixture fixture;
  fs::path wt;
  void SetUp() override {
    fixture.git("init -q r");
    // The expected names come from lexically_relative, which compares path text and resolves no
    // links, so the base is made canonical first.
    wt = fs::canonical(fixture.folder() / "r");
    for (const char *folder : {"src/deep", ".hidden", "build/out", "logs", "nested/inner", "a/x", "b"})
      fs::create_directories(wt / folder);
    fixture.write("r/.gitignore", "build/\n");
    // The repository's own exclude file is a second source of ignore rules beside .gitignore;
    // "logs" is named only here.
    fixture.write("r/.git/info/exclude", "logs\n");
    fixture.write("r/nested/.git", "gitdir: elsewhere\n"); // a nested repository
    // If the walk followed this link, "link" and "link/deep" would join the results.
    fs::create_directory_symlink(wt / "src", wt / "link");
  }
};

TEST_F(Walks, TheWorktreeWalkHonoursIgnoreRulesNestedRepositoriesAndLinks) {
  EXPECT_EQ(relative(walk(wt, std::nullopt, 100), wt),
            (std::vector<std::string>{".", ".hidden", "a", "a/x", "b", "src", "src/deep"}));
  // The start folder comes before its contents.
  EXPECT_EQ(walk(wt, std::nullopt, 100)->front(), wt);
}

TEST_F(Walks, NameSetsAndLimits) {
  struct Case {
    std::optional<Names> names;
    std::size_t limit;
    std::vector<std::string> found;
  };
  // Without names the walk finds seven folders, the root included: a limit of 7 just holds them,
  // while 6 gives no list at all, not a shortened one. With names the root itself is left out, and
  // an empty set finds nothing, so even a limit of 0 suffices.
  const std::vector<Case> cases = {
      {Names{"a"}, 100, {"a", "a/x"}},
      {Names{}, 100, {}},
      {Names{"missing"}, 100, {}},
      {Names{"build"}, 100, {}}, // ignored, also when named
      {std::nullopt, 7, {".", ".hidden", "a", "a/x", "b", "src", "src/deep"}},
      {std::nullopt, 6, {"none"}},
      {std::nullopt, 0, {"none"}},
      {Names{}, 0, {}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(relative(walk(wt, c.names, c.limit), wt), c.found) << c.limit;
}

TEST_F(Walks, TheRefsWalkListsEveryFolderWithItsLimit) {
  const fs::path refs = wt / ".git" / "refs";
  fs::create_directories(refs / "heads" / "feature");
  fs::create_directories(refs / "remotes" / ".hidden");
  fs::create_directory_symlink(refs / "heads", refs / "linked");
  fixture.write("r/.git/refs/heads/main", "0\n");
  struct Case {
    std::optional<Names> names;
    std::size_t limit;
    std::vector<std::string> found;
  };
  // "tags" comes from git init, not from the lines above. The link and the file "main" are not
  // listed, which leaves six folders, so 6 fits and 5 does not.
  const std::vector<Case> cases = {
      {std::nullopt, 100, {".", "heads", "heads/feature", "remotes", "remotes/.hidden", "tags"}},
      {std::nullopt, 6, {".", "heads", "heads/feature", "remotes", "remotes/.hidden", "tags"}},
      {std::nullopt, 5, {"none"}},
      {Names{"heads"}, 100, {"heads", "heads/feature"}},
      {Names{"nothing"}, 100, {}},
      {std::nullopt, 0, {"none"}},
  };
  for (const auto &c : cases)
    EXPECT_EQ(relative(walk_refs(refs, c.names, c.limit), refs), c.found) << c.limit;
}

TEST_F(Walks, TrackedFilesInSkippedFoldersAreWatchedToo) {
  fixture.write("r/build/keep.txt", "kept\n");
  fixture.write("r/top.txt", "top\n");
  fixture.write("r/src/deep/file.txt", "deep\n");
  fixture.write("r/gone/file.txt", "gone\n");
  // The -f is needed because .gitignore covers build/.
  fixture.git("add -f build/keep.txt top.txt src/deep/file.txt gone/file.txt", "r");
  // Removed only after the add, so the index still names a file whose folder no longer exists; the
  // tracked list must leave it out.
  fs::remove_all(wt / "gone");
  auto folders = live::folders_to_watch(wt);
  ASSERT_TRUE(folders);
  EXPECT_EQ(relative(folders->tracked, wt), std::vector<std::string>{"build"});
  EXPECT_EQ(relative(folders->walked, wt).size(), 7u);
  // The walked and tracked folders together bound the watch.
  EXPECT_FALSE(live::folders_to_watch(wt, 7));
  // Seven walked folders and one tracked make 8, so this is the smallest limit that fits.
  EXPECT_TRUE(live::folders_to_watch(wt, 8));
}

} // namespace
} // namespace terminal_host::repository::watch
