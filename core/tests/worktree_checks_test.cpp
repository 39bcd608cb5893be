// The checks on the names, paths and records that clients send about repositories.

#include "core/text/fit_text.h"
#include "core/worktrees/branch_tip.h"
#include "core/worktrees/checks.h"
#include "core/worktrees/records.h"

#include "core/tests/support/json_cases.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core::worktrees {
namespace {

TEST(WorktreeChecks, FitTextStopsAtTheFirstCharacterThatDoesNotFit) {
  // The limit counts bytes, not characters. The euro sign takes three, so it would bring "ab" to
  // five, and it is dropped whole rather than cut inside its sequence.
  EXPECT_EQ(fit_text("ab\xe2\x82\xac", 4), "ab");
  EXPECT_EQ(fit_text("ab\xe2\x82\xac" "c", 4), "ab"); // a narrower character after is not tried
  // The carriage return and the line feed each become a space, hence two.
  EXPECT_EQ(fit_text("a\r\nb", 10), "a  b");
}

TEST(WorktreeChecks, BranchNames) {
  const std::string longest(256, 'b');
  // A component may end in a dot as long as the whole name doesn't, and only the exact upper-case
  // HEAD is reserved.
  for (const std::string &name : std::vector<std::string>{"main", "feature/x.y", "a.b/c", "x@y", "a-b", "head", "a./b", "caf\xc3\xa9", longest}) {
    EXPECT_TRUE(valid_branch_name(name)) << name;
  }
  // The two bytes c2 a0 are a no-break space, refused like a plain one although other non-ASCII
  // letters pass. The leading dot and the .lock ending are refused in each component, not just at
  // the ends of the name.
  for (const std::string &name : std::vector<std::string>{"", std::string(257, 'b'), "HEAD", "@", "-x", "a..b", "a@{1}", "a b", "a\xc2\xa0" "b",
        "a\tb", "a*", "a:b", "a?", "a[b", "a\\b", "a^", "a~1", "/a", "a/", "a//b", ".a", "a/.b",
        "a.lock", "x.lock/y", "a."}) {
    EXPECT_FALSE(valid_branch_name(name)) << name;
  }
}

TEST(WorktreeChecks, RelativePaths) {
  // Only components that are exactly one or two dots are refused, so "..a" passes. The check
  // covers form alone: .git is accepted, and a backslash is an ordinary character.
  for (const std::string &path : std::vector<std::string>{"a", "a/b/c", "..a/b", ".git/config", "a b\\c", std::string(4096, 'p')}) {
    EXPECT_TRUE(valid_relative_path(path)) << path;
  }
  // The bytes c2 80 encode U+0080, a control character outside ASCII.
  for (const std::string &path : std::vector<std::string>{"", "/a", "a/", "a//b", "./a", "a/../b", "..",
                                 std::string(4097, 'p'), "a\tb", "a\xc2\x80"}) {
    EXPECT_FALSE(valid_relative_path(path)) << path;
  }
}

TEST(WorktreeChecks, Records) {
  const std::string sha1(40, 'a');
  // A commit id is 40 or 64 lower-case hex digits, the lengths of SHA-1 and SHA-256. All zeros
  // passes, as only the form is checked.
  EXPECT_TRUE((BranchTip{"main", sha1}.is_valid()));
  EXPECT_TRUE((BranchTip{"main", std::string(64, '0')}.is_valid()));
  EXPECT_FALSE((BranchTip{"main", std::string(39, 'a')}.is_valid()));
  EXPECT_FALSE((BranchTip{"main", std::string(41, 'a')}.is_valid()));
  EXPECT_FALSE((BranchTip{"main", std::string(40, 'A')}.is_valid()));
  EXPECT_FALSE((BranchTip{"a..b", sha1}.is_valid()));

  EXPECT_TRUE(WorktreeRow{.path = "/r"}.is_valid());
  // A row's branch need only be non-empty, so a name that BranchTip refuses passes here. An empty
  // lock reason is allowed.
  EXPECT_TRUE((WorktreeRow{.path = "/r", .branch = "a..b", .commit = sha1, .locked = ""}.is_valid()));
  EXPECT_FALSE(WorktreeRow{.path = "r"}.is_valid());
  EXPECT_FALSE(WorktreeRow{.path = ""}.is_valid());
  EXPECT_FALSE((WorktreeRow{.path = "/r", .branch = ""}.is_valid()));
  EXPECT_FALSE((WorktreeRow{.path = "/r", .locked = std::string(513, 'x')}.is_valid()));
}

TEST(WorktreeChecks, RowJsonForms) {
  using json::testing::check_cases;
  // The second string is either the record written back or the expected error. A row also reads
  // from an array in field order, where missing trailing fields take their defaults. Null means
  // absent for an optional field but is an error for a plain boolean.
  check_cases<WorktreeRow>({
      {R"({"path":"/r"})", R"({"path":"/r"})"},
      {R"(["/r"])", R"({"path":"/r"})"},
      {R"({"path":"/r","locked":""})", R"({"path":"/r","locked":""})"},
      {R"({"path":"/r","branch":null})", R"({"path":"/r"})"},
      {R"({"path":"/r","primary":null})", "invalid type: null, expected a boolean"},
      {R"(["/r",null,null,null,false,null,false,1])", "trailing characters"}, // one too many
      {R"("/r")", "invalid type: string \"/r\", expected struct WorktreeRow"},
  });
  check_cases<WorktreeChanges>({
      {R"({"files":-1,"added":0,"removed":0})", "invalid value: integer `-1`, expected u32"},
  });
  EXPECT_EQ(*json::parse<WorktreeRow>(R"(["/r"])"), *json::parse<WorktreeRow>(R"({"path":"/r"})"));
}

} // namespace
} // namespace core::worktrees
