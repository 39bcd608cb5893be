// Selecting with the pointer: cell, word and line gestures, and the selected text as plain text.
#include <gtest/gtest.h>

#include "terminal-engine/vt/selection_gesture.h"
#include "terminal-engine/vt/tests/support/vt_test.h"

namespace {

using vt::Point;
using vt::PointSpace;
using vt::testing::options;

vt::GridRef at(const vt::Terminal& t, uint16_t x, uint32_t y) {
  return *t.grid_ref(Point{PointSpace::active, x, y});
}

const vt::GestureGeometry kGeometry{20, 10, 0, 100};

std::string text(const vt::Terminal& t, const std::optional<vt::Selection>& s,
                 vt::PlainTextOptions o = {}) {
  return s ? vt::format_selection(t, *s, o) : "<none>";
}

TEST(SelectionGesture, ClickCountPicksCellWordOrLine) {
  vt::Terminal t(options(20, 4));
  t.feed("echo hello,world(x)\r\n012345678901234 wrapped line\r\nnext");
  struct Case {
    uint16_t x, y;
    unsigned clicks;
    const char* selected;
  };
  const Case cases[] = {
      {6, 0, 1, "<none>"},   // a single press selects nothing yet
      {6, 0, 2, "hello"},    // a word ends at a separator
      {10, 0, 2, ","},       // a separator alone
      {1, 2, 2, "wrapped"},  // a word across a soft wrap ("wrap" | "ped")
      {3, 0, 3, "echo hello,world(x)"},
      {2, 2, 3, "012345678901234 wrapped line"},
      {1, 3, 3, "next"},
  };
  auto blanks = vt::word_at(t, at(t, 4, 0));  // a run of blanks is a word of its own
  EXPECT_EQ(blanks->start, at(t, 4, 0));
  EXPECT_EQ(blanks->end, at(t, 4, 0));
  for (const auto& c : cases) {
    vt::SelectionGesture g;
    auto s = g.press(t, at(t, c.x, c.y), c.x * 10.0, c.y * 10.0, {}, c.clicks);
    EXPECT_EQ(text(t, s), c.selected) << c.x << "," << c.y << " x" << c.clicks;
  }
}

TEST(SelectionGesture, DragExtendsInTheUnitOfThePress) {
  vt::Terminal t(options(20, 4));
  t.feed("alpha beta gamma\r\ndelta epsilon");
  vt::SelectionGesture g;
  g.press(t, at(t, 7, 0), 75, 5);
  // Half a cell on the pressed cell selects it; less does not.
  EXPECT_FALSE(g.drag(t, at(t, 7, 0), 78, 5, kGeometry));
  EXPECT_EQ(text(t, g.drag(t, at(t, 7, 0), 81, 5, kGeometry)), "e");
  EXPECT_EQ(text(t, g.drag(t, at(t, 2, 1), 25, 15, kGeometry)), "eta gamma\ndel");
  EXPECT_EQ(text(t, g.drag(t, at(t, 1, 0), 15, 5, kGeometry)), "lpha be");  // backwards
  EXPECT_EQ(text(t, g.release(t, at(t, 1, 0))), "lpha be");
  EXPECT_FALSE(g.pressed());
  EXPECT_FALSE(g.drag(t, at(t, 3, 0), 35, 5, kGeometry));  // no press, nothing

  g.press(t, at(t, 7, 0), 75, 5, {}, 2);
  EXPECT_EQ(text(t, g.drag(t, at(t, 8, 1), 85, 15, kGeometry)), "beta gamma\ndelta epsilon");
  EXPECT_EQ(text(t, g.drag(t, at(t, 0, 0), 5, 5, kGeometry)), "alpha beta");

  g.press(t, at(t, 0, 1), 5, 15, {}, 3);
  EXPECT_EQ(text(t, g.drag(t, at(t, 0, 0), 5, 5, kGeometry)), "alpha beta gamma\ndelta epsilon");
}

TEST(SelectionGesture, BehavioursReplaceTheClickMeaning) {
  vt::Terminal t(options(20, 2));
  t.feed("one two three");
  vt::SelectionGesture g;
  vt::GestureBehaviors line_first{vt::ClickBehavior::line, vt::ClickBehavior::cell,
                                  vt::ClickBehavior::cell};
  EXPECT_EQ(text(t, g.press(t, at(t, 5, 0), 55, 5, line_first)), "one two three");
}

TEST(SelectionGesture, PressedCellFollowsScrolledText) {
  vt::Terminal t(options(20, 3));
  t.feed("first line\r\n");
  vt::SelectionGesture g;
  g.press(t, at(t, 0, 0), 5, 5);
  t.feed("a\r\nb\r\nc\r\n");  // "first line" is now in the scrollback
  EXPECT_EQ(text(t, g.drag(t, at(t, 0, 0), 5, 5, kGeometry)), "first line\na\nb");
}

TEST(FormatSelection, UnwrapTrimAndRectangle) {
  vt::Terminal t(options(6, 4));
  t.feed("abcdefgh  \r\nxy    \r\nlast");
  vt::Selection all{at(t, 0, 0), at(t, 5, 3), false};
  EXPECT_EQ(text(t, all), "abcdefgh\nxy\nlast");
  EXPECT_EQ(text(t, all, {false, true}), "abcdef\ngh\nxy\nlast");
  EXPECT_EQ(text(t, all, {true, false}), "abcdefgh    \nxy    \nlast  ");
  vt::Selection block{at(t, 1, 0), at(t, 2, 2), true};
  EXPECT_EQ(text(t, block), "bc\nh\ny");
  vt::Terminal other(options(6, 4));
  EXPECT_EQ(vt::format_selection(other, all), "");
}

}  // namespace
