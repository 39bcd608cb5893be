// Reading a repository's refs for a history: labels and their order, walk starting points
// within a scope, and each worktree's HEAD.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/server/terminal_host/git/refs.h"
#include "apps/server/terminal_host/repository/open.h"
#include "apps/server/tests/support/git_fixture.h"

namespace terminal_host::git::refresh {
namespace {

namespace fs = std::filesystem;
using core::history::CommitRef;
using core::history::RefKind;

// Two commits, `one` and its child `two`, carry the branches, tags, remote refs and linked
// worktrees that the tests expect back from read_refs. The repository is built anew for each test,
// so a test may add refs or overwrite packed-refs without touching the others.
class HistoryRefs : public ::testing::Test {
protected:
  void SetUp() override {
    fixture.git("init -q repo");
    fixture.git("commit -q --allow-empty -m one", "repo");
    fixture.git("commit -q --allow-empty -m two", "repo");
    fixture.git("tag -a v1 -m v1", "repo");
    fixture.git("tag light HEAD~1", "repo");
    // A tag that leads to no commit must turn up neither among the labels nor among the refs and
    // tips.
    fixture.sh("cd repo && git tag blob $(echo x | git hash-object -w --stdin)");
    fixture.git("branch feature/deep HEAD~1", "repo");
    // A remote branch and its remote's symbolic HEAD.
    fixture.git("update-ref refs/remotes/origin/main HEAD~1", "repo");
    fixture.git("symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/main", "repo");
    fixture.git("update-ref refs/stash HEAD~1", "repo");
    fixture.git("worktree add -q --detach ../detached HEAD~1", "repo");
    // The order matters: the orphan checkout puts the worktree's HEAD on `empty`, a branch with no
    // commit yet, and only then will git delete `unborn`, which it refuses while a worktree has it
    // checked out.
    fixture.git("worktree add -q -b unborn ../unborn", "repo");
    fixture.git("checkout -q --orphan empty", "unborn");
    fixture.git("branch -q -D unborn", "repo");
    fixture.git("worktree add -q ../gone HEAD~1 --detach", "repo");
    // Removing the folder by hand, not through git, leaves the worktree's entry in the repository,
    // so the reading itself has to pass over it.
    fs::remove_all(fixture.folder() / "gone");
    two = id("HEAD");
    one = id("HEAD~1");
  }

  ObjectId id(const std::string& rev) {
    git_oid oid;
    EXPECT_EQ(git_oid_fromstr(&oid, fixture.git("rev-parse " + rev, "repo").substr(0, 40).c_str()), 0);
    return ObjectId::of(oid);
  }

  // An empty scope sets no limit, and `where` may also be a linked worktree or a bare clone. A
  // failed reading fails the test but still gives empty Refs, so the caller's comparisons can run.
  Refs read(std::vector<std::string> scope, const char* where = "repo") {
    auto repo = repository::open(fixture.folder() / where);
    EXPECT_TRUE(repo.ok());
    auto refs = read_refs(repo->get(), scope);
    EXPECT_TRUE(refs.ok()) << (refs.ok() ? "" : refs.error().message());
    return refs.ok() ? *refs : Refs{};
  }

  std::string folder(const char* name) {
    return repository::canonical(fixture.folder() / name).string();
  }

