// The gitignore matcher and its chains agree with git's own answer on a fixture of nested
// ".gitignore" files, negation, folder-only and anchored patterns, classes, escapes, a file with a
// byte-order mark and CR LF line ends, and a nested repository.

#include "apps/server/terminal_host/folders/rules.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "apps/server/terminal_host/repository/place.h"
#include "apps/server/tests/support/git_fixture.h"

namespace terminal_host::folders {
namespace {

namespace fs = std::filesystem;

// The entries below `folder` (relative to `top`) that the chains, built as a Files block builds
// them, mark ignored.
void marked(const fs::path &top, const fs::path &folder, RulesRef rules,
            std::set<std::string> &out, std::vector<std::string> &all) {
  // Each entry is judged by the chain in force for the folder that holds it. Only then is a chain
  // built for the entry's own contents, so a ".gitignore" inside a folder has no say over that
  // folder itself.
  for (const auto &entry : fs::directory_iterator(folder)) {
    const auto name = entry.path().filename().native();
    // Git's own storage is not part of the work tree, so it is neither compared nor walked.
    if (name == ".git") continue;
    const bool is_folder = entry.is_directory();
    const auto relative = fs::relative(entry.path(), top).native();
    all.push_back(relative);
    // An empty chain means that no rules reach this place, and then nothing is ignored. `all` gets
    // the path either way, because git is later asked about every entry and not just the marked
    // ones.
    if (rules && rules->ignores(entry.path(), is_folder)) out.insert(relative);
    if (is_folder) {
      // Ignored folders are walked too: "sub/out/x.c" matches no pattern by its own name and has
      // to come out ignored through its parent "sub/out". The nested-repository flag is worked out
      // afresh for each folder, so a repository inside the tree can begin a chain of its own.
      marked(top, entry.path(),
             rules_at(entry.path(), rules, repository::holds_repository(entry.path()),
                      has_gitignore(entry.path())),
             out, all);
    }
  }
}

// Asks git which of `paths`, relative to `where`, are ignored. The single quotes let names such as
// "spaced ", "#hash" and "!bang" pass through the shell unchanged, so a path must not contain a
// single quote itself.
std::set<std::string> git_ignored(host_test::GitFixture &fixture, const fs::path &where,
                                  const std::vector<std::string> &paths) {
  std::string args;
  for (const auto &p : paths) args += " '" + p + "'";
  // With --no-index git judges by the patterns alone and disregards what is tracked. check-ignore
  // exits with 1 when no path is ignored, which is a valid answer here, hence the "|| true".
  std::istringstream lines(
      fixture.sh("cd '" + where.native() + "' && git check-ignore --no-index" + args + " || true"));
  std::set<std::string> out;
  for (std::string line; std::getline(lines, line);) out.insert(line);
  return out;
}

TEST(Gitignore, AgreesWithGit) {
  host_test::GitFixture fixture;
  // The canonical form resolves symbolic links in the temporary path, so that folders compared by
  // path later on have one spelling.
  const fs::path repo = fs::canonical(fixture.folder()) / "repo";
  fs::create_directories(repo);
  fixture.git("init -q", repo);
  // Binary mode writes the bytes as given, which the byte-order mark and the CR LF case rely on.
  // The stream is a temporary, so the file is closed when the statement ends.
  const auto put = [&](const std::string &relative, const std::string &text) {
    fs::create_directories((repo / relative).parent_path());
    std::ofstream(repo / relative, std::ios::binary) << text;
  };
  put(".gitignore",
      "# a comment\n*.log\nout/\n/build\nfoo[0-9].txt\nbar[!a-c].txt\n\\#hash\n**/deep/**\n"
      "docs/**/*.md\n*.tmp\nspaced\\ \ntrail   \nq?.c\n\\!bang\n");
  for (const char *f : {"a.log", "keep/keep.log", "keep/other.log", "out", "sub/out/x.c",
                        "build/a.o", "sub/build/b.o", "foo1.txt", "foo.txt", "bara.txt",
                        "bard.txt", "#hash", "x/deep/y/z.c", "deep", "docs/a.md",
                        "docs/p/q/b.md", "docs/c.txt", "a.tmp", "spaced ", "trail", "q1.c",
                        "q12.c", "!bang", "bom/a.tmp", "bom/skip/x", "bom/keep.c",
                        "nested/a.tmp", "nested/n.log", "nested/in/z.tmp"}) {
    put(f, "x");
  }
  // A deeper file overrides the one above it: "keep/keep.log" comes back, while "keep/other.log"
  // is still caught by the top "*.log".
  put("keep/.gitignore", "!keep.log\n");
  // If the mark stayed on the first line, "*.c" would not match "bom/keep.c"; if the CR stayed,
  // "skip/" would no longer end in a slash. The last line also lifts the outer "*.tmp" for
  // "bom/a.tmp".
  put("bom/.gitignore", "\xef\xbb\xbf*.c\r\nskip/\r\n!a.tmp\r\n");
  // From here down the outer patterns no longer count: "nested/a.tmp" is kept despite the outer
  // "*.tmp", and "nested/n.log" is ignored by the inner file alone.
  fixture.git("init -q", repo / "nested");
  put("nested/.gitignore", "*.log\n");

  std::set<std::string> ours;
  std::vector<std::string> all;
  // The walk needs a chain for its top folder first. The flag is true because "repo" was just
  // initialised as a repository.
  marked(repo, repo, rules_at(repo, rules_above(repo), true, has_gitignore(repo)), ours, all);
  std::vector<std::string> outer, inner;
  // Each repository is asked about its own paths. The folder "nested" itself lacks the trailing
  // slash of the prefix and so stays with the outer one.
  for (const auto &p : all) (p.starts_with("nested/") ? inner : outer).push_back(p);
  std::set<std::string> expected = git_ignored(fixture, repo, outer);
  std::vector<std::string> in_nested;
  // Seven is the length of "nested/". The prefix comes off because git runs inside that folder,
  // and goes back on before the two answers are joined.
  for (const auto &p : inner) in_nested.push_back(p.substr(7));
  for (const auto &p : git_ignored(fixture, repo / "nested", in_nested)) expected.insert("nested/" + p);
  // Comparing whole sets catches both a path ignored wrongly and one missed.
  EXPECT_EQ(ours, expected);
  // The fixture does what it is meant to show.
  EXPECT_TRUE(ours.contains("sub/out/x.c"));
  EXPECT_FALSE(ours.contains("out"));
  EXPECT_FALSE(ours.contains("keep/keep.log"));
  EXPECT_FALSE(ours.contains("nested/a.tmp"));
  EXPECT_TRUE(ours.contains("bom/skip"));
}

TEST(Gitignore, LookedUpAndMatchedPatternsKeepTheLastMatchFirst) {
  // Patterns found by lookup (names, anchored paths, endings) and patterns matched one by one
  // take turns overriding each other, repeated lines among them.
  host_test::GitFixture fixture;
  const fs::path repo = fs::canonical(fixture.folder()) / "repo";
  fs::create_directories(repo);
  fixture.git("init -q", repo);
  // The last matching line decides. "cache-keep" goes ignored, kept, ignored through "cache-*",
  // "!cache-k*" and the repeated "cache-*"; "cache-keep2" then meets one more negation and is
  // kept. A repeated line must therefore count at its later position too.
  std::ofstream(repo / ".gitignore")
      << "*.log\n!keep.log\nimportant.log\nbuild/\n!build\n/top.txt\ntop2.txt\nsub/deep.txt\n"
         "*.c\n!x*.c\nx1.c\n**/**/**/gen\ncache-*\n!cache-k*\ncache-*\n!cache-keep2\n"
         "a?c\n!abc\n*.o\n!*.o\n[ab].o\nnotes/\n!n*s\n*.tmp\n!*.tmp\n*.tmp\n\\#*.md\n"
         "doc/**/*.md\n!doc/keep/*.md\n";
  for (const char *f : {"a.log", "keep.log", "dir/keep.log", "important.log", "build",
                        "build2/build/f", "top.txt", "sub/top.txt", "top2.txt", "sub/top2.txt",
                        "sub/deep.txt", "other/sub/deep.txt", "a.c", "x1.c", "x2.c", "y/x3.c",
                        "deep/er/gen", "gen", "cache-1", "cache-keep", "cache-keep2", "abc",
                        "adc", "a.o", "b.o", "c.o", "notes/f", "n/notes", "t.tmp", "#x.md",
                        "x.md", "doc/a/b.md", "doc/keep/c.md", "doc/keep/d/e.md"}) {
    // Paths such as "notes/f" and "build2/build/f" create the folders that the folder-only
    // patterns need.
    fs::create_directories((repo / f).parent_path());
    std::ofstream(repo / f) << "x";
  }
  std::set<std::string> ours;
  std::vector<std::string> all;
  marked(repo, repo, rules_at(repo, rules_above(repo), true, has_gitignore(repo)), ours, all);
  // There is no nested repository in this fixture, so one question to git covers every path.
  EXPECT_EQ(ours, git_ignored(fixture, repo, all));
  // The fixture does what it is meant to show.
  for (const char *ignored : {"important.log", "x1.c", "cache-keep", "a.o", "t.tmp", "#x.md"}) {
    EXPECT_TRUE(ours.contains(ignored)) << ignored;
  }
  // "x2.c" is ignored by "*.c" and brought back by "!x*.c"; "x1.c" has a later line of its own and
  // stays ignored.
  for (const char *kept : {"keep.log", "x2.c", "cache-keep2", "c.o", "abc", "doc/keep/c.md"}) {
    EXPECT_FALSE(ours.contains(kept)) << kept;
  }
}

TEST(Gitignore, NoRulesOutsideARepositoryOrAtHome) {
  host_test::GitFixture fixture;
  const fs::path top = fs::canonical(fixture.folder());
  fs::create_directories(top / "plain/build");
  std::ofstream(top / "plain/.gitignore") << "build/\n";
  // The folder has a ".gitignore", as the last argument says, but is in no repository, so there is
  // no chain at all.
  EXPECT_FALSE(rules_at(top / "plain", rules_above(top / "plain"), false, true));

  // A home folder that is a checkout does not count for the folders below it.
  const fs::path home = top / "home";
  fixture.git("init -q", home);
  // This pattern would ignore everything below the home folder if its repository counted.
  std::ofstream(home / ".gitignore") << "*\n";
  fs::create_directories(home / "work");
  EXPECT_FALSE(repository_of(home / "work", home));
  // "x" was never created: the chain above a path can be asked for before the path exists.
  EXPECT_FALSE(rules_above(home / "work" / "x", home));
  // Without the home argument the same lookup does find the repository, so it is the argument that
  // excludes it.
  EXPECT_EQ(repository_of(home / "work"), home);
}

TEST(Gitignore, OddIgnoreFilesGiveNoPatterns) {
  host_test::GitFixture fixture;
  const fs::path top = fs::canonical(fixture.folder());
  // A folder takes the place of the ignore file.
  fs::create_directories(top / "folder/.gitignore");
  EXPECT_FALSE(gitignore(top / "folder"));
  fs::create_directories(top / "fifo");
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here. The ASSERT
  // matters because a missing file would give no patterns either, and the next check would then
  // prove nothing.
  ASSERT_EQ(::mkfifo((top / "fifo/.gitignore").c_str(), 0600), 0);
  EXPECT_FALSE(gitignore(top / "fifo")); // and it did not block

  // A line cut at the size limit is dropped; the lines before it count.
  fs::create_directories(top / "big");
  {
    std::ofstream out(top / "big/.gitignore", std::ios::binary);
    // "first" and its line end take 6 bytes, so a read of kGitignoreLimit bytes ends after
    // kGitignoreLimit - 6 of the x's.
    out << "first\n" << std::string(kGitignoreLimit, 'x') << "\n";
  }
  const auto big = gitignore(top / "big");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->decide("first", false), true);
  // This name is exactly what the cut line would match if it were kept as a pattern. An empty
  // answer means that no pattern had a say, which is different from false.
  EXPECT_EQ(big->decide(std::string(kGitignoreLimit - 6, 'x'), false), std::nullopt);
}

TEST(Gitignore, GlobCases) {
  // Forty folders named "a", ending in a slash, so that "b" can be appended as the last name.
  std::string folders;
  for (int i = 0; i < 40; ++i) folders += "a/";
  const struct {
    std::string pattern, text;
    bool matches;
  } cases[] = {
      {"*.c", "a.c", true},         {"*.c", "d/a.c", false},     {"a/**", "a/b/c", true},
      {"a/**", "a", false},         {"**/b", "b", true},         {"**/b", "x/y/b", true},
      {"a/**/b", "a/b", true},      {"a/**/b", "a/x/y/b", true}, {"a**b", "axxb", true},
      {"a**b", "ax/b", false},      {"[a-c]x", "bx", true},      {"[!a-c]x", "bx", false},
      {"[]]", "]", true},           {"[[:digit:]]", "7", true},  {"\\*", "*", true},
      {"\\*", "a", false},          {"?", "/", false},           {"a?c", "abc", true},
      {"**", "a/b", true},          {"a/**/**/b", "a/b", true},  {"a/**/b", "a/x/yb", false},
      {"\\**", "*x", true},         {"\\***/b", "*x/b", true}, {"**/", "a", false},
      // Patterns a backtracking matcher takes exponential time over: answering at all is the test.
      {"*a*a*a*a*a*a*a*a*a*a*a*b", std::string(60, 'a'), false},
      {"*a*a*a*a*a*a*a*a*a*a*a*b", std::string(60, 'a') + "b", true},
      {"**/**/**/**/**/**/**/**/**/**/**/**/c", folders + "b", false},
      {"a/**/a/**/a/**/a/**/a/**/a/**/a/**/c", folders + "b", false},
      {"*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?*?b", std::string(100, 'x'), false},
      // Runs of stars and repeated folder runs stand for what one of them does.
      {"a***b", "axxb", true},      {"a***b", "ax/b", false},   {"a/***/b", "a/x/y/b", true},
      {"**/**/", "a", false},       {"**/**/b", "b", true},     {"a/**/**", "a/b/c", true},
      {"\\***", "*", true},         {"\\***", "x", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(glob_matches(c.pattern, c.text), c.matches) << c.pattern << " " << c.text;
  }
}

} // namespace
} // namespace terminal_host::folders
