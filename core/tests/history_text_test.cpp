// Commit texts made fit for a window, and which ref names and refs a history accepts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/history/checks.h"
#include "core/history/fit_line.h"
#include "core/history/records.h"

namespace core::history {
namespace {

struct FitCase {
  std::string text;
  std::size_t limit;
  std::string expected;
};

TEST(HistoryText, FitLine) {
  const std::vector<FitCase> cases = {
      {"a\t\tb", 512, "a b"},
      {"a\u200Bb", 512, "ab"},
      {"a \u200B b", 512, "a b"},
      {"a\u200B b", 512, "a b"},
      {"  \r\n title \u3000", 512, "title"},
      {"a\u2028b\u0085c", 512, "a b c"},
      {"a\x01 \x7F b", 512, "a b"},
      // A control or invisible character in a run of white space does not split the run.
      {"a \x01 \u00AD b", 512, "a b"},
      // Each of the invisible characters, and a format character that is not one of them.
      {"x\u00AD\u034F\u061C\u180E\u200F\u202A\u202E\u2060\u2065\u206F\uFEFFy", 512, "xy"},
      {"x\u0600y", 512, "x\u0600y"},
      {"", 512, ""},
      {" \t\u200B\x02\u2029 ", 512, ""},
      {"abc", 0, ""},
      // The space and the next letter would end one byte past the limit: stop before the space.
      {"ab cd", 3, "ab"},
      {"ab cd", 4, "ab c"},
      // A three-byte character crossing the limit is left out whole.
      {"ab\u20AC", 4, "ab"},
      {"ab\u20AC", 5, "ab\u20AC"},
      {"a\xFF" "b", 512, "a\uFFFDb"},
  };
  for (const FitCase& c : cases) EXPECT_EQ(fit_line(c.text, c.limit), c.expected) << c.text;
}

TEST(HistoryText, FitMessage) {
  const std::vector<FitCase> cases = {
      {"  indented\n\nbody", 65536, "  indented\n\nbody"},
      {"\n\nsubject\n", 65536, "\n\nsubject"},
      {"subject\r\n\r\nbody\n\n  \t\n", 65536, "subject\n\nbody"},
      {"a\tb", 65536, "a b"},
      {"a\u0085b\u2028c\u2029d\u200Be", 65536, "abcde"},
      {"a  \u00A0 b\u3000", 65536, "a  \u00A0 b"},
      // Not trimmed again after the cut.
      {"ab  \n cd", 5, "ab  \n"},
      {"ab\u20AC", 4, "ab"},
      {"\t\n", 10, ""},
  };
  for (const FitCase& c : cases) EXPECT_EQ(fit_message(c.text, c.limit), c.expected) << c.text;
}

TEST(HistoryText, ScopeRefs) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"refs/heads/", false},
      {"refs/remotes/", false},
      {"refs/tags/", false},
      {"refs/heads/m", true},
      {"refs/remotes/o", true},
      {"refs/tags/v", true},
      {"refs/heads/a b/../c.lock", true},
      {"refs/notes/x", false},
      {"refs/stash", false},
      {"heads/main", false},
      {"", false},
      {"refs/heads/\tx", false},
      {"refs/heads/" + std::string(245, 'x'), true},
      {"refs/heads/" + std::string(246, 'x'), false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(valid_scope_ref(name), valid) << name;
}

TEST(HistoryText, RefsThatMayAppearInARow) {
  const std::vector<std::pair<CommitRef, bool>> cases = {
      {{"", RefKind::Head, std::nullopt}, true},
      {{"refs/heads/m", RefKind::Branch, "/w"}, true},
      {{"x", RefKind::Other, ""}, false},
      {{"x", RefKind::Other, "w"}, false},
      {{"x", RefKind::Other, "/" + std::string(4095, 'w')}, true},
      {{"x", RefKind::Other, "/" + std::string(4096, 'w')}, false},
      {{"x", RefKind::Other, "/w\n"}, false},
      {{std::string(256, 'n'), RefKind::Tag, std::nullopt}, true},
      {{std::string(257, 'n'), RefKind::Tag, std::nullopt}, false},
      {{"a\u0085b", RefKind::Tag, std::nullopt}, false},
  };
  for (const auto& [ref, valid] : cases) {
    EXPECT_EQ(ref.is_valid(), valid) << ref.name.substr(0, 20) << " " << ref.worktree.value_or("-").substr(0, 20);
  }
}

} // namespace
} // namespace core::history
