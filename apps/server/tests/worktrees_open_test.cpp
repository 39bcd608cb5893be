// Opening a repository for reading: configured programs hidden from the handle only, and the
// texts a person reads when something fails.

#include "apps/server/terminal_host/worktrees/open.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "apps/server/tests/support/git_fixture.h"

namespace terminal_host::worktrees {
namespace {

std::string read_text(const std::filesystem::path &path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(OpenRepository, FilterAndDiffSettingsAreHiddenInTheHandleOnly) {
  host_test::GitFixture repo;
  repo.git("init -q r");
  repo.git("config filter.lfs.clean 'git-lfs clean -- %f'", "r");
  repo.git("config diff.lfs.textconv cat", "r");
  repo.git("config diff.noprefix true", "r");
  repo.git("config status.showUntrackedFiles normal", "r");
  const auto config_file = repo.folder() / "r/.git/config";
  // The copy is taken after the last `git config`, so a later difference can only come from
  // opening the repository or from the refused write.
  const std::string before = read_text(config_file);

  repo.write("r/src/a.txt", "a\n");
  auto opened = open(repo.folder() / "r/src"); // found upward, as git finds it
  ASSERT_TRUE(opened.ok()) << opened.error().report();
  git_config *raw = nullptr;
  // libgit2 hands out plain string pointers only from a snapshot; `git_config_get_string` on a
  // live configuration fails, which would break the lookups below.
  ASSERT_EQ(git_repository_config_snapshot(&raw, opened->get()), 0);
  git::Config config(raw);
  const char *value = nullptr;
  for (const char *hidden : {"filter.lfs.clean", "diff.lfs.textconv", "diff.noprefix"}) {
    EXPECT_EQ(git_config_get_string(&value, config.get(), hidden), GIT_ENOTFOUND) << hidden;
  }
  // Section and variable names ignore case in git, so the lower-case key finds
  // `status.showUntrackedFiles`. It shows that hiding is selective.
  ASSERT_EQ(git_config_get_string(&value, config.get(), "status.showuntrackedfiles"), 0);
  EXPECT_STREQ(value, "normal");
  // Writes are refused, and the file is as it was.
  EXPECT_LT(git_config_set_string(config.get(), "user.name", "x"), 0);
  EXPECT_EQ(read_text(config_file), before);
}

TEST(OpenRepository, ErrorsForAPerson) {
  host_test::GitFixture temp;
  const auto missing = open(temp.folder() / "nothing");
  ASSERT_FALSE(missing.ok());
  const std::string text = for_a_person(missing.error());
  // Only the start is compared, because the reason after the colon is not pinned here.
  EXPECT_TRUE(text.starts_with("open the repository at " + (temp.folder() / "nothing").string() + ": "))
      << text;
  core::Error long_error(std::string(2000, 'x') + "\n");
  // The 2000 letters plus the added context run past the limit, so the text is cut to exactly 1024
  // bytes.
  EXPECT_EQ(for_a_person(long_error.context("read")).size(), 1024u);
  // A path that does not exist comes back unchanged instead of raising an error.
  EXPECT_EQ(canonical("/no/such/path"), "/no/such/path");
}

} // namespace
} // namespace terminal_host::worktrees
