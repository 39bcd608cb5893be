// Opening a repository for reading: configured programs hidden from the handle only, the texts a
// person reads when something fails, and a repository whose own files (HEAD, configuration,
// references, index) are FIFOs or other special files answered with a clear error at once, where
// the git library would wait on the FIFO for ever. Those opens run on a thread of their own, so a
// fault shows as a failure: on a hang the FIFO is opened for writing, which lets the open go.

#include "apps/server/terminal_host/repository/open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "apps/server/terminal_host/repository/worktree_record.h"
#include "apps/server/tests/support/git_fixture.h"

namespace terminal_host::repository {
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
  const std::string before = read_text(config_file);

  repo.write("r/src/a.txt", "a\n");
  auto opened = open(repo.folder() / "r/src"); // found upward, as git finds it
  ASSERT_TRUE(opened.ok()) << opened.error().report();
  git_config *raw = nullptr;
  ASSERT_EQ(git_repository_config_snapshot(&raw, opened->get()), 0);
  repository::Config config(raw);
  const char *value = nullptr;
  for (const char *hidden : {"filter.lfs.clean", "diff.lfs.textconv", "diff.noprefix"}) {
    EXPECT_EQ(git_config_get_string(&value, config.get(), hidden), GIT_ENOTFOUND) << hidden;
  }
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
  EXPECT_TRUE(text.starts_with("open the repository at " + (temp.folder() / "nothing").string() + ": "))
      << text;
  core::Error long_error(std::string(2000, 'x') + "\n");
  EXPECT_EQ(for_a_person(long_error.context("read")).size(), 1024u);
  EXPECT_EQ(canonical("/no/such/path"), "/no/such/path");
}

} // namespace
} // namespace terminal_host::repository

namespace terminal_host::test {
namespace repository_open_test {

namespace fs = std::filesystem;

constexpr auto kHang = std::chrono::seconds(60);

// Opens the repository from `start` on a thread of its own: its error, "" when it opened, or
// "hung" when it waited on `fifo` (which is then opened for writing, so the open ends).
std::string open_error(const fs::path &start, const fs::path &fifo) {
  auto opening = std::async(std::launch::async, [start] {
    auto repo = repository::open(start);
    return repo.ok() ? std::string() : repo.error().joined(": ");
  });
  if (opening.wait_for(kHang) == std::future_status::ready) return opening.get();
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  opening.wait();
  if (writer >= 0) ::close(writer);
  return "hung";
}

class RepositoryFiles : public ::testing::Test {
protected:
  RepositoryFiles() {
    fixture_.git("init -q -b main repo");
    fixture_.write("repo/sub/file.txt", "text\n");
    fixture_.git("add -A", "repo");
    fixture_.git("commit -q -m first", "repo");
    fixture_.git("tag v1", "repo");
    repo_ = fs::canonical(fixture_.folder() / "repo");
  }

  // Replaces the file `name` of the repository's folder by a FIFO.
  fs::path fifo_for(const fs::path &git_folder, const std::string &name) {
    const fs::path path = git_folder / name;
    fs::remove(path);
    fs::create_directories(path.parent_path());
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    return path;
  }