  host_test::GitFixture fixture;
  ObjectId one, two;
};

TEST_F(HistoryRefs, LabelsTipsAndHeadsOfTheWholeRepository) {
  // Read through a linked worktree: the main checkout still comes first.
  const Refs refs = read({}, "detached");
  // Labels are ordered by kind before name: HEAD, branches, remote branches, tags. So on `one`
  // "origin/main" comes before "light". The annotated v1 is followed through its tag object to the
  // commit.
  const std::vector<CommitRef> on_two = {{"main", RefKind::Head, folder("repo")},
                                         {"main", RefKind::Branch, std::nullopt},
                                         {"v1", RefKind::Tag, std::nullopt}};
  EXPECT_EQ(refs.by_commit.at(two), on_two);
  const std::vector<CommitRef> on_one = {{"", RefKind::Head, folder("detached")},
                                         {"feature/deep", RefKind::Branch, std::nullopt},
                                         {"origin/main", RefKind::Remote, std::nullopt},
                                         {"light", RefKind::Tag, std::nullopt}};
  EXPECT_EQ(refs.by_commit.at(one), on_one);
  EXPECT_EQ(refs.by_commit.size(), 2u) << "the tag on a blob labels nothing";

  const std::map<std::string, ObjectId> all = {{"refs/heads/feature/deep", one},
                                               {"refs/heads/main", two},
                                               {"refs/remotes/origin/main", one},
                                               {"refs/tags/light", one},
                                               {"refs/tags/v1", two}};
  EXPECT_EQ(refs.all, all) << "no symbolic HEAD, no stash, no blob";
  std::map<std::string, ObjectId> tips = all;
  tips["HEAD " + folder("repo")] = two;
  tips["HEAD " + folder("detached")] = one;
  EXPECT_EQ(refs.tips, tips);
  // The seven tips lead to two commits, so each id comes once, in ascending order. Which id is the
  // smaller depends on the hashes, hence min and max.
  EXPECT_EQ(refs.tip_ids(), (std::vector<ObjectId>{std::min(one, two), std::max(one, two)}));

  // The three states of a HEAD: on a branch with a commit, detached with no branch name, and on an
  // unborn branch that has a name but no commit. The unborn one gives no label and no tip.
  const std::map<fs::path, Head> heads = {{folder("repo"), {"main", two}},
                                          {folder("detached"), {std::nullopt, one}},
                                          {folder("unborn"), {"empty", std::nullopt}}};
  EXPECT_EQ(refs.heads, heads) << "the deleted worktree is left out";
}

TEST_F(HistoryRefs, AScopeLimitsOnlyTheStartingPoints) {
  const Refs whole = read({});
  const Refs scoped = read({"refs/heads/feature/deep", "refs/tags/missing", "refs/tags/v1"});
  // The missing tag is passed over without an error, and the worktrees' HEADs add no tips once a
  // scope is given.
  EXPECT_EQ(scoped.tips, (std::map<std::string, ObjectId>{{"refs/heads/feature/deep", one},
                                                          {"refs/tags/v1", two}}));
  EXPECT_EQ(scoped.all, whole.all);
  EXPECT_EQ(scoped.by_commit, whole.by_commit);
  EXPECT_EQ(scoped.heads, whole.heads);
}

TEST_F(HistoryRefs, ABareRepositoryHasNoHeadOfItsOwn) {
  fixture.git("clone -q --bare repo bare.git");
  const Refs refs = read({}, "bare.git");
  EXPECT_TRUE(refs.heads.empty());
  EXPECT_EQ(refs.by_commit.at(two), (std::vector<CommitRef>{{"main", RefKind::Branch, std::nullopt},
                                                            {"v1", RefKind::Tag, std::nullopt}}));
}

// A repository with more refs than a reading names: the first kMaxRefs are named, the rest are
// only counted, yet every one is read for the walk, a scope's own ref past the bound is named and
// walked from, a find reads the names of them all, and the worktrees' HEADs are read all the same.
TEST_F(HistoryRefs, RefsPastTheBoundAreWalkedNotNamed) {
  const Refs before = read({});
  const std::string head = fixture.git("rev-parse HEAD", "repo").substr(0, 40);
  // A commit without parents that no other ref leads to. Finding it among the tips therefore
  // proves that the refs past the bound were read.
  const std::string lone =
      fixture.sh("cd repo && echo lone | git commit-tree HEAD^{tree}").substr(0, 40);
  const std::size_t more = 7;
  {
    std::string packed = "# pack-refs with: peeled fully-peeled sorted \n";
    char line[96];
    for (std::size_t i = 0; i < kMaxRefs + more; ++i) {
      // The header declares the file sorted, so the numbers are padded with zeros to make name
      // order follow number order, and the tag line comes after the branches. A line takes 61
      // characters and the terminating null, within the 96 of the buffer.
      std::snprintf(line, sizeof line, "%s refs/heads/b%07zu\n", head.c_str(), i);
      packed += line;
    }
    packed += lone + " refs/tags/zz-last\n";
    fixture.write("repo/.git/packed-refs", packed);
  }
  const Refs refs = read({});
  EXPECT_EQ(refs.all.size(), kMaxRefs);
  // Past the bound: the packed branches not reached, the tag, and every ref of the fixture that
  // leads to a commit (two branches, one remote branch, two tags).
  EXPECT_EQ(refs.unnamed, more + 1 + 5);
  // Unnamed refs lead to `one` and `two` as well, but those are already tips through the
  // worktrees' HEADs, so only the lone commit is listed here.
  EXPECT_EQ(refs.unnamed_tips, std::vector<ObjectId>{id(lone)});
  const std::vector<ObjectId> tips = refs.tip_ids();
  EXPECT_TRUE(std::binary_search(tips.begin(), tips.end(), id(lone)));
  EXPECT_TRUE(std::binary_search(tips.begin(), tips.end(), one)) << "refs past it walk too";
  EXPECT_EQ(refs.heads, before.heads);

  const Refs scoped = read({"refs/heads/main", "refs/tags/zz-last"});
  EXPECT_EQ(scoped.tips, (std::map<std::string, ObjectId>{{"refs/heads/main", two},
                                                          {"refs/tags/zz-last", id(lone)}}));
  EXPECT_TRUE(scoped.unnamed_tips.empty());
  EXPECT_EQ(scoped.all.at("refs/tags/zz-last"), id(lone));
  EXPECT_EQ(scoped.by_commit.at(id(lone)),
            (std::vector<CommitRef>{{"zz-last", RefKind::Tag, std::nullopt}}));

  auto repo = repository::open(fixture.folder() / "repo");
  ASSERT_TRUE(repo.ok());
  // The branches end at number kMaxRefs + 6, so b0010006 exists only while kMaxRefs is at least
  // 10000; a smaller bound needs another name here. A text that matches no ref gives an empty
  // list, not an error.
  for (const auto& [text, named] :
       std::vector<std::pair<std::string, std::vector<ObjectId>>>{
           {"zz-last", {id(lone)}}, {"light", {one}}, {"b0010006", {two}}, {"nothing", {}}}) {
    auto found = commits_named(repo->get(), text);
    ASSERT_TRUE(found.ok()) << text;
    EXPECT_EQ(*found, named) << text;
  }
}

} // namespace
} // namespace terminal_host::git::refresh
