// Running git for a change: what a failed run says, time limits, a missing git, the environment
// git gets, and the check that a named commit is there.

#include "apps/server/terminal_host/repository/change.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "apps/server/terminal_host/repository/open.h"
#include "apps/server/tests/support/fake_tools.h"
#include "apps/server/tests/support/git_fixture.h"

namespace terminal_host::repository::change {
namespace {

using namespace std::chrono_literals;
using host_test::FakeTools;
using host_test::run_on_loop;

// Puts a folder of fake programs first on PATH for one test, or alone on it.
class OnPath {
public:
  // The old PATH is copied before setenv, since the pointer from getenv may not outlive the
  // change. PATH belongs to the whole process, so two of these must end in the reverse order of
  // their making.
  explicit OnPath(const std::string &folder, bool alone = false)
      : saved_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    const std::string path = alone ? folder : folder + ":" + saved_;
    ::setenv("PATH", path.c_str(), 1);
  }
  ~OnPath() { ::setenv("PATH", saved_.c_str(), 1); }

private:
  std::string saved_;
};

// Folds both outcomes into one string, so a table can expect either. The "ok: " prefix keeps a
// successful run's output from passing for an error text.
std::string failure(core::Result<std::string> ran) {
  return ran.ok() ? "ok: " + *ran : repository::for_a_person(ran.error());
}

// The table pins how stderr becomes a message: colour codes and a "fatal: " or "error: " prefix
// go, an error line drops the progress line before it, and lines without such a prefix are joined
// by a space. Blank output or a death by signal gives the fixed sentence. On success only stdout
// counts, and "a b" arrives as one argument after -C and the folder.
TEST(GitRunner, FailuresAsAPersonReadsThem) {
  FakeTools tools;
  OnPath path(tools.folder().string());
  struct Case {
    std::string body;
    std::string result;
  } cases[] = {
      {"printf '\\033[31mfatal: boom\\033[0m\\n' >&2; exit 128", "boom"},
      {"printf 'Preparing worktree (new branch)\\nerror: no way\\n' >&2; exit 1", "no way"},
      {"printf 'hint: one\\r\\nwarning: two\\n' >&2; exit 1", "hint: one warning: two"},
      {"printf '\\n  \\n' >&2; exit 1", "git failed without saying why."},
      {"kill -9 $$", "git failed without saying why."},
      {"echo done >&2; printf '%s|' \"$@\"", "ok: -C|/w|a b|"},
      {"sleep 30", "git did not finish within 1 seconds."},
      // Asked to end and not ending: killed once the grace has passed.
      {"trap '' TERM; sleep 30", "git did not finish within 1 seconds."},
  };
  for (const auto &c : cases) {
    // Each round puts its own script under the same name, git, so the run after it must find the
    // new body.
    tools.add("git", c.body);
    EXPECT_EQ(failure(run_on_loop(git_with("/w", {"a b"}, std::nullopt, 1s))), c.result) << c.body;
  }
}

TEST(GitRunner, InputEnvironmentAndAMissingGit) {
  FakeTools tools;
  {
    OnPath path(tools.folder().string());
    tools.add("git", "cat; env");
    ::setenv("GIT_DIR", "/elsewhere", 1);
    ::setenv("NOTIFY_SOCKET", "/run/notify", 1);
    const auto ran = run_on_loop(git_with("/w", {}, std::string("given\n"), 60s));
    ::unsetenv("GIT_DIR");
    ::unsetenv("NOTIFY_SOCKET");
    ASSERT_TRUE(ran.ok()) << ran.error().report();
    EXPECT_TRUE(ran->starts_with("given\n"));
    // The newlines around each name pin a whole line, so a longer name or value cannot match. The
    // input ends in a newline too, so even the first variable has one before it.
    for (const char *variable : {"\nGIT_TERMINAL_PROMPT=0\n", "\nGIT_LITERAL_PATHSPECS=1\n"}) {
      EXPECT_NE(ran->find(variable), std::string::npos) << variable;
    }
    // An inherited GIT_DIR would point git at another repository than the folder it was given.
    EXPECT_EQ(ran->find("GIT_DIR="), std::string::npos);
    EXPECT_EQ(ran->find("NOTIFY_SOCKET="), std::string::npos);
  }
  FakeTools empty;
  // The first OnPath has already ended, so this one saves the real PATH and restores it. Alone on
  // PATH, an empty folder leaves no git to be found.
  OnPath path(empty.folder().string(), true);
  const auto missing = run_on_loop(git("/w", {"status"}, 60s));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().joined(), kNotInstalled);
}