  host_test::GitFixture fixture_;
  fs::path repo_;
};

TEST_F(RepositoryFiles, AFifoAmongTheRepositorysOwnFilesIsRefusedNotWaitedOn) {
  for (const std::string name :
       {"HEAD", "config", "refs/heads/main", "refs/tags/v1", "refs/heads/topic", "packed-refs",
        "index", "commondir", "logs/HEAD"}) {
    SCOPED_TRACE(name);
    const fs::path saved = repo_ / "saved";
    fs::remove_all(saved);
    fs::copy(repo_ / ".git", saved, fs::copy_options::recursive);
    const fs::path fifo = fifo_for(repo_ / ".git", name);
    for (const fs::path &start : {repo_, repo_ / "sub", repo_ / ".git"}) {
      SCOPED_TRACE(start.string());
      const std::string error = open_error(start, fifo);
      EXPECT_NE(error.find("The repository's file " + fifo.string() +
                           " is not a regular file, so this host does not read it."),
                std::string::npos)
          << error;
    }
    fs::remove_all(repo_ / ".git");
    fs::rename(saved, repo_ / ".git");
    EXPECT_EQ(open_error(repo_, fifo), "");
  }
}

// A checkout whose ".git" is a file naming the repository's folder elsewhere, and a ".git" that is
// itself a FIFO.
TEST_F(RepositoryFiles, TheFolderAGitFileNamesIsCheckedAndAFifoAsGitIsRefused) {
  const fs::path elsewhere = fixture_.folder() / "elsewhere.git";
  fs::rename(repo_ / ".git", elsewhere);
  std::ofstream(repo_ / ".git") << "gitdir: " << elsewhere.string() << "\n";
  EXPECT_EQ(open_error(repo_, repo_ / ".git"), ""); // opens as it is
  const fs::path fifo = fifo_for(elsewhere, "config");
  EXPECT_NE(open_error(repo_ / "sub", fifo).find("is not a regular file"), std::string::npos);

  fs::remove(repo_ / ".git");
  ASSERT_EQ(::mkfifo((repo_ / ".git").c_str(), 0600), 0);
  const std::string error = open_error(repo_, repo_ / ".git");
  EXPECT_NE(error.find("The repository's file " + (repo_ / ".git").string() + " is not"),
            std::string::npos)
      << error;
}

// Regular files and folders everywhere: nothing is refused, and a folder in no repository is
// left to the library to say so.
TEST_F(RepositoryFiles, AnOrdinaryRepositoryAndNoRepositoryPassTheCheck) {
  EXPECT_TRUE(repository::check_repository_files(repo_ / "sub").ok());
  EXPECT_TRUE(repository::check_repository_files(repo_ / ".git" / "refs").ok());
  EXPECT_TRUE(repository::check_repository_files("/").ok());
  EXPECT_TRUE(repository::check_repository_files(repo_ / "no" / "such" / "folder").ok());
}

// The check looks where the library finds the repository: in the first folder upwards with a
// ".git" of any kind, a link to a folder followed and any other link refused, and a ".git" folder
// without HEAD (which a folder's git place passes over) taken as the repository all the same.
TEST_F(RepositoryFiles, TheCheckLooksWhereTheLibraryFindsTheRepository) {
  const fs::path root = fixture_.folder();
  fixture_.git("init -q -b main linked");
  fs::create_directories(root / "linked/sub");
  fs::rename(root / "linked/.git", root / "linked.git");
  fs::create_directory_symlink(root / "linked.git", root / "linked/.git");
  fifo_for(root / "linked.git", "config");
  fs::create_directories(root / "to-file/sub");
  std::ofstream(root / "to-file.txt") << "gitdir: " << (repo_ / ".git").string() << "\n";
  fs::create_symlink(root / "to-file.txt", root / "to-file/.git");
  fs::create_directories(repo_ / "nested/deep");
  fs::create_directories(repo_ / "nested/.git");
  fifo_for(repo_ / "nested/.git", "config");

  struct Case {
    const char *name;
    fs::path start;
    fs::path refused;
  } cases[] = {
      {"a .git linked to a folder is followed", root / "linked/sub", root / "linked/.git/config"},
      {"a .git linked to a file is refused", root / "to-file/sub", root / "to-file/.git"},
      {"a .git folder without HEAD is the repository", repo_ / "nested/deep",
       repo_ / "nested/.git/config"},
  };
  for (const auto &c : cases) {
    const core::Status checked = repository::check_repository_files(c.start);
    ASSERT_FALSE(checked.ok()) << c.name;
    EXPECT_EQ(checked.error().joined(), "The repository's file " + c.refused.string() +
                                            " is not a regular file, so this host does not read it.")
        << c.name;
  }
}

} // namespace repository_open_test
} // namespace terminal_host::test
