/*
 * Turns pointer events on terminal cells into a selection by cell, word or line, and a selection
 * into plain text. A press fixes the anchor and the unit, each drag rebuilds the selection from
 * the anchor's present place and the cell under the pointer, and a release hands over the last
 * result and clears the state. Word and line searches cross soft-wrapped rows, so a word split by
 * wrapping is still one unit.
 */
#include "terminal-engine/vt/selection_gesture.h"

#include <cmath>

#include "terminal-engine/vt/formatter.h"

namespace vt {

namespace {

enum class CharClass : uint8_t { blank, separator, word };

CharClass classify(char32_t cp) {
  // A cell with codepoint 0 counts as a space, so unwritten cells join the blank run beside them.
  if (cp == 0 || cp == ' ' || cp == '\t') return CharClass::blank;
  switch (cp) {
    case '\'': case '"': case '`': case '|': case ':': case ';': case ',': case '(':
    case ')': case '[': case ']': case '{': case '}': case '<': case '>': case '$':
    case U'\u2502':  // box-drawing vertical, as drawn between panes
      return CharClass::separator;
    default:
      return CharClass::word;
  }
}

bool before(const GridRef& a, const GridRef& b) {
  return a.row < b.row || (a.row == b.row && a.x < b.x);
}

// Gives start at or before end whichever way the pointer went; equal cells make a one-cell
// selection.
Selection ordered(const GridRef& a, const GridRef& b) {
  return before(b, a) ? Selection{b, a, false} : Selection{a, b, false};
}

// Steps through the cells of a screen along soft-wrapped lines.
struct Walker {
  const Terminal& t;