TEST(GitRunner, GitStoppedAtItsLimitLeavesNoLockToRefuseTheNextRun) {
  // git waits for ever to read a FIFO named as the attributes file, holding the index's lock.
  host_test::GitFixture repo;
  repo.git("init -q r");
  repo.write("r/a", "a\n");
  repo.git("add a && git commit -qm one", "r");
  // The file must differ from the index, or add would have no content to take in.
  repo.write("r/a", "a\nb\n");
  const std::filesystem::path r = repo.folder() / "r";
  ASSERT_EQ(::mkfifo((r / ".gitattributes").c_str(), 0600), 0);
  const std::vector<std::string> add{"add", "--all", "--", "a"};
  EXPECT_EQ(failure(run_on_loop(git_with(r, add, std::nullopt, 1s))),
            "git did not finish within 1 seconds.");
  // git removes its lock file when it is asked to end, but cannot when it is killed outright. The
  // lock is gone only because the runner asks first and gives git time to act on it.
  EXPECT_FALSE(std::filesystem::exists(r / ".git/index.lock"));
  // With the FIFO still there the second run would block just like the first.
  std::filesystem::remove(r / ".gitattributes");
  EXPECT_EQ(failure(run_on_loop(git_with(r, add, std::nullopt, 60s))), "ok: ");
  EXPECT_EQ(repo.git("diff --cached --name-only", "r"), "a\n");
}

TEST(GitRunner, WhatGitSaid) {
  // Every line loses its own prefix before the lines are joined.
  EXPECT_EQ(what_git_said("fatal: a\nerror: b\n"), "a b");
  EXPECT_EQ(what_git_said("error:fatal: c"), "fatal: c"); // one prefix only
  EXPECT_EQ(what_git_said("Fatal: d"), "Fatal: d");
  // A byte that is not valid UTF-8 becomes U+FFFD, three bytes long, so the message can be passed
  // on as text.
  EXPECT_EQ(what_git_said("bad \xff byte"), "bad \xef\xbf\xbd byte");
}

TEST(HasCommit, NamesWhatIsMissingOrNotACommit) {
  host_test::GitFixture repo;
  repo.git("init -q r");
  repo.write("r/a", "a\n");
  repo.git("add a && git commit -qm one", "r");
  // Cuts off the newline git prints after the 40 hex digits.
  const std::string head = repo.git("rev-parse HEAD", "r").substr(0, 40);
  const std::string tree = repo.git("rev-parse HEAD^{tree}", "r").substr(0, 40);
  auto opened = repository::open(repo.folder() / "r");
  ASSERT_TRUE(opened.ok()) << opened.error().report();
  EXPECT_TRUE(has_commit(opened->get(), head).ok());

  // Well formed but absent, so the lookup itself has to fail, not the parsing of the id.
  const std::string unknown = "0123456789012345678901234567890123456789";
  const auto missing = has_commit(opened->get(), unknown);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "This repository does not have commit 0123456 yet. Fetch it first.");
  ASSERT_NE(missing.error().find<MissingStart>(), nullptr);
  // The message shortens the id to seven characters, while the attached MissingStart keeps all of
  // it for code that needs the commit.
  EXPECT_EQ(missing.error().find<MissingStart>()->commit, unknown);
  // An abbreviated id is refused even though it would name an existing commit: callers must pass
  // the full 40 digits.
  EXPECT_EQ(has_commit(opened->get(), head.substr(0, 7)).error().message(), "read the commit's id");
  // The tree does exist, so this is reported as the wrong kind of object and not as something to
  // fetch.
  EXPECT_EQ(has_commit(opened->get(), tree).error().message(), tree + " is not a commit.");
  // A linked worktree whose checkout folder is gone opens through its private git folder.
  repo.git("worktree add -q ../wt", "r");
  std::filesystem::remove_all(repo.folder() / "wt");
  auto orphan = repository::open(repo.folder() / "r/.git/worktrees/wt");
  ASSERT_TRUE(orphan.ok()) << orphan.error().report();
  EXPECT_TRUE(has_commit(orphan->get(), head).ok());

  // Seven bytes would end in the middle of the two-byte é, so the cut falls back to the six whole
  // characters before it.
  EXPECT_EQ((MissingStart{"abcdef\xc3\xa9z"}.message()),
            "This repository does not have commit abcdef yet. Fetch it first.");
}

} // namespace
} // namespace terminal_host::repository::change
