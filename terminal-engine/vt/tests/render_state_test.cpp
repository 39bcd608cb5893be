// Render state: which rows changed since the last update, what each cell shows, where the
// selection and the cursor are.
#include <gtest/gtest.h>

#include "terminal-engine/vt/render_state.h"
#include "terminal-engine/vt/tests/support/vt_test.h"

namespace {

using vt::Point;
using vt::PointSpace;
using vt::testing::options;

// Updates, collects the dirty rows and clears the marks, so each call reports what changed since
// the call before. A test that needs the marks afterwards must call update itself.
std::vector<uint16_t> dirty_rows(vt::RenderState& r, vt::Terminal& t) {
  r.update(t);
  std::vector<uint16_t> out;
  for (uint16_t y = 0; y < r.rows(); ++y)
    if (r.row(y).dirty) out.push_back(y);
  r.clear_dirty();
  return out;
}

// Reads the row through the render state's own cells, not the terminal's, so it shows what a
// renderer would draw.
std::string row_text(const vt::RenderState& r, uint16_t y) {
  std::string s;
  for (uint16_t x = 0; x < r.cols(); ++x) {
    auto c = r.cell(y, x);
    if (c.raw.is_spacer()) continue;
    // A blank cell has code point 0. It is written as a space to keep later text in its column.
    if (c.codepoint == 0) s += ' ';
    c.append_text(s);
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

TEST(RenderState, MarksOnlyTheRowsThatChanged) {
  vt::Terminal t(options(10, 4));
  vt::RenderState r;
  // A new render state has shown nothing yet, so the first update marks all rows.
  EXPECT_EQ(dirty_rows(r, t), (std::vector<uint16_t>{0, 1, 2, 3}));
  EXPECT_FALSE(r.dirty());
  EXPECT_EQ(dirty_rows(r, t), (std::vector<uint16_t>{}));

  t.feed("\x1b[3;1Hx");
  // Row 3 in the sequence is one-based, so index 2 is marked. The cursor moved as well, but that
  // adds no row.
  EXPECT_EQ(dirty_rows(r, t), (std::vector<uint16_t>{2}));

  // A scroll moves every row's content up.
  t.feed("\x1b[4;1H\nnew");
  EXPECT_EQ(dirty_rows(r, t), (std::vector<uint16_t>{0, 1, 2, 3}));
  // The "x" has moved up from index 2 to 1 with the scroll.
  EXPECT_EQ(row_text(r, 1), "x");
  EXPECT_EQ(row_text(r, 3), "new");

  // So does moving the viewport, and the cursor alone marks the state but no row.
  t.scroll_viewport_delta(-1);
  EXPECT_EQ(dirty_rows(r, t), (std::vector<uint16_t>{0, 1, 2, 3}));
  t.scroll_viewport_bottom();
  // Going back to the bottom changes what the viewport shows. These marks are consumed here so
  // that the next check sees the cursor move alone.
  r.update(t);
  r.clear_dirty();
  t.feed("\x1b[H");
  EXPECT_EQ(dirty_rows(r, t), (std::vector<uint16_t>{}));
  r.update(t);
  // An update with nothing new must not set the flag again after it was cleared.
  EXPECT_FALSE(r.dirty());
  t.feed("\x1b[2;2H");
  r.update(t);
  // Here the state is read before the marks are cleared, which dirty_rows would have done.
  EXPECT_TRUE(r.dirty());
}

TEST(RenderState, CellsCarryTextWidthStyleAndColours) {
  vt::Terminal t(options(10, 3));
  // "A" is bold with palette colour 1. The 0 that starts the next sequence drops the bold before
  // "B" gets a direct foreground and palette background 4.
  t.feed("\x1b[1;31m" "A" "\x1b[0;38;2;1;2;3;44m" "B" "\x1b[0m" "\xe4\xb8\xad" "e\xcc\x81");
  vt::RenderState r;
  r.update(t);
  auto a = r.cell(0, 0);
  EXPECT_EQ(a.codepoint, U'A');
  EXPECT_TRUE(a.style->has(vt::attr::bold));
  // Palette colours arrive already resolved to RGB. Bold leaves the entry at 1 and does not pick a
  // brighter one.
  EXPECT_EQ(a.fg, t.palette().colors[1]);
  // A cell without a background colour reports none, rather than the default background.
  EXPECT_FALSE(a.bg);
  auto b = r.cell(0, 1);
  EXPECT_EQ(b.fg, (vt::Rgb{1, 2, 3}));
  EXPECT_EQ(b.bg, t.palette().colors[4]);
  EXPECT_FALSE(b.style->has(vt::attr::bold));
  EXPECT_EQ(r.cell(0, 2).wide, vt::Wide::wide);
  EXPECT_EQ(r.cell(0, 3).wide, vt::Wide::spacer_tail);
  std::string text;
  // The wide character takes columns 2 and 3, so the accented letter is at 4. Its combining mark
  // comes with it.
  r.cell(0, 4).append_text(text);
  EXPECT_EQ(text, "e\xcc\x81");
  EXPECT_EQ(r.cell(0, 9).codepoint, 0u);  // past the stored cells
  EXPECT_EQ(r.colors().foreground, t.foreground());
  EXPECT_EQ(r.colors().background, t.background());
}

TEST(RenderState, RowFlagsForWrapAndHyperlinks) {
  vt::Terminal t(options(5, 4));
  t.feed("abcdefg\r\n\x1b]8;;https://x.org\x1b\\link\x1b]8;;\x1b\\");
  vt::RenderState r;
  r.update(t);
  // Seven letters on five columns wrap once: row 0 continues on row 1, which ends with a real line
  // break. The link text is therefore on row 2.
  EXPECT_TRUE(r.row(0).wrapped);
  EXPECT_FALSE(r.row(1).wrapped);
  EXPECT_FALSE(r.row(0).has_hyperlink);
  EXPECT_TRUE(r.row(2).has_hyperlink);
}

TEST(RenderState, SelectionSpansPerRowAndFollowingTheText) {
  vt::Terminal t(options(8, 4, 1 << 20));
  t.feed("one\r\ntwo\r\nthree\r\nfour");
  auto a = *t.grid_ref(Point{PointSpace::active, 5, 2});
  auto b = *t.grid_ref(Point{PointSpace::active, 1, 0});  // given in reverse order
  // The last argument chooses between a selection that runs with the text and a rectangular one.
  ASSERT_TRUE(t.set_selection(a, b, false));
  vt::RenderState r;
  r.update(t);
  // Both ends of a span are inclusive. The first row runs from column 1 to the last column, 7, the
  // middle row is full, and the last row stops at column 5.
  EXPECT_EQ(r.row(0).selection, (vt::SelectionSpan{1, 7}));
  EXPECT_EQ(r.row(1).selection, (vt::SelectionSpan{0, 7}));
  EXPECT_EQ(r.row(2).selection, (vt::SelectionSpan{0, 5}));
  EXPECT_FALSE(r.row(3).selection);

  ASSERT_TRUE(t.set_selection(a, b, true));
  r.update(t);
  // As a rectangle, each row has the same columns, 1 to 5, taken from the two corners.
  EXPECT_EQ(r.row(0).selection, (vt::SelectionSpan{1, 5}));
  EXPECT_EQ(r.row(1).selection, (vt::SelectionSpan{1, 5}));

  // Two more lines scroll the selection up by two rows.
  t.feed("\r\n\r\n");
  r.update(t);
  // The cursor was on the bottom row, so both line feeds scroll. The selection's third row is now
  // at index 0 and the other two are in scrollback.
  EXPECT_EQ(r.row(0).selection, (vt::SelectionSpan{1, 5}));
  EXPECT_FALSE(r.row(1).selection);

  // The selection belongs to the primary screen.
  t.feed("\x1b[?1049h");
  r.update(t);
  EXPECT_FALSE(r.row(0).selection);
  t.feed("\x1b[?1049l");
  r.update(t);
  // Leaving the alternate screen brings the selection back: it was hidden, not cleared.
  EXPECT_TRUE(r.row(0).selection);
  t.clear_selection();
  r.update(t);
  EXPECT_FALSE(r.row(0).selection);
}

TEST(RenderState, CursorInAndOutOfTheViewport) {
  vt::Terminal t(options(10, 3));
  // Four lines on three rows leave one in scrollback and put the "4" on the bottom row. The last
  // sequence asks for a blinking bar.
  t.feed("1\r\n2\r\n3\r\n4\x1b[5 q");
  vt::RenderState r;
  r.update(t);
  EXPECT_TRUE(r.cursor().in_viewport);
  EXPECT_EQ(r.cursor().x, 1);
  EXPECT_EQ(r.cursor().y, 2);
  EXPECT_TRUE(r.cursor().visible);
  EXPECT_TRUE(r.cursor().blinking);
  EXPECT_EQ(r.cursor().style, vt::CursorStyle::bar);

  t.scroll_viewport_delta(-1);  // the cursor's row leaves the bottom of the viewport
  r.update(t);
  EXPECT_FALSE(r.cursor().in_viewport);
  // A cursor outside the viewport counts as not visible, even though the program has not hidden
  // it.
  EXPECT_FALSE(r.cursor().visible);

  t.scroll_viewport_bottom();
  t.feed("\x1b[?25l");
  r.update(t);
  // The reverse case: hiding the cursor leaves its position valid, so the two fields must be read
  // separately.
  EXPECT_TRUE(r.cursor().in_viewport);
  EXPECT_FALSE(r.cursor().visible);
}

}  // namespace
