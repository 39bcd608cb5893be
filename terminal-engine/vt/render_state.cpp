/*
 * Turns a terminal's viewport into per-row records for drawing and works out which of them
 * changed. update() compares the terminal, size, active screen, palette and default colours with
 * those of its last call; a difference marks all rows dirty, otherwise a row is judged by its
 * identity, its own flag and its selected columns. cell() resolves a cell on demand from the row
 * view that update() stored, so update() has to run first.
 */
#include "terminal-engine/vt/render_state.h"

#include <algorithm>

#include "terminal-engine/vt/unicode.h"

namespace vt {

void RenderCell::append_text(std::string& out) const {
  if (codepoint == 0 || wide == Wide::spacer_tail || wide == Wide::spacer_head) return;
  unicode::append_utf8(out, codepoint);
  if (tail)
    for (char32_t cp : *tail) unicode::append_utf8(out, cp);
}

void RenderState::update(Terminal& t) {
  const Screen& s = t.screen();
  uint16_t rows = s.rows();
  bool full = terminal_ != &t || cols_ != s.cols() || rows_.size() != rows ||
              screen_ != t.active_screen() || palette_ != t.palette().colors;
  terminal_ = &t;
  cols_ = s.cols();
  screen_ = t.active_screen();
  palette_ = t.palette().colors;
  rows_.resize(rows);
  identities_.resize(rows);

  RenderColors colors{t.background(), t.foreground(), t.cursor_color()};
  if (colors.background != colors_.background || colors.foreground != colors_.foreground ||
      colors.cursor != colors_.cursor)
    full = true;
  colors_ = colors;

  auto selection = t.selection();
  std::optional<Point> sel_start, sel_end;
  if (selection) {
    sel_start = t.point(selection->start, PointSpace::screen);
    sel_end = t.point(selection->end, PointSpace::screen);
  }
  auto top = t.grid_ref(Point{PointSpace::viewport, 0, 0});
  uint32_t top_row = top ? t.point(*top, PointSpace::screen)->y : 0;

  bool any_dirty = full;
  for (uint16_t y = 0; y < rows; ++y) {
    RenderRow& r = rows_[y];
    RowView v = t.viewport_row(y);
    // A history row is named by its page, serial and index, a grid row by its storage slot. Slots
    // travel with their content, so after a one-line scroll row 0 shows the slot that was at row 1
    // and counts as changed.
    Identity id = v.page ? Identity{v.page, (v.page->serial() << 32) | v.page_row}
                         : Identity{v.screen, v.screen->slot(v.grid_y)};
    bool dirty = full || id != identities_[y] || (v.flags & row_flag::dirty);
    identities_[y] = id;

    std::optional<SelectionSpan> span;
    uint32_t row = top_row + y;
    if (sel_start && sel_end && row >= sel_start->y && row <= sel_end->y) {
      uint16_t last_col = static_cast<uint16_t>(cols_ - 1);
      if (selection->rectangle) {
        span = SelectionSpan{std::min(sel_start->x, sel_end->x), std::max(sel_start->x, sel_end->x)};
      } else {
        // With 80 columns, a selection from column 5 of row 10 to column 3 of row 12 gives 5 to
        // 79, 0 to 79 and 0 to 3.
        span = SelectionSpan{row == sel_start->y ? sel_start->x : uint16_t{0},
                             row == sel_end->y ? sel_end->x : last_col};
      }
    }
    if (span != r.selection) dirty = true;

    r.view = v;
    r.selection = span;
    r.wrapped = v.flags & row_flag::wrapped;
    r.has_hyperlink = v.flags & row_flag::has_link;
    // Marks add up over several updates until clear_dirty(), so a renderer that skips one loses no
    // change.
    r.dirty = r.dirty || dirty;
    any_dirty = any_dirty || dirty;
    if (v.screen) t.screen().meta(v.grid_y).flags &= ~row_flag::dirty;
  }

  RenderCursor cursor;
  auto at = t.grid_ref(Point{PointSpace::active, s.cursor.x, s.cursor.y});
  // Without a viewport point the position stays 0, 0 and visible stays false, whatever the mode
  // says.
  if (auto p = at ? t.point(*at, PointSpace::viewport) : std::nullopt) {
    cursor.in_viewport = true;
    cursor.x = p->x;
    cursor.y = static_cast<uint16_t>(p->y);
    cursor.visible = t.mode(Mode::cursor_visible);
  }
  cursor.blinking = t.mode(Mode::cursor_blinking);
  cursor.style = t.cursor_style();
  cursor.pending_wrap = s.cursor.pending_wrap;
  if (cursor.in_viewport != cursor_.in_viewport || cursor.x != cursor_.x ||
      cursor.y != cursor_.y || cursor.visible != cursor_.visible ||
      cursor.blinking != cursor_.blinking || cursor.style != cursor_.style)
    any_dirty = true;
  cursor_ = cursor;
  dirty_ = dirty_ || any_dirty;
}

RenderCell RenderState::cell(uint16_t y, uint16_t x) const {
  const RowView& v = rows_[y].view;
  RenderCell c;
  c.raw = v.cell(x);
  c.style = &terminal_->styles().get(c.raw.style);
  c.wide = c.raw.wide();
  c.fg = terminal_->resolve(c.style->fg);
  c.bg = terminal_->resolve(c.style->bg);
  c.codepoint = c.raw.codepoint();
  c.tail = v.grapheme(x);
  return c;
}

}  // namespace vt
