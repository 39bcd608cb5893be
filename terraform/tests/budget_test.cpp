/*
 * Runs within_budget over a table of short texts, many of them in pairs just at and just over a
 * limit. Together the rows fix two limits, 48 levels of nesting and 128 operators in one run, and
 * show which text resets a run or is not counted.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/model_text.h"
#include "terraform/budget.h"

namespace calloverdine_terraform {
namespace {

using calloverdine_terraform::testing::repeat;

// Gives count dots between count + 1 names: dots(2) is "a.a.a".
std::string dots(int count) { return "a" + repeat(".a", count); }

TEST(BudgetScan, NestingAndOperatorRuns) {
  // Two-character operators count as two: 64 of "==" make 128 and pass, 65 make 130 and fail. A
  // newline ends a run in a body but not inside a list, where 70 + 70 dots add up to 140. A quote
  // and its "${" take one level each, so 24 pairs reach 48. In the heredoc row the heredoc, its
  // "${" and 47 brackets make 49.
  const struct {
    const char *what;
    std::string text;
    bool within;
  } cases[] = {
      {"48 brackets", "x = " + repeat("[", 48) + repeat("]", 48) + "\n", true},
      {"49 brackets", "x = " + repeat("[", 49) + repeat("]", 49) + "\n", false},
      {"49 brackets never closed", repeat("({", 25), false},
      {"closing brackets alone", repeat(")", 500), true},
      {"128 dots", "x = " + dots(128) + "\n", true},
      {"129 dots", "x = " + dots(129) + "\n", false},
      {"129 operators split by a comma", "x = [" + dots(64) + "," + dots(64) + "]\n", true},
      {"split by an assignment", "x = " + dots(100) + "\ny = " + dots(100) + "\n", true},
      {"split by a newline in a body", "b {\n" + dots(70) + "\n" + dots(70) + "\n}\n", true},
      {"newline in a list in a body", "b {\n x = [\n" + dots(70) + "\n" + dots(70) + "\n]\n}\n",
       false},
      {"== counts twice", "x = " + repeat("a==", 64) + "a\n", true},
      {"== counts twice, over", "x = " + repeat("a==", 65) + "a\n", false},
      {"!= and <= count", "x = " + repeat("a!=", 33) + repeat("a<=", 32) + "a\n", false},
      {"=> resets", "x = {for k, v in m : k => v}\n" + repeat("a.", 100) + "=>" + dots(100), true},
      {"brackets in a string", "x = \"" + repeat("(", 100) + "\"\n", true},
      {"escaped quote keeps the string", "x = \"\\\"" + repeat("(", 100) + "\"\n", true},
      {"brackets in comments",
       "# " + repeat("[", 60) + "\n// " + repeat("[", 60) + "\n/* " + repeat("{", 60) +
           " */\nx = 1\n",
       true},
      {"unclosed block comment ends the scan", "/* " + repeat("[", 60), true},
      {"24 nested interpolations", "x = " + repeat("\"${", 24) + "a" + repeat("}\"", 24) + "\n",
       true},
      {"25 nested interpolations", "x = " + repeat("\"${", 25) + "a" + repeat("}\"", 25) + "\n",
       false},
      {"escaped interpolations", "x = \"" + repeat("$${", 60) + repeat("%%{", 60) + "\"\n", true},
      {"heredoc with an open brace", "x = <<EOF\n" + repeat("{", 60) + "\nEOF\ny = 1\n", true},
      {"code after a heredoc counts",
       "x = <<EOF\nhi\nEOF\ny = " + repeat("[", 49) + repeat("]", 49) + "\n", false},
      {"indented closing marker", "x = <<-EOF\n  hi\n  EOF\ny = " + repeat("[", 49) + "\n", false},
      {"marker must stand alone", "x = <<EOF\nEOFX " + repeat("[", 49) + "\n", true},
      {"heredoc never closed", "x = <<EOF\n" + repeat("[", 60), true},
      {"interpolation in a heredoc",
       "x = <<EOF\n${" + repeat("[", 47) + "}\n" + repeat("(", 60) + "\nEOF\n", false},
      {"<< without a marker is an operator", "x = a " + repeat("<<", 65) + " 1\n", false},
  };
  // EXPECT lets the remaining rows run after a failure, and the row's label tells which one broke.
  for (const auto &c : cases)
    EXPECT_EQ(within_budget(c.text), c.within) << c.what;
}

} // namespace
} // namespace calloverdine_terraform
