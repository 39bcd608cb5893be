// Where a folder stands in git, read from the repository's own small files: branches, detached
// commits, linked worktrees, submodules, and files that are not what they should be.

#include "apps/server/terminal_host/repository/place.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "apps/server/tests/support/git_fixture.h"

namespace terminal_host::repository {
namespace {

namespace fs = std::filesystem;
using core::shared::GitPlace;
using host_test::GitFixture;

// Takes the head first, although GitPlace holds the worktree first, so at("main") reads as a plain
// checkout with no worktree name.
GitPlace at(std::string head, std::optional<std::string> worktree = std::nullopt) {
  return GitPlace{std::move(worktree), std::move(head)};
}

TEST(GitPlace, BranchesAndLinkedWorktreesOfARealRepository) {
  GitFixture repo;
  repo.git("init -q main");
  repo.write("main/src/a.txt", "a\n");
  repo.git("add . && git commit -qm one && git switch -qc feature/x", "main");
  EXPECT_EQ(place(repo.folder() / "main" / "src"), at("feature/x"));

  // The folder and the branch get different names, so an answer that mixed up the two fields would
  // fail. The src folder asked about below exists here because the commit above holds src/a.txt.
  repo.git("worktree add -q ../fix-login -b feature/y", "main");
  EXPECT_EQ(place(repo.folder() / "fix-login" / "src"), at("feature/y", "fix-login"));
  EXPECT_EQ(fs::canonical(git_dir(repo.folder() / "fix-login")->folder),
            fs::canonical(repo.folder() / "main/.git/worktrees/fix-login"));
  // Only the expected side is made canonical here, so head_folder itself must return the resolved
  // path.
  EXPECT_EQ(head_folder(repo.folder() / "main" / "src"), fs::canonical(repo.folder() / "main/.git"));

  // Detached, HEAD holds the commit's id instead of a ref, and the place shows its first seven
  // digits.
  repo.git("switch -q --detach", "main");
  const std::string commit = repo.git("rev-parse HEAD", "main");
  EXPECT_EQ(place(repo.folder() / "main"), at(commit.substr(0, 7)));
  // The search goes upward only, so repositories below the folder do not count. This needs the
  // fixture's folder to lie outside any repository.
  EXPECT_FALSE(place(repo.folder()));
}

// An id must have exactly 40 or 64 hex digits, so 39 and 41 are refused; it is shown as seven
// digits in lower case. Only the prefix refs/heads/ is taken off, so a remote's ref keeps its full
// name.
TEST(GitPlace, HeadLines) {
  GitFixture temp;
  const std::string upper(40, 'A');
  struct Case {
    std::string head;
    std::optional<GitPlace> place;
  } cases[] = {
      {"ref: refs/heads/main\n", at("main")},
      {"ref:refs/heads/main\r\n", at("main")},
      {"ref: refs/remotes/origin/main", at("refs/remotes/origin/main")},
      {upper + "\n", at("aaaaaaa")},
      {std::string(64, '0'), at("0000000")},
      {std::string(39, 'a'), std::nullopt},
      {std::string(41, 'a'), std::nullopt},
      {"ref: refs/heads/", std::nullopt},
      {"ref: refs/heads/" + std::string(257, 'b'), std::nullopt},
      {"ref: refs/heads/a\tb", std::nullopt},
      {"\n", std::nullopt},
  };
  for (const auto &c : cases) {
    // Each case rewrites the same HEAD, so place must read it afresh on each call. HEAD is the
    // only file in this .git, which shows that no other is needed.
    temp.write("r/.git/HEAD", c.head);
    EXPECT_EQ(place(temp.folder() / "r"), c.place) << c.head;
  }
}

TEST(GitPlace, LinkFilesAndWhatIsNotARepository) {
  GitFixture temp;
  const fs::path root = temp.folder();
  // Most folders below lie inside this repository, so a lookup that wrongly walked past a bad link
  // file would answer "outer" instead of nothing.
  temp.write("outer/.git/HEAD", "ref: refs/heads/outer\n");

  // A submodule's relative link, without "commondir": no worktree name.
  temp.write("outer/.git/modules/lib/HEAD", "ref: refs/heads/sub\n");
  temp.write("outer/lib/.git", "gitdir: ../.git/modules/lib\n");
  // Paths compare as spelled: the relative target is joined to the link file's folder and its ".."
  // stays.
  EXPECT_EQ(git_dir(root / "outer/lib")->folder, root / "outer/lib/../.git/modules/lib");
  EXPECT_EQ(place(root / "outer/lib"), at("sub"));

  // A link file that says something else decides: the walk stops there.
  temp.write("outer/bad/.git", "nonsense\n");
  EXPECT_FALSE(place(root / "outer/bad"));
  // A linked worktree whose link file is long: only its first 4096 bytes count.
  temp.write("outer/.git/worktrees/wt2/HEAD", "ref: refs/heads/w\n");
  temp.write("outer/.git/worktrees/wt2/commondir", "../..\n");
  // The newline ends the target's path, so the cut at 4096 bytes falls among the x's and leaves
  // the path whole.
  temp.write("wt/.git", "gitdir: " + (root / "outer/.git/worktrees/wt2").string() + "\n" +
                            std::string(5000, 'x'));
  // The name is that of the checkout's folder, "wt", not of its git folder, "wt2".
  EXPECT_EQ(place(root / "wt"), at("w", "wt"));

  // A ".git" that is a link, or a folder without HEAD, is passed over for the parent's.
  fs::create_directories(root / "outer/linked");
  fs::create_directory_symlink(root / "outer/.git", root / "outer/linked/.git");
  // The link leads to outer's own .git, so the place alone would be "outer" whether the link was
  // followed or passed over; this check tells the two apart.
  EXPECT_FALSE(holds_repository(root / "outer/linked"));
  EXPECT_EQ(place(root / "outer/linked"), at("outer"));
  fs::create_directories(root / "outer/empty/.git");
  EXPECT_EQ(place(root / "outer/empty"), at("outer"));

  // Special files never hang a reader: a FIFO for HEAD is no place, for "commondir" no worktree.
  temp.write("fifo/.git", "gitdir: " + (root / "fifo-git").string() + "\n");
  fs::create_directories(root / "fifo-git");
  // Nobody writes to this FIFO, so a plain blocking open for reading would never return.
  ASSERT_EQ(::mkfifo((root / "fifo-git/HEAD").c_str(), 0600), 0);
  EXPECT_FALSE(place(root / "fifo"));
  EXPECT_FALSE(read_small(root / "fifo-git/HEAD"));
  temp.write("outer/.git/worktrees/wt3/HEAD", "ref: refs/heads/f\n");
  ASSERT_EQ(::mkfifo((root / "outer/.git/worktrees/wt3/commondir").c_str(), 0600), 0);
  temp.write("wt3/.git", "gitdir: " + (root / "outer/.git/worktrees/wt3").string());
  // HEAD is still readable, so the branch is found and only the worktree's name is lost.
  EXPECT_EQ(place(root / "wt3"), at("f"));
}

TEST(GitPlace, TheRepositoryAboveAFolder) {
  GitFixture temp;
  const fs::path root = temp.folder();
  temp.write("outer/.git/HEAD", "ref: refs/heads/outer\n");
  // The folder named here is never made: a .git file marks its holder without its target having to
  // exist.
  temp.write("outer/inner/.git", "gitdir: ../.git/modules/inner\n");
  fs::create_directories(root / "outer/src/deep");
  fs::create_directories(root / "outer/inner/lib");
  fs::create_directories(root / "outer/no-head/.git");
  fs::create_directories(root / "outer/linked");
  fs::create_directory_symlink(root / "outer/.git", root / "outer/linked/.git");
  fs::create_directories(root / "plain/deep");
  temp.write("home/.git/HEAD", "ref: refs/heads/dotfiles\n");
  temp.write("home/work/project/.git/HEAD", "ref: refs/heads/main\n");
  fs::create_directories(root / "home/work/project/src");
  fs::create_directories(root / "home/work/notes");
  const fs::path home = root / "home";
  // The limit itself is excluded: home is a repository, yet neither it nor work/notes below it
  // finds a holder under this reach.
  const Reach short_of_home{.short_of = home};

  struct Case {
    const char *name;
    fs::path from;
    std::optional<fs::path> holder;
    Reach reach = {};
  } cases[] = {
      {"the folder itself", root / "outer", root / "outer"},
      {"a folder deep inside", root / "outer/src/deep", root / "outer"},
      {"a .git file, nested in another repository", root / "outer/inner/lib", root / "outer/inner"},
      {"a .git folder without HEAD is passed over", root / "outer/no-head", root / "outer"},
      {"a .git that is a link is passed over", root / "outer/linked", root / "outer"},
      {"a trailing separator names the folder before it", root / "outer/src/", root / "outer"},
      {"the holder named with its trailing separator", root / "outer/", root / "outer/"},
      {"no repository up to the root", root / "plain/deep", std::nullopt},
      {"the root", "/", std::nullopt},
      {"an empty path", "", std::nullopt},
      {"short of home", home / "work/notes", std::nullopt, short_of_home},
      {"home itself", home, std::nullopt, short_of_home},
      {"a repository below home", home / "work/project/src", home / "work/project", short_of_home},
      {"short of a folder off the way", home / "work/notes", home, {.short_of = root / "plain"}},
  };
  for (const auto &c : cases) {
    // Path equality is by spelling, so "outer/" and "outer" differ, and the case with the trailing
    // separator expects it back.
    EXPECT_EQ(holding_folder(c.from, c.reach), c.holder) << c.name;
  }
}

TEST(GitPlace, SmallFilesAndNames) {
  GitFixture temp;
  temp.write("long", std::string(5000, 'a'));
  // 4095 bytes and a two-byte character make 4097, so the limit of 4096 splits the character, and
  // the broken UTF-8 is refused rather than trimmed.
  temp.write("cut", std::string(4095, 'a') + "\xc3\xa9");
  EXPECT_EQ(read_small(temp.folder() / "long")->size(), kSmallFileLimit);
  EXPECT_FALSE(read_small(temp.folder() / "cut"));
  EXPECT_FALSE(read_small(temp.folder()));
  EXPECT_EQ(first_line("  a b \r\nc"), "a b");
  // A blank first line gives nothing; the search does not go on to the "c" below it.
  EXPECT_FALSE(first_line(" \t\nc"));
  EXPECT_EQ(name("a b/c"), "a b/c");
  // These two bytes are the control character U+0085, which a check for ASCII controls alone would
  // let through.
  EXPECT_FALSE(name("a\xc2\x85"));
  EXPECT_FALSE(name(""));
}

} // namespace
} // namespace terminal_host::repository
