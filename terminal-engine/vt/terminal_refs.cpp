// Grid references and tracked references of a terminal (grid_ref.h).
#include <algorithm>

#include "terminal-engine/vt/terminal.h"

namespace vt {

namespace {
// Index of the top viewport row, counted from the oldest held row.
size_t viewport_top(const Screen& s) {
  size_t h = s.history().size();
  // The offset counts rows back from the bottom and is capped at the history: with 100 history
  // rows, offset 30 gives 70, offset 0 gives 100, the first active row, and offset 250 gives 0.
  return h - std::min<uint64_t>(s.viewport_offset, h);
}
}  // namespace

std::optional<GridRef> Terminal::grid_ref(ScreenKind kind, Point p) const {
  const Screen& s = screen(kind);
  if (p.x >= s.cols()) return std::nullopt;
  size_t h = s.history().size();
  size_t index = 0;
  switch (p.space) {
    case PointSpace::active:
      if (p.y >= s.rows()) return std::nullopt;
      index = h + p.y;
      break;
    case PointSpace::viewport:
      if (p.y >= s.rows()) return std::nullopt;
      index = viewport_top(s) + p.y;
      break;
    case PointSpace::screen:
      if (p.y >= h + s.rows()) return std::nullopt;
      index = p.y;
      break;
  }
  // Adding the dropped count lets the row number outlast pruning: with 50 dropped and 100 held,
  // active row 2 is row 152, and after 10 more drops point() subtracts 60 and finds it at index
  // 92.
  return GridRef{id_, kind, s.history().dropped() + index, p.x};
}

bool Terminal::row_valid(const GridRef& ref) const {
  if (ref.terminal != id_) return false;
  const Screen& s = screen(ref.screen);
  uint64_t dropped = s.history().dropped();
  return ref.row >= dropped && ref.row - dropped < s.history().size() + s.rows() &&
         ref.x < s.cols();
}

std::optional<Point> Terminal::point(const GridRef& ref, PointSpace space) const {
  if (!row_valid(ref)) return std::nullopt;
  const Screen& s = screen(ref.screen);
  uint64_t index = ref.row - s.history().dropped();
  uint64_t y = 0;
  switch (space) {
    case PointSpace::active:
      if (index < s.history().size()) return std::nullopt;
      y = index - s.history().size();
      break;
    case PointSpace::viewport: {
      size_t top = viewport_top(s);
      if (index < top || index - top >= s.rows()) return std::nullopt;
      y = index - top;
      break;
    }
    case PointSpace::screen:
      // Point holds a 32-bit y, so a larger index is refused here instead of being cut short by
      // the cast below.
      if (index > UINT32_MAX) return std::nullopt;
      y = index;
      break;
  }
  return Point{space, ref.x, static_cast<uint32_t>(y)};
}

RowView Terminal::row(const GridRef& ref) const {
  if (!row_valid(ref)) return RowView{};
  const Screen& s = screen(ref.screen);
  return line(ref.screen, ref.row - s.history().dropped());
}

std::u32string Terminal::graphemes(const GridRef& ref) const {
  RowView r = row(ref);
  Cell c = r.cell(ref.x);
  std::u32string out;
  if (c.is_empty()) return out;
  out.push_back(c.codepoint());
  if (const auto* tail = r.grapheme(ref.x)) out += *tail;
  return out;
}

std::string_view Terminal::hyperlink_uri(const GridRef& ref) const {
  const auto* link = links_.get(cell(ref).link);
  return link ? link->uri() : std::string_view();
}

TrackedRef Terminal::track(const GridRef& ref) {
  if (!row_valid(ref)) return {};
  // tracked_ holds weak pointers that stay behind when their handles die, so a sweep runs once the
  // list reaches the threshold. Setting the next threshold at twice the survivors, but at least
  // 64, keeps sweeps rare: 100 left means the next one at 200.
  if (tracked_.size() >= tracked_sweep_at_) {
    sweep_tracked(ScreenKind::primary);
    sweep_tracked(ScreenKind::alternate);
    tracked_sweep_at_ = std::max<size_t>(64, tracked_.size() * 2);
  }
  auto cell = std::make_shared<detail::TrackedCell>(
      detail::TrackedCell{id_, ref.screen, ref.row, ref.x, false});
  tracked_.push_back(cell);
  return TrackedRef(std::move(cell));
}

std::optional<GridRef> Terminal::grid_ref(const TrackedRef& ref) const {
  const auto& c = ref.cell_;
  if (!c || c->terminal != id_ || c->gone) return std::nullopt;
  const Screen& s = screen(c->screen);
  uint64_t dropped = s.history().dropped();
  // A pruned row cannot come back, so the mark goes into the shared cell, even from this const
  // method, and later lookups stop at the first test.
  if (c->row < dropped) {
    c->gone = true;
    return std::nullopt;
  }
  GridRef g{id_, c->screen, c->row, c->x};
  if (!row_valid(g)) return std::nullopt;
  return g;
}

bool Terminal::set_selection(const GridRef& a, const GridRef& b, bool rectangle) {
  if (!row_valid(a) || !row_valid(b) || a.screen != b.screen) return false;
  // The start is the earlier row, or the smaller x within one row. In a rectangle start.x can
  // still exceed end.x: row 12, x 3 and row 10, x 7 give a start at x 7 and an end at x 3.
  bool ordered = a.row < b.row || (a.row == b.row && a.x <= b.x);
  selection_.start = track(ordered ? a : b);
  selection_.end = track(ordered ? b : a);
  selection_.rectangle = rectangle;
  return true;
}

std::optional<Selection> Terminal::selection() const {
  // A selection made on the other screen stays stored and can be reported again once that screen
  // is active.
  if (!selection_.start || selection_.start.screen() != active_screen()) return std::nullopt;
  auto start = grid_ref(selection_.start);
  auto end = grid_ref(selection_.end);
  if (!start || !end) return std::nullopt;
  return Selection{*start, *end, selection_.rectangle};
}

void Terminal::sweep_tracked(ScreenKind kind) {
  const Screen& s = screen(kind);
  uint64_t first = s.history().dropped();
  uint64_t end = first + s.history().size() + s.rows();
  std::erase_if(tracked_, [](const auto& w) { return w.expired(); });
  for (const auto& w : tracked_) {
    auto c = w.lock();
    if (!c || c->screen != kind || c->gone) continue;
    if (c->row < first || c->row >= end) c->gone = true;
    // On a narrower screen the reference moves to the last column, since row_valid() refuses an x
    // past it: x 75 on 60 columns becomes 59.
    c->x = std::min<uint16_t>(c->x, s.cols() - 1);
  }
}

}  // namespace vt
