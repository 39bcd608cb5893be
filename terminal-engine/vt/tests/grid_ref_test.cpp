// Points, grid references and tracked references: a cell stays addressable while output scrolls
// it into the scrollback, and reads as gone once its row is pruned.
#include <gtest/gtest.h>

#include "terminal-engine/vt/tests/support/vt_test.h"

namespace {

using vt::GridRef;
using vt::Point;
using vt::PointSpace;
using vt::testing::options;

// Follows single cells through scrolling, pruning and resizing. Lines that carry their own number
// are fed in, so the text found through a reference tells which row it really is. A point is a
// position in one of three spaces (active grid, whole screen with history, viewport); the terminal
// turns it into a reference and back, giving nothing where the cell has no place in that space.
// Tracked references are made from plain ones and resolved again after each change, which either
// finds the same cell or reports it gone.
std::string numbered_lines(int first, int count) {
  std::string out;
  for (int i = first; i < first + count; ++i) out += "line " + std::to_string(i) + "\r\n";
  return out;
}

// The text of the row a reference points into, from the reference's column on.
std::string text_at(const vt::Terminal& t, const GridRef& ref) {
  // The row is looked up through the reference, and `used` bounds the loop, so cells past the
  // row's written part are not read. The cast to `char` suits the ASCII text used here.
  auto row = t.row(ref);
  std::string s;
  for (uint16_t x = ref.x; x < row.used; ++x) s += static_cast<char>(row.cells[x].codepoint());
  return s;
}

TEST(GridRef, PointsOfOneCellInTheThreeSpaces) {
  vt::Terminal t(options(20, 5));
  t.feed(numbered_lines(0, 20));  // 16 rows of history, then "line 16" .. "line 19" and a blank row
  // There are 21 rows, so the viewport top moves from row 16 to row 13.
  t.scroll_viewport_delta(-3);

  // Active row 1 is screen row 16 + 1 = 17, and in the viewport 17 - 13 = 4. Column 2 skips "li",
  // hence "ne 17".
  auto ref = t.grid_ref(Point{PointSpace::active, 2, 1});
  ASSERT_TRUE(ref);
  EXPECT_EQ(text_at(t, *ref), "ne 17");
  EXPECT_EQ(t.point(*ref, PointSpace::active), (Point{PointSpace::active, 2, 1}));
  EXPECT_EQ(t.point(*ref, PointSpace::screen), (Point{PointSpace::screen, 2, 17}));
  EXPECT_EQ(t.point(*ref, PointSpace::viewport), (Point{PointSpace::viewport, 2, 4}));

  // Each space addresses the same cell.
  for (Point p : {Point{PointSpace::screen, 2, 17}, Point{PointSpace::viewport, 2, 4}}) {
    auto other = t.grid_ref(p);
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, *ref);
  }

  // A history row has no active point; the viewport shows rows 13 .. 17 only.
  auto old = t.grid_ref(Point{PointSpace::screen, 0, 13});
  ASSERT_TRUE(old);
  EXPECT_EQ(text_at(t, *old), "line 13");
  EXPECT_FALSE(t.point(*old, PointSpace::active));
  EXPECT_EQ(t.point(*old, PointSpace::viewport), (Point{PointSpace::viewport, 0, 0}));
  // Row 12 lies just above the viewport's top row, so it has a reference but no viewport point.
  EXPECT_FALSE(t.point(*t.grid_ref(Point{PointSpace::screen, 0, 12}), PointSpace::viewport));
}

TEST(GridRef, PointsOffTheGridHaveNoReference) {
  vt::Terminal t(options(20, 5));
  t.feed(numbered_lines(0, 8));
  // Columns and rows count from 0, so 20 and 5 are the first values outside a 20 by 5 grid. Eight
  // lines and the cursor's blank row make 9 screen rows, 0 to 8.
  EXPECT_FALSE(t.grid_ref(Point{PointSpace::active, 20, 0}));
  EXPECT_FALSE(t.grid_ref(Point{PointSpace::active, 0, 5}));
  EXPECT_FALSE(t.grid_ref(Point{PointSpace::viewport, 0, 5}));
  EXPECT_FALSE(t.grid_ref(Point{PointSpace::screen, 0, 9}));
  // The very last cell. Nothing was written there, yet it can be referred to: being on the grid is
  // what counts.
  EXPECT_TRUE(t.grid_ref(Point{PointSpace::screen, 19, 8}));
}

TEST(GridRef, CellContentsThroughAReference) {
  vt::Terminal t(options(20, 3));
  t.feed("e\xcc\x81");                                        // e + combining acute
  t.feed("\x1b]8;;https://example.com/x\x1b\\ab\x1b]8;;\x1b\\");  // linked text
  auto accented = t.grid_ref(Point{PointSpace::active, 0, 0});
  // The mark shares column 0 with its base letter, so the linked "ab" is in columns 1 and 2 and
  // this is the "b".
  auto linked = t.grid_ref(Point{PointSpace::active, 2, 0});
  auto blank = t.grid_ref(Point{PointSpace::active, 5, 0});
  EXPECT_EQ(t.graphemes(*accented), (std::u32string{U'e', U'\u0301'}));
  EXPECT_EQ(t.hyperlink_uri(*linked), "https://example.com/x");
  EXPECT_EQ(t.hyperlink_uri(*accented), "");
  // A cell that was never written gives an empty string, not a space.
  EXPECT_TRUE(t.graphemes(*blank).empty());
}

