/*
 * Drives text selection in an Emulator with pointer events and reads the outcome back from
 * snapshots. A pointer carries the revision of the frame it was aimed at, so a test records a
 * frame with record_selection_frame before sending events that should take effect. Selections are
 * held per view under a string key and follow press, drag and release; a restored selection takes
 * a separate path with no key.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "terminal-engine/tests/support/engine_test.h"

namespace terminal_engine {
namespace selections_test {

using namespace core::terminal;

constexpr TerminalSize kSize{20, 4, 8, 16};

Emulator make() { return testing::make_emulator(kSize.cols, kSize.rows); }

// A pointer on cell (col, row) of the snapshot of `revision`.
SelectionPointer at(std::uint64_t revision, std::uint16_t col, std::uint16_t row,
                    std::uint64_t scrollback_offset = 0) {
  // The extra 2 and 3 pixels put the point inside the cell rather than on its edge: column 5 gives
  // x = 42, and 42 / 8 is 5.25, still column 5.
  return SelectionPointer{revision, kSize, scrollback_offset, col * 8.0 + 2, row * 16.0 + 3, 8, 16};
}

// View selections come even with a snapshot made without cells. A failed snapshot is recorded as a
// test failure and yields an empty map, so callers need no check of their own.
std::map<std::string, TerminalSelection> selections(Emulator& e) {
  auto s = e.snapshot_inner(false, false);
  EXPECT_TRUE(s.ok());
  return s.ok() ? s->view_selections : std::map<std::string, TerminalSelection>{};
}

TEST(Selections, DoubleClickSelectsAWordThatFollowsScrollingOutput) {
  Emulator e = make();
  e.feed("one two three\r\n");
  e.record_selection_frame(1);
  ASSERT_TRUE(e.selection_event("w", SelectionPress{at(1, 5, 0), 2}).ok());
  auto before = selections(e);
  ASSERT_EQ(before.count("w"), 1u);
  EXPECT_EQ(before["w"].text, "two");
  // "one " fills columns 0 to 3, so "two" is 4 to 6: the end point is inclusive.
  EXPECT_EQ(before["w"].start, (SelectionPoint{4, 0}));
  EXPECT_EQ(before["w"].end, (SelectionPoint{6, 0}));

  // Seven lines and the cursor's row make eight rows on a grid of four, so the selected row has
  // left the screen.
  for (int i = 0; i < 6; ++i)
    e.feed(fmt::format("more {}\r\n", i));
  auto after = selections(e);
  ASSERT_EQ(after.count("w"), 1u);
  EXPECT_EQ(after["w"].text, "two");
  // y counts from the oldest row held, not from the top of the screen, so scrolling alone does not
  // change it.
  EXPECT_EQ(after["w"].start.y, 0u); // still the oldest row held

  // The selection moved into the scrollback with its row: a window scrolled back to it sees it.
  ASSERT_TRUE(e.selection_event("w", SelectionRelease{at(1, 5, 0)}).ok());
  EXPECT_EQ(selections(e)["w"].text, "two");
}

TEST(Selections, TripleClickSelectsTheLineAndDragExtends) {
  Emulator e = make();
  e.feed("alpha beta\r\ngamma delta");
  e.record_selection_frame(7);
  ASSERT_TRUE(e.selection_event("w", SelectionPress{at(7, 2, 1), 3}).ok());
  // The blanks after the text, up to column 19, are not part of the selected line.
  EXPECT_EQ(selections(e)["w"].text, "gamma delta");

  ASSERT_TRUE(e.selection_event("w", SelectionPress{at(7, 0, 0), 1}).ok());
  EXPECT_TRUE(selections(e).empty()); // a single press clears at once
  // The anchor stays at the press, (0, 0). Column 4 of row 1 is the last letter of "gamma", and
  // the rows are joined by a newline.
  ASSERT_TRUE(e.selection_event("w", SelectionDrag{at(7, 4, 1)}).ok());
  ASSERT_TRUE(e.selection_event("w", SelectionRelease{at(7, 4, 1)}).ok());
  EXPECT_EQ(selections(e)["w"].text, "alpha beta\ngamma");
  // Dragging after the release changes nothing.
  ASSERT_TRUE(e.selection_event("w", SelectionDrag{at(7, 9, 1)}).ok());
  EXPECT_EQ(selections(e)["w"].text, "alpha beta\ngamma");
}

TEST(Selections, ViewsAreIndependent) {
  Emulator e = make();
  e.feed("left right");
  e.record_selection_frame(1);
  ASSERT_TRUE(e.selection_event("a", SelectionPress{at(1, 1, 0), 2}).ok());
  // View "a" has not released yet: a gesture in one view does not end or replace another's.
  ASSERT_TRUE(e.selection_event("b", SelectionPress{at(1, 7, 0), 2}).ok());
  auto both = selections(e);
  EXPECT_EQ(both["a"].text, "left");
  EXPECT_EQ(both["b"].text, "right");
  ASSERT_TRUE(e.selection_event("a", SelectionClear{}).ok());
  // Clearing a view that has no selection succeeds and leaves the others alone.
  ASSERT_TRUE(e.selection_event("unknown", SelectionClear{}).ok());
  auto one = selections(e);
  EXPECT_EQ(one.size(), 1u);
  EXPECT_EQ(one.count("b"), 1u);
}

TEST(Selections, PointersThatDoNotFitAreDropped) {
  Emulator e = make();
  e.feed("word");
  e.record_selection_frame(1);
  // A dropped event still returns ok, so the empty map below is what shows that nothing was
  // selected.
  EXPECT_TRUE(e.selection_event("w", SelectionPress{at(2, 1, 0), 2}).ok()); // unknown revision
  SelectionPointer nan = at(1, 1, 0);
  // NaN belongs to no column, so the press is dropped, unlike finite positions outside the grid,
  // which are clamped further down.
  nan.x = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(e.selection_event("w", SelectionPress{nan, 2}).ok());
  EXPECT_TRUE(selections(e).empty());

  ASSERT_TRUE(e.resize({30, 4, 8, 16}).ok()); // frames of the old grid no longer map
  EXPECT_TRUE(e.selection_event("w", SelectionPress{at(1, 1, 0), 2}).ok());
  EXPECT_TRUE(selections(e).empty());

  // Past the right edge counts as the last column, a negative x as the first.
  e.record_selection_frame(2);
  SelectionPointer wide{2, {30, 4, 8, 16}, 0, -50.0, 3.0, 8, 16};
  ASSERT_TRUE(e.selection_event("w", SelectionPress{wide, 1}).ok());
  wide.x = 10000;
  // No drag comes between, so the release's own position sets the end: 10000 is clamped to column
  // 29 of 30.
  ASSERT_TRUE(e.selection_event("w", SelectionRelease{wide}).ok());
  EXPECT_EQ(selections(e)["w"].text, "word");
  EXPECT_EQ(selections(e)["w"].end.x, 29);
}

TEST(Selections, StaleViewsGiveWayAtTheLimit) {
  Emulator e = make();
  e.feed("word");
  e.record_selection_frame(1);
  // Fills the limit of 256 views. Each one is released, which leaves it open to eviction.
  for (int i = 0; i < 256; ++i) {
    const std::string key = fmt::format("v{:03}", i);
    ASSERT_TRUE(e.selection_event(key, SelectionPress{at(1, 1, 0), 2}).ok());
    ASSERT_TRUE(e.selection_event(key, SelectionRelease{at(1, 1, 0)}).ok());
  }
  // Used again, v000 is no longer the oldest.
  ASSERT_TRUE(e.selection_event("v000", SelectionPress{at(1, 1, 0), 2}).ok());
  ASSERT_TRUE(e.selection_event("v000", SelectionRelease{at(1, 1, 0)}).ok());
  ASSERT_TRUE(e.selection_event("new", SelectionPress{at(1, 1, 0), 2}).ok());
  const auto s = selections(e);
  // The newcomer takes the place of v001, the least recently used once v000 has been touched
  // again.
  EXPECT_EQ(s.size(), 256u);
  EXPECT_EQ(s.count("v000"), 1u);
  EXPECT_EQ(s.count("v001"), 0u);
  EXPECT_EQ(s.count("new"), 1u);
}

TEST(Selections, DraggingViewsAreNotEvicted) {
  Emulator e = make();
  e.feed("word");
  e.record_selection_frame(1);
  // These presses are never released, so all 256 views are still in a gesture and none can give
  // way. The next view is refused with an error instead of being dropped quietly.
  for (int i = 0; i < 256; ++i)
    ASSERT_TRUE(e.selection_event(fmt::format("v{:03}", i), SelectionPress{at(1, 1, 0), 1}).ok());
  const auto refused = e.selection_event("new", SelectionPress{at(1, 1, 0), 2});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "too many terminal selection views");
}

TEST(Selections, AlternateScreenSelectionsComeAndGo) {
  Emulator e = make();
  // Mode 47 switches screens without clearing, so the text is still there on return.
  e.feed("\x1b[?47hfull screen");
  // Recorded after the switch, so that the revision stands for the alternate screen.
  e.record_selection_frame(1);
  ASSERT_TRUE(e.selection_event("w", SelectionPress{at(1, 1, 0), 2}).ok());
  auto on_alt = selections(e);
  ASSERT_EQ(on_alt.count("w"), 1u);
  EXPECT_TRUE(on_alt["w"].alternate_screen);
  e.feed("\x1b[?47l");
  // Hidden, not discarded: the same selection is back once the alternate screen returns.
  EXPECT_TRUE(selections(e).empty());
  e.feed("\x1b[?47h");
  EXPECT_EQ(selections(e)["w"].text, "full");
}

TEST(Selections, RestoredSelection) {
  Emulator e = make();
  e.feed("copy me");
  TerminalSelection restored;
  restored.start = {0, 0};
  restored.end = {3, 0};
  restored.text = "copy";
  ASSERT_TRUE(e.restore_selection(restored).ok());
  auto s = e.snapshot_inner(false, true);
  EXPECT_EQ(s->restored_selection_text, "copy");
  ASSERT_EQ(s->selection_rows.size(), 1u);
  // Row 0, columns 0 to 3, both ends included, as in the restored points.
  EXPECT_EQ(s->selection_rows[0], (RowSpan{0, 0, 3}));

  // The emulator is on its main screen, so a selection marked for the alternate one is accepted
  // but shows neither text nor rows.
  restored.alternate_screen = true;
  ASSERT_TRUE(e.restore_selection(restored).ok());
  s = e.snapshot_inner(false, true);
  EXPECT_EQ(s->restored_selection_text, std::nullopt);
  EXPECT_TRUE(s->selection_rows.empty());
}

} // namespace selections_test
} // namespace terminal_engine
