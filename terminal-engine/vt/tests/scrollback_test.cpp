// Scrollback: rows that leave the top are kept within the byte limit, and the viewport can look
// back into them.
#include <gtest/gtest.h>

#include "terminal-engine/vt/tests/support/vt_test.h"

namespace {

using vt::testing::options;

// Each line ends in CR LF, so the cursor finishes on a blank row below the last one: n lines fill
// n + 1 rows, and the counts expected below include that extra row.
std::string numbered_lines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "line " + std::to_string(i) + "\r\n";
  return out;
}

// The index runs from the oldest kept row through the history and on into the grid. Code points
// are cut to char, so this suits ASCII text only.
std::string line_text(const vt::Terminal& t, size_t index) {
  auto row = t.line(vt::ScreenKind::primary, index);
  std::string s;
  for (uint16_t x = 0; x < row.used; ++x) s += static_cast<char>(row.cells[x].codepoint());
  return s;
}

TEST(Scrollback, KeepsRowsInOrder) {
  vt::Terminal t(options(20, 5));
  t.feed(numbered_lines(100));
  // 100 lines and the blank cursor row make 101 rows; 5 stay on the grid and 96 leave it. Index 96
  // is therefore the first grid row.
  EXPECT_EQ(t.screen().history().size(), 96u);
  EXPECT_EQ(line_text(t, 0), "line 0");
  EXPECT_EQ(line_text(t, 95), "line 95");
  EXPECT_EQ(line_text(t, 96), "line 96");
  auto bar = t.scrollbar();
  EXPECT_EQ(bar.total, 101u);
  EXPECT_EQ(bar.len, 5u);
  EXPECT_EQ(bar.offset, 96u);
}

// Rows of every length from empty to wider than the screen (short rows take a quicker copy than
// long ones) reach the history whole and in order.
TEST(Scrollback, RowsOfEveryLengthKeepTheirCells) {
  constexpr uint16_t kCols = 12;
  vt::Terminal t(options(kCols, 3));
  std::string input;
  std::vector<std::string> rows;
  for (int len = 0; len <= 20; ++len) {
    std::string text;
    // The first letter shifts with the length (3 gives "def", 4 gives "efgh"), so a row that is
    // lost or out of order shows up as a mismatch.
    for (int i = 0; i < len; ++i) text += static_cast<char>('a' + (len + i) % 26);
    input += text + "\r\n";
    rows.push_back(text.substr(0, kCols));
    if (text.size() > kCols) rows.push_back(text.substr(kCols));
  }
  t.feed(input);
  // Lengths 0 to 20 give 21 first rows and 8 wrapped tails, 29 in all. With the blank cursor row
  // that is 30, of which 3 are on the grid and 27 in the history.
  ASSERT_EQ(t.screen().history().size(), rows.size() - 2);
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(line_text(t, i), rows[i]) << "row " << i;
}

TEST(Scrollback, StaysWithinItsByteLimitDroppingOldestRows) {
  const size_t limit = 64 * 1024;
  vt::Terminal t(options(80, 10, limit));
  t.feed(numbered_lines(5000));
  const auto& h = t.screen().history();
  EXPECT_LE(h.bytes(), limit);
  // The lower bound catches a history that drops far more than the limit demands.
  EXPECT_GT(h.bytes(), limit * 3 / 4);
  EXPECT_EQ(h.dropped() + h.size(), 4991u);
  // The oldest kept row is the one after the dropped ones.
  EXPECT_EQ(line_text(t, 0), "line " + std::to_string(h.dropped()));
}

TEST(Scrollback, ZeroLimitKeepsNothing) {
  vt::Terminal t(options(20, 3, 0));
  t.feed(numbered_lines(10));
  EXPECT_EQ(t.screen().history().size(), 0u);
  EXPECT_EQ(vt::testing::row_text(t, 0), "line 8");
}

TEST(Scrollback, AlternateScreenAndRegionsDoNotScrollIntoHistory) {
  vt::Terminal t(options(20, 3));
  t.feed("\x1b[?1049h" + numbered_lines(10) + "\x1b[?1049l");
  EXPECT_EQ(t.screen().history().size(), 0u);
  // The region starts at the second row, so lines scrolled out of its top are discarded instead of
  // kept.
  t.feed("\x1b[2;3r\x1b[2H" + numbered_lines(10));
  EXPECT_EQ(t.screen().history().size(), 0u);
}

TEST(Scrollback, ViewportScrollsIntoHistoryAndStaysOnItsText) {
  vt::Terminal t(options(20, 3));
  t.feed(numbered_lines(10));  // history: lines 0..7, grid: 8, 9, blank
  t.scroll_viewport_delta(-2);
  EXPECT_EQ(vt::testing::row_text(t, 0), "line 6");
  t.feed("more\r\n");  // new output does not move what the viewport shows
  EXPECT_EQ(vt::testing::row_text(t, 0), "line 6");
  // A delta beyond the oldest row stops at offset 0.
  t.scroll_viewport_delta(-1000);
  EXPECT_EQ(vt::testing::row_text(t, 0), "line 0");
  EXPECT_EQ(t.scrollbar().offset, 0u);
  t.scroll_viewport_delta(1);
  EXPECT_EQ(vt::testing::row_text(t, 0), "line 1");
  t.scroll_viewport_bottom();
  EXPECT_EQ(vt::testing::row_text(t, 0), "line 9");
}

TEST(Scrollback, Ed3ClearsHistory) {
  vt::Terminal t(options(20, 3));
  t.feed(numbered_lines(10) + "\x1b[3J");
  EXPECT_EQ(t.screen().history().size(), 0u);
  EXPECT_EQ(vt::testing::row_text(t, 0), "line 8");
}

TEST(Resize, ShrinkPushesRowsAboveTheCursorIntoHistoryAndGrowTakesThemBack) {
  vt::Terminal t(options(20, 5));
  // No newline after "e", so the cursor sits on the last row. Shrinking by two moves "a" and "b"
  // out and the cursor from 4 to 2.
  t.feed("a\r\nb\r\nc\r\nd\r\ne");
  t.resize({20, 3, 1, 1});
  EXPECT_EQ(vt::testing::lines(t), (std::vector<std::string>{"c", "d", "e"}));
  EXPECT_EQ(t.screen().cursor.y, 2);
  t.resize({20, 5, 1, 1});
  EXPECT_EQ(vt::testing::lines(t), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(t.screen().cursor.y, 4);
}

TEST(Resize, NarrowerAlternateScreenCutsRowsAndClampsTheCursor) {
  vt::Terminal t(options(10, 2));
  t.feed("\x1b[?1049h0123456789");
  t.resize({4, 2, 1, 1});
  EXPECT_EQ(vt::testing::row_text(t, 0), "0123");
  EXPECT_EQ(t.screen().cursor.x, 3);
  t.feed("\x1b[?2048h");
  t.resize({5, 2, 2, 3});
  // The first report answers the mode being switched on, the second the resize. The fields are
  // rows, columns, then height and width in pixels: 2 rows of 3 make 6, 5 columns of 2 make 10.
  EXPECT_EQ(t.take_replies(), "\x1b[48;2;4;2;4t\x1b[48;2;5;6;10t");
}

}  // namespace
