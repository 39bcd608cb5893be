// Resizing the primary screen to another width rewraps its soft-wrapped lines, scrollback
// included; the cursor, the saved cursor, tracked cells and the viewport follow their text.
#include <gtest/gtest.h>

#include <random>

#include "terminal-engine/vt/tests/support/vt_test.h"
#include "terminal-engine/vt/unicode.h"

namespace {

using vt::Point;
using vt::PointSpace;
using vt::testing::options;

// Logical lines of the primary screen (rows joined where they wrap), trailing blanks trimmed,
// without the blank lines at the end.
std::vector<std::string> logical_lines(const vt::Terminal& t) {
  std::vector<std::string> out;
  std::string cur;
  // The count takes in scrollback as well as the screen, with the oldest row first.
  size_t total = t.total_rows(vt::ScreenKind::primary);
  for (size_t i = 0; i < total; ++i) {
    auto r = t.line(vt::ScreenKind::primary, i);
    for (uint16_t x = 0; x < r.used; ++x) {
      vt::Cell c = r.cells[x];
      // A spacer is a column without a character of its own, beside or before a wide one. Skipping
      // it keeps a wide character from gaining a blank when rows are joined.
      if (c.is_spacer()) continue;
      // An empty cell before the end of the used cells is a gap inside the line, so it must count
      // as a space.
      if (c.is_empty()) {
        cur += ' ';
        continue;
      }
      vt::unicode::append_utf8(cur, c.codepoint());
      if (const auto* g = r.grapheme(x))
        for (char32_t cp : *g) vt::unicode::append_utf8(cur, cp);
    }
    if (!r.wrapped()) {
      while (!cur.empty() && cur.back() == ' ') cur.pop_back();
      // Reached at the end of a logical line, after trimming. A wrapped row skips this and leaves
      // its text in cur for the next row, so spaces at a wrap point are kept.
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// The text of the cell under the cursor.
std::string under_cursor(const vt::Terminal& t) {
  // The cursor's cell must exist, since the reference is dereferenced without a check.
  const auto& c = t.screen().cursor;
  std::string s;
  for (char32_t cp : t.graphemes(*t.grid_ref(Point{PointSpace::active, c.x, c.y})))
    vt::unicode::append_utf8(s, cp);
  return s;
}

std::string row_of(const vt::Terminal& t, uint16_t y) { return vt::testing::row_text(t, y); }

TEST(Reflow, ShrinkAndGrowRewrapALine) {
  vt::Terminal t(options(10, 4));
  t.feed("0123456789abcdefghij\r\nnext");
  // The arguments are columns, rows and the cell size. The 20 characters become rows of 7, 7 and
  // 6, and "next" stays apart because a real line break comes before it.
  t.resize({7, 4, 1, 1});
  EXPECT_EQ(vt::testing::lines(t), (std::vector<std::string>{"0123456", "789abcd", "efghij", "next"}));
  t.resize({25, 4, 1, 1});
  EXPECT_EQ(vt::testing::lines(t), (std::vector<std::string>{"0123456789abcdefghij", "next"}));
  // The cursor was just after "next" and is there again once the first line fits on one row.
  EXPECT_EQ(t.screen().cursor.y, 1);
  EXPECT_EQ(t.screen().cursor.x, 4);
}

TEST(Reflow, WideCharacterMovesWholeToTheNextRow) {
  vt::Terminal t(options(10, 3));
  t.feed("abcd\xe4\xb8\xad" "ef");  // abcd中ef
  // The wide character needs two columns and one is left after "abcd". It moves down whole, and
  // column 4 becomes a spacer_head that stands for no text.
  t.resize({5, 3, 1, 1});
  EXPECT_EQ(row_of(t, 0), "abcd");
  EXPECT_EQ(t.grid_row(0).cell(4).wide(), vt::Wide::spacer_head);
  EXPECT_EQ(row_of(t, 1), "\xe4\xb8\xad" "ef");
  t.resize({10, 3, 1, 1});
  // The filler must vanish when the rows are joined again, or a gap would show after "abcd".
  EXPECT_EQ(row_of(t, 0), "abcd\xe4\xb8\xad" "ef");
  EXPECT_FALSE(t.grid_row(0).wrapped());
}

TEST(Reflow, CursorStaysOnItsCharacter) {
  vt::Terminal t(options(12, 12));
  t.feed("first line that wraps around\r\nsecond");
  // At width 12 the second row is "hat wraps ar", so column 3 is the last "t" of "that", at offset
  // 14 in the line.
  t.feed("\x1b[2;3H");  // on the "t" of "that"
  ASSERT_EQ(under_cursor(t), "t");
  // Each resize starts from the layout the previous one left. At width 3 the two lines need 10 and
  // 2 rows, which just fill the 12 rows of the screen.
  for (uint16_t w : {5, 9, 40, 3, 12}) {
    t.resize({w, 12, 1, 1});
    EXPECT_EQ(under_cursor(t), "t") << "width " << w;
  }
  // Back at width 12, offset 14 is again row 1, column 2.
  EXPECT_EQ(t.screen().cursor.y, 1);
  EXPECT_EQ(t.screen().cursor.x, 2);
}

TEST(Reflow, PendingWrapAtTheEndOfAFullRow) {
  vt::Terminal t(options(10, 3));
  t.feed("0123456789");
  ASSERT_TRUE(t.screen().cursor.pending_wrap);
  // With columns free after the text, the cursor no longer waits at the edge and the next letter
  // goes right after the 9.
  t.resize({15, 3, 1, 1});
  EXPECT_FALSE(t.screen().cursor.pending_wrap);
  t.feed("X");
  EXPECT_EQ(row_of(t, 0), "0123456789X");

  vt::Terminal u(options(10, 4));
  u.feed("0123456789abcde");
  u.resize({5, 4, 1, 1});  // the text now ends a row exactly
  EXPECT_TRUE(u.screen().cursor.pending_wrap);
  EXPECT_EQ(u.screen().cursor.x, 4);
  // The pending wrap takes X to a new row. That row must be marked as a continuation, which the
  // logical line below checks.
  u.feed("X");
  EXPECT_EQ(vt::testing::lines(u), (std::vector<std::string>{"01234", "56789", "abcde", "X"}));
  EXPECT_EQ(logical_lines(u), (std::vector<std::string>{"0123456789abcdeX"}));
}

TEST(Reflow, KeepsEveryCharacterThroughScrollbackAtManyWidths) {
  // The fixed seed makes the text the same on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  const std::vector<std::string> pieces = {"a", "b", "Z", " ", "\xe4\xb8\xad", "e\xcc\x81",
                                           "\xf0\x9f\x98\x80", "-"};
  std::string input;
  std::vector<std::string> expected;
  for (int line = 0; line < 300; ++line) {
    std::string text;
    // The length counts pieces, not columns. Wide pieces can make a line of 89 pieces up to 178
    // columns long.
    size_t len = rng() % 90;
    for (size_t i = 0; i < len; ++i) text += pieces[rng() % pieces.size()];
    while (!text.empty() && text.back() == ' ') text.pop_back();
    // Trailing spaces were removed first, because logical_lines trims them too and the two would
    // otherwise differ.
    expected.push_back(text);
    input += text + "\r\n";
  }
  input += "tail";
  expected.push_back("tail");

  vt::Terminal t(options(30, 8));
  t.feed(input);
  // Checks the text before any resize, so that a later failure points to the rewrap.
  ASSERT_EQ(logical_lines(t), expected);
  for (uint16_t w : {17, 2, 61, 29, 80, 7, 30}) {
    t.resize({w, 8, 1, 1});
    ASSERT_EQ(logical_lines(t), expected) << "width " << w;
    // After "tail": at the end of a full row the cursor waits there with a pending wrap.
    bool full = 4 % w == 0;
    // Of these widths only 2 divides 4: "tail" then fills two rows and the cursor waits at column
    // 1 with a pending wrap. At the other widths it stands at column 4.
    EXPECT_EQ(t.screen().cursor.pending_wrap, full) << "width " << w;
    EXPECT_EQ(t.screen().cursor.x, full ? w - 1 : 4 % w) << "width " << w;
  }
}

TEST(Reflow, TrackedCellsSavedCursorAndViewportFollowTheText) {
  vt::Terminal t(options(10, 4));
  t.feed("history one is long\r\n");
  for (int i = 0; i < 6; ++i) t.feed("filler " + std::to_string(i) + "\r\n");
  // The 15 letters wrap at 10, so the bottom row is "KLMNO" and its third column is "M". The
  // cursor then moves away, so the saved position differs from the current one.
  t.feed("abcdefghijKLMNO\x1b[4;3H\x1b" "7\x1b[4;1H");  // saved cursor on "M"
  // Screen coordinates count from the oldest scrollback row, active ones from the top of the live
  // screen.
  auto hist = t.track(*t.grid_ref(Point{PointSpace::screen, 8, 0}));  // "o" of "one"
  auto on_k = t.track(*t.grid_ref(Point{PointSpace::active, 0, 3}));  // "K"
  auto saved_char = t.graphemes(*t.grid_ref(Point{PointSpace::active, 2, 3}));
  ASSERT_EQ(saved_char, U"M");
  // The viewport now starts in scrollback, at "filler 2". It must hold on to that text rather than
  // to a row number.
  t.scroll_viewport_delta(-2);
  auto top_before = t.viewport_row(0);
  std::u32string top_text{top_before.cell(0).codepoint()};

  t.resize({6, 4, 1, 1});
  auto h = t.grid_ref(hist);
  ASSERT_TRUE(h);
  EXPECT_EQ(t.graphemes(*h), U"o");
  EXPECT_EQ(t.graphemes(*t.grid_ref(on_k)), U"K");
  // Restores the saved cursor after the rewrap. At width 6 the letters become "abcdef", "ghijKL"
  // and "MNO", so "M" has gone from column 2 to column 0 and the old coordinates would miss it.
  t.feed("\x1b" "8");
  EXPECT_EQ(t.graphemes(*t.grid_ref(Point{PointSpace::active, t.screen().cursor.x,
                                          t.screen().cursor.y})),
            saved_char);
  EXPECT_EQ(std::u32string{t.viewport_row(0).cell(0).codepoint()}, top_text);
}

TEST(Reflow, PrunedRowsAreGoneAndTheLimitHolds) {
  // The limit is in bytes of history, not in rows.
  const size_t limit = 32 * 1024;
  vt::Terminal t(options(80, 5, limit));
  for (int i = 0; i < 600; ++i) t.feed("row " + std::to_string(i) + "\r\n");
  auto oldest = t.track(*t.grid_ref(Point{PointSpace::screen, 0, 0}));
  // The last line break leaves the bottom row blank, so row 3 holds "row 599".
  auto newest = t.track(*t.grid_ref(Point{PointSpace::active, 0, 3}));
  t.resize({3, 5, 1, 1});  // every row now takes two or three rows
  EXPECT_LE(t.screen().history().bytes(), limit);
  // The extra rows push the oldest ones out of history. A tracked cell whose row is gone gives no
  // reference, rather than one to another cell.
  EXPECT_FALSE(t.grid_ref(oldest));
  ASSERT_TRUE(t.grid_ref(newest));
  EXPECT_EQ(t.graphemes(*t.grid_ref(newest)), U"r");
}

TEST(Reflow, GraphemesAndHyperlinksSurvive) {
  vt::Terminal t(options(6, 3));
  t.feed("abcd\x1b]8;;https://x.org\x1b\\e\xcc\x81" "f\x1b]8;;\x1b\\");
  // The six columns split into "abc" and a row that starts with "d", so the accented letter lands
  // at column 1 of row 1.
  t.resize({3, 3, 1, 1});
  auto ref = t.grid_ref(Point{PointSpace::active, 1, 1});
  ASSERT_TRUE(ref);
  EXPECT_EQ(t.graphemes(*ref), U"e\u0301");
  EXPECT_EQ(t.hyperlink_uri(*ref), "https://x.org");
  // The row flag has to be carried along with the cells: the linked text is now on another row
  // than before.
  EXPECT_TRUE(t.grid_row(1).flags & vt::row_flag::has_link);
}

TEST(Reflow, AlternateScreenIsClippedAndPaddedNotRewrapped) {
  vt::Terminal t(options(10, 3));
  t.feed("0123456789abc\x1b[?1049h\x1b[Halt-0123456\x1b[3;1Hbottom");
  // The resize happens while the alternate screen is showing, yet it applies to the primary screen
  // too.
  t.resize({5, 3, 1, 1});
  EXPECT_EQ(vt::testing::lines(t), (std::vector<std::string>{"alt-0", "6", "botto"}));
  t.resize({12, 3, 1, 1});
  // What was cut off at width 5 does not come back, and the "6" stays on its own row.
  EXPECT_EQ(vt::testing::lines(t), (std::vector<std::string>{"alt-0", "6", "botto"}));
  t.feed("\x1b[?1049l");
  // The hidden primary screen kept its whole line through both resizes.
  EXPECT_EQ(logical_lines(t), (std::vector<std::string>{"0123456789abc"}));
}

}  // namespace
