#pragma once
// The repository the worktree service's tests work on: "main" with one commit, a bare "origin"
// it pushed main and feature to, and a linked worktree "feature" two commits ahead of main with
// feature's upstream set.

#include "apps/server/tests/support/git_fixture.h"

namespace host_test {

inline void make_worktree_repository(GitFixture &git) {
  git.git("init -q -b main main");
  git.write("main/a.txt", "one\n");
  git.git("add a.txt", "main");
  git.git("commit -qm first", "main");
  git.git("init -q --bare origin.git");
  git.git("remote add origin " + (git.folder() / "origin.git").string(), "main");
  git.git("worktree add -q -b feature ../feature", "main");
  git.write("feature/b.txt", "two\n");
  git.git("add b.txt", "feature");
  git.git("commit -qm second", "feature");
  git.write("feature/c.txt", "three\n");
  git.git("add c.txt", "feature");
  git.git("commit -qm third", "feature");
  git.git("push -q origin main feature", "main");
  git.git("branch -q --set-upstream-to=origin/feature feature", "main");
}

} // namespace host_test
