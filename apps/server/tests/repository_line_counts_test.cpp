// Line counts against git's own histogram comparison, on hand-made and generated texts.

#include "apps/server/terminal_host/repository/line_counts.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "apps/server/tests/support/git_fixture.h"

namespace terminal_host::repository {
namespace {

TEST(LineCounts, Cases) {
  struct Case {
    std::string old_text, new_text;
    LineCounts counts;
  } cases[] = {
      {"", "", {0, 0}},
      {"", "a\nb\n", {2, 0}},
      {"a\nb\n", "", {0, 2}},
      {"a\nb\nc\n", "a\nB\nc\n", {1, 1}},
      {"a\nb", "a\nb\n", {1, 1}}, // the final line feed belongs to the last line
      {"a\r\nb\n", "a\nb\n", {1, 1}},
      {"x\ny\n", "y\nx\n", {1, 1}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(count_lines(c.old_text, c.new_text), c.counts) << c.old_text << "|" << c.new_text;
  }
}

// Texts drawn from a few distinct lines, so that lines repeat (some more than 64 times) and the
// comparison must choose among many equal candidates, as git does.
std::string generated(std::mt19937 &random, int lines, int distinct) {
  std::string out;
  std::uniform_int_distribution<int> pick(0, distinct - 1);
  for (int i = 0; i < lines; ++i) out += "line " + std::to_string(pick(random)) + "\n";
  return out;
}

std::string edited(std::mt19937 &random, const std::string &text, int distinct) {
  std::istringstream in(text);
  std::string out, line;
  std::uniform_int_distribution<int> dice(0, 9), pick(0, distinct - 1);
  while (std::getline(in, line)) {
    const int roll = dice(random);
    if (roll == 0) continue;                                           // removed
    if (roll == 1) out += "new " + std::to_string(pick(random)) + "\n"; // inserted
    out += (roll == 2 ? "changed " + std::to_string(pick(random)) : line) + "\n";
  }
  return out;
}

TEST(LineCounts, AgreeWithGitsHistogram) {
  host_test::GitFixture temp;
  std::mt19937 random(35);
  struct Shape {
    int lines, distinct;
  } shapes[] = {{30, 3}, {60, 40}, {200, 5}, {400, 3}, {150, 150}, {500, 2}};
  int pair = 0;
  for (const auto &shape : shapes) {
    for (int round = 0; round < 4; ++round, ++pair) {
      const std::string a = generated(random, shape.lines, shape.distinct);
      const std::string b = edited(random, a, shape.distinct);
      const std::string an = "a" + std::to_string(pair), bn = "b" + std::to_string(pair);
      temp.write(an, a);
      temp.write(bn, b);
      const std::string numstat =
          temp.sh("git diff --no-index --numstat --histogram " + an + " " + bn + "; true");
      unsigned added = 0, removed = 0;
      for (const auto &[path, counts] : host_test::numstat_rows(numstat)) {
        added = std::stoul(counts.first);
        removed = std::stoul(counts.second);
      }
      EXPECT_EQ(count_lines(a, b), (LineCounts{added, removed}))
          << "shape " << shape.lines << "x" << shape.distinct << " round " << round;
    }
  }
}

} // namespace
} // namespace terminal_host::repository
