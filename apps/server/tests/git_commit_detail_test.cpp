// Reading one commit in full for a window: its parents (64 at most), both signatures with their
// offsets, the whole message fitted, and a clear text for what is not a commit of the repository.

#include "apps/server/terminal_host/git/commit_detail.h"

#include <gtest/gtest.h>

#include "apps/server/terminal_host/repository/open.h"
#include "apps/server/tests/support/await.h"
#include "apps/server/tests/support/git_fixture.h"
#include "core/history/fit_line.h"
#include "core/text/fit_text.h"

namespace terminal_host::git {
namespace {

namespace fs = std::filesystem;

struct CommitDetailRead : ::testing::Test {
  host_test::GitFixture fixture;
  fs::path repo;

  void SetUp() override {
    fixture.git("init -q r");
    repo = fixture.folder() / "r";
    fixture.write("r/a", "a\n");
    fixture.git("add a && git commit -q -m first", "r");
  }
  std::string rev(const std::string& name) {
    const std::string out = fixture.git("rev-parse " + name, "r");
    return out.substr(0, out.find('\n'));
  }
  // Writes a commit object as given, unchecked.
  std::string literal(const std::string& text) {
    fixture.write("object", text);
    const std::string out = fixture.sh("cd r && git hash-object -t commit --literally -w ../object");
    return out.substr(0, out.find('\n'));
  }
  std::string error_of(const std::string& commit, const fs::path& folder = {}) {
    auto read = test::await(read_commit(folder.empty() ? repo : folder, commit, {}));
    EXPECT_FALSE(read.ok()) << commit;
    return read.ok() ? "" : repository::for_a_person(read.error());
  }
};

TEST_F(CommitDetailRead, GivesParentsSignaturesAndMessage) {
  const std::string tree = rev("HEAD^{tree}");
  std::string parents;
  for (int k = 0; k < 70; ++k) parents += "parent " + std::string(38, '1') + fmt::format("{:02}", k) + "\n";
  const std::string merge = literal("tree " + tree + "\n" + parents +
                                    "author Ann <ann@example.com> 1700000000 +0130\n"
                                    "committer Bob \xFF <bob@example.com> 1700000100 -0800\n\n"
                                    "Subject \xFE\n\nBody\r\n");
  auto read = test::await(read_commit(repo / "", merge, {}));
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->id, merge);
  ASSERT_EQ(read->parents.size(), kDetailParents);
  EXPECT_EQ(read->parents[63], std::string(38, '1') + "63");
  EXPECT_EQ(read->author, (core::history::Signature{"Ann", "ann@example.com", 1'700'000'000, 5400}));
  EXPECT_EQ(read->committer,
            (core::history::Signature{"Bob \uFFFD", "bob@example.com", 1'700'000'100, -28800}));
  EXPECT_EQ(read->message, "Subject \uFFFD\n\nBody");

  auto root = test::await(read_commit(repo, rev("HEAD"), {}));
  ASSERT_TRUE(root.ok());
  EXPECT_TRUE(root->parents.empty());
  EXPECT_EQ(root->message, "first");
  EXPECT_EQ(root->author.name, "Tester");
}

// A message longer than the part kept is fitted as a whole one is, however much of it is read:
// plain lines, control characters that fill the start with nothing kept, characters cut at any
// byte, white space at the end.
TEST_F(CommitDetailRead, ALongMessageIsCutAsTheWholeOneIs) {
  const std::string tree = rev("HEAD^{tree}");
  std::string smiles;
  for (int i = 0; i < 200000; ++i) smiles += "\xF0\x9F\x98\x80";
  const std::vector<std::string> messages{
      std::string(700000, 'x'),
      std::string(600000, '\x01') + "after the controls\n",
      "a" + smiles,
      std::string(600000, 'y') + std::string(100000, ' ') + "\n",
      std::string(65000, 'z') + std::string(600000, ' ') + "end\n",
  };
  for (const std::string &message : messages) {
    const std::string commit = literal("tree " + tree +
                                       "\nauthor Ann <ann@example.com> 1700000000 +0000\n"
                                       "committer Ann <ann@example.com> 1700000000 +0000\n\n" +
                                       message);
    auto read = test::await(read_commit(repo, commit, {}));
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(read->message, core::history::fit_message(core::lossy_utf8(message),
                                                        kDetailMessageBytes))
        << message.substr(0, 16);
  }
}

TEST_F(CommitDetailRead, WhatIsNotACommitOfTheRepositoryIsToldSo) {
  const std::string not_here = "That commit is not in this repository.: ";
  struct Case {
    std::string commit;
    std::string starts;
  };
  const std::string blob = fixture.sh("cd r && git rev-parse HEAD:a").substr(0, 40);
  for (const Case& c : {Case{rev("HEAD^{tree}"), not_here}, Case{blob, not_here},
                        Case{std::string(40, '0'), not_here}, Case{std::string(64, 'a'), not_here},
                        Case{"abc", "name a commit in full: "},
                        Case{std::string(40, 'g'), "name a commit in full: "}}) {
    EXPECT_TRUE(error_of(c.commit).starts_with(c.starts)) << c.commit << ": " << error_of(c.commit);
  }
  const std::string outside = error_of(rev("HEAD"), fixture.folder() / "home");
  EXPECT_TRUE(outside.starts_with("open the repository at")) << outside;
}

// The library decodes a commit with its signatures: one it cannot decode is not shown at all.
TEST_F(CommitDetailRead, ACommitWithABrokenSignatureIsNotRead) {
  const std::string tree = rev("HEAD^{tree}");
  for (const std::string author : {"nobody 1 +0000", "A <a@x> later"}) {
    const std::string odd =
        literal("tree " + tree + "\nauthor " + author + "\ncommitter C <c@x> 1 +0000\n\nm\n");
    EXPECT_TRUE(error_of(odd).starts_with("That commit is not in this repository.: ")) << error_of(odd);
  }
}

} // namespace
} // namespace terminal_host::git