TEST(TrackedRef, StaysOnItsCellWhileOutputScrollsIt) {
  vt::Terminal t(options(20, 5));
  t.feed(numbered_lines(0, 3));
  auto tracked = t.track(*t.grid_ref(Point{PointSpace::active, 0, 1}));
  ASSERT_TRUE(tracked);

  t.feed(numbered_lines(3, 50));
  auto now = t.grid_ref(tracked);
  ASSERT_TRUE(now);
  EXPECT_EQ(text_at(t, *now), "line 1");
  // The screen row is still 1 because rows are counted from the oldest one held and none has been
  // pruned yet. The cell has left the active grid, though, so it has no active point.
  EXPECT_EQ(t.point(*now, PointSpace::screen), (Point{PointSpace::screen, 0, 1}));
  EXPECT_FALSE(t.point(*now, PointSpace::active));
}

TEST(TrackedRef, IsGoneOncePrunedAndStaysGone) {
  // A small history limit, so that the 2000 lines fed below push the oldest rows out.
  vt::Terminal t(options(80, 4, 16 * 1024));
  t.feed(numbered_lines(0, 10));
  auto tracked = t.track(*t.grid_ref(Point{PointSpace::screen, 0, 2}));
  t.feed(numbered_lines(10, 2000));
  // Makes sure the setup worked: the tracked row was number 2, so more than two rows must be
  // dropped before its loss means anything.
  ASSERT_GT(t.screen().history().dropped(), 2u);
  EXPECT_FALSE(t.grid_ref(tracked));

  // ED 3 prunes the whole history: a tracked history row is gone, the grid stays.
  auto in_history = t.track(*t.grid_ref(Point{PointSpace::screen, 0, 0}));
  auto on_grid = t.track(*t.grid_ref(Point{PointSpace::active, 0, 1}));
  // The text is saved through the tracked reference, since clearing the history renumbers the
  // screen rows and a screen point from before would name another cell.
  std::string before = text_at(t, *t.grid_ref(on_grid));
  t.feed("\x1b[3J");
  EXPECT_FALSE(t.grid_ref(in_history));
  ASSERT_TRUE(t.grid_ref(on_grid));
  EXPECT_EQ(text_at(t, *t.grid_ref(on_grid)), before);
}

TEST(TrackedRef, BelongsToItsTerminal) {
  vt::Terminal a(options(20, 5));
  vt::Terminal b(options(20, 5));
  EXPECT_NE(a.id(), b.id());
  auto ref = a.grid_ref(Point{PointSpace::active, 0, 0});
  // Both terminals have the same size and the position exists in both, so it is the terminal's id
  // that makes the reference invalid here.
  EXPECT_FALSE(b.point(*ref, PointSpace::active));
  EXPECT_FALSE(b.track(*ref));
  auto tracked = a.track(*ref);
  EXPECT_EQ(tracked.terminal(), a.id());
  EXPECT_FALSE(b.grid_ref(tracked));
  // A default-constructed reference belongs to no terminal and resolves to nothing.
  EXPECT_FALSE(a.grid_ref(vt::TrackedRef{}));
}

TEST(TrackedRef, RowsCutAwayByAResizeAreGone) {
  vt::Terminal t(options(20, 6));
  t.feed("\x1b[?1049h");  // the alternate screen keeps no history
  // "top" is on row 0 and "bottom" on row 4. The cursor then goes home, so that shrinking to 3
  // rows keeps the upper rows and cuts the lower ones.
  t.feed("top\r\n\r\n\r\n\r\nbottom\x1b[H");
  auto bottom = t.track(*t.grid_ref(Point{PointSpace::active, 0, 4}));
  auto top = t.track(*t.grid_ref(Point{PointSpace::active, 0, 0}));
  t.resize({20, 3, 1, 1});
  EXPECT_FALSE(t.grid_ref(bottom));
  t.resize({20, 6, 1, 1});
  // Growing back makes a new row 4 at the old position, but the reference was to the row that was
  // cut, so it stays gone.
  EXPECT_FALSE(t.grid_ref(bottom));
  ASSERT_TRUE(t.grid_ref(top));
  EXPECT_EQ(text_at(t, *t.grid_ref(top)), "top");
}

TEST(Viewport, ScrollbarFollowsDeltaAndBottom) {
  vt::Terminal t(options(20, 5));
  t.feed(numbered_lines(0, 20));
  auto bar = t.scrollbar();
  EXPECT_EQ(bar.total, 21u);
  // At the bottom the offset is total minus length, 21 - 5 = 16.
  EXPECT_EQ(bar.offset, 16u);
  EXPECT_EQ(bar.len, 5u);
  t.scroll_viewport_delta(-4);
  EXPECT_EQ(t.scrollbar().offset, 12u);
  // A delta past the oldest row stops at offset 0. The next step of 3 then lands on 3, so the
  // excess is not remembered.
  t.scroll_viewport_delta(-1000);
  EXPECT_EQ(t.scrollbar().offset, 0u);
  t.scroll_viewport_delta(3);
  EXPECT_EQ(t.scrollbar().offset, 3u);
  t.scroll_viewport_bottom();
  EXPECT_EQ(t.scrollbar().offset, 16u);
}

}  // namespace