  std::optional<GridRef> next(GridRef p) const {
    RowView r = t.row(p);
    if (p.x + 1 < r.cols) return GridRef{p.terminal, p.screen, p.row, uint16_t(p.x + 1)};
    if (!r.wrapped()) return std::nullopt;
    GridRef n{p.terminal, p.screen, p.row + 1, 0};
    // A row view with no columns means there is no such row, which ends the walk even if the row
    // above is marked wrapped.
    return t.row(n).cols ? std::optional(n) : std::nullopt;
  }
  std::optional<GridRef> prev(GridRef p) const {
    if (p.x > 0) return GridRef{p.terminal, p.screen, p.row, uint16_t(p.x - 1)};
    GridRef above{p.terminal, p.screen, p.row - 1, 0};
    if (p.row == 0) return std::nullopt;
    RowView r = t.row(above);
    if (!r.cols || !r.wrapped()) return std::nullopt;
    above.x = static_cast<uint16_t>(r.cols - 1);
    return above;
  }
  // A spacer belongs to the wide character it stands for.
  CharClass class_at(const GridRef& p) const {
    Cell c = t.cell(p);
    if (c.wide() == Wide::spacer_tail && p.x > 0)
      return classify(t.cell(GridRef{p.terminal, p.screen, p.row, uint16_t(p.x - 1)}).codepoint());
    // The spacer at the end of a row takes the class of the character that moved to the next row,
    // so a word runs on across the gap.
    if (c.wide() == Wide::spacer_head) {
      auto n = next(p);
      return n ? class_at(*n) : CharClass::blank;
    }
    return classify(c.codepoint());
  }
};

}  // namespace

std::optional<Selection> word_at(const Terminal& t, const GridRef& cell) {
  if (!t.point(cell, PointSpace::screen)) return std::nullopt;
  Walker w{t};
  CharClass cls = w.class_at(cell);
  GridRef start = cell, end = cell;
  // Both walks compare classes, not characters, and stop at the end of the logical line. In "ls
  // foo|bar" a start at column 5 gives columns 3 to 5.
  while (auto p = w.prev(start)) {
    if (w.class_at(*p) != cls) break;
    start = *p;
  }
  while (auto n = w.next(end)) {
    if (w.class_at(*n) != cls) break;
    end = *n;
  }
  return Selection{start, end, false};
}

std::optional<Selection> line_at(const Terminal& t, const GridRef& cell) {
  if (!t.point(cell, PointSpace::screen)) return std::nullopt;
  GridRef start{cell.terminal, cell.screen, cell.row, 0};
  while (start.row > 0) {
    GridRef above{start.terminal, start.screen, start.row - 1, 0};
    RowView r = t.row(above);
    if (!r.cols || !r.wrapped()) break;
    start = above;
  }
  GridRef end{cell.terminal, cell.screen, cell.row, 0};
  for (;;) {
    RowView r = t.row(end);
    GridRef below{end.terminal, end.screen, end.row + 1, 0};
    if (!r.wrapped() || !t.row(below).cols) {
      // The end is the last column of the row, so trailing blanks are included.
      end.x = static_cast<uint16_t>(r.cols - 1);
      break;
    }
    end = below;
  }
  return Selection{start, end, false};
}

std::optional<Selection> SelectionGesture::press(Terminal& t, const GridRef& cell, double x,
                                                 double, const GestureBehaviors& behaviors,
                                                 unsigned click_count) {
  reset();
  // Without an anchor the gesture stays as reset() left it, and later drags return nothing.
  anchor_ = t.track(cell);
  if (!anchor_) return std::nullopt;
  behavior_ = click_count >= 3   ? behaviors.triple_click
              : click_count == 2 ? behaviors.double_click
                                 : behaviors.single_click;
  press_x_ = x;
  switch (behavior_) {
    case ClickBehavior::cell:
      break;
    case ClickBehavior::word:
      last_ = word_at(t, cell);
      break;
    case ClickBehavior::line:
      last_ = line_at(t, cell);
      break;
  }
  return last_;
}

std::optional<Selection> SelectionGesture::drag(Terminal& t, const GridRef& cell, double x,
                                                double, const GestureGeometry& geometry) {
  auto anchor = anchor_ ? t.grid_ref(anchor_) : std::nullopt;
  // These early exits leave last_ alone, so a release can still return the previous drag's
  // selection.
  if (!anchor || !t.point(cell, PointSpace::screen) || cell.screen != anchor->screen)
    return std::nullopt;
  switch (behavior_) {
    case ClickBehavior::cell:
      // Still on the pressed cell: it is selected once the pointer moved half a cell.
      if (cell == *anchor && std::abs(x - press_x_) * 2 < geometry.cell_width) {
        // With cells 10 pixels wide, a move of 4 gives 8 < 10 and selects nothing, while 5 gives
        // 10 and selects the cell. Moving back clears the selection again.
        last_.reset();
      } else {
        last_ = ordered(*anchor, cell);
      }
      break;
    case ClickBehavior::word:
    case ClickBehavior::line: {
      auto unit = behavior_ == ClickBehavior::word ? word_at : line_at;
      auto from = unit(t, *anchor);
      auto to = unit(t, cell);
      if (!from || !to) return last_;
      // The anchor's whole unit stays selected in both directions. In "one two six", pressing
      // "two" and dragging to "one" gives columns 0 to 6, to "six" columns 4 to 10.
      last_ = before(cell, *anchor) ? Selection{to->start, from->end, false}
                                    : Selection{from->start, to->end, false};
      break;
    }
  }
  return last_;
}

std::optional<Selection> SelectionGesture::release(Terminal&, const GridRef&) {
  // Taken out before reset(), which clears last_.
  auto result = std::move(last_);
  reset();
  return result;
}

// press_x_ may keep its old value, as drag() reads it only with an anchor and press() sets it
// anew.
void SelectionGesture::reset() {
  anchor_.reset();
  last_.reset();
  behavior_ = ClickBehavior::cell;
}

std::string format_selection(const Terminal& t, const Selection& s,
                             const PlainTextOptions& options) {
  auto a = t.point(s.start, PointSpace::screen);
  auto b = t.point(s.end, PointSpace::screen);
  if (!a || !b || s.start.screen != s.end.screen) return {};
  return format_plain(t, s.start.screen, a->y, a->x, b->y, b->x, s.rectangle, options.unwrap,
                      options.trim);
}

}  // namespace vt
