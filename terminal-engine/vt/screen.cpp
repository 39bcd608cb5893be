/*
 * Stores and edits one screen's cell grid. Grid rows are mapped through slot_ to storage rows, so
 * whole-width scrolls reorder slot numbers, while scrolls inside side margins and edits within a
 * row copy cells. Grapheme tails sit in a map keyed by storage slot and column: they follow a row
 * that scrolls but have to be carried along when a single cell moves. Rows leaving the top can be
 * pushed to history_, and resize() can pull them back when the screen grows.
 */
#include "terminal-engine/vt/screen.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace vt {

Screen::Screen(uint16_t cols, uint16_t rows, size_t history_bytes)
    : cols_(cols),
      rows_(rows),
      cells_(static_cast<size_t>(cols) * rows),
      meta_(rows),
      history_(history_bytes) {
  reset_slots();
}

void Screen::reset_slots() {
  slot_store_.assign(static_cast<size_t>(rows_) * 2, 0);
  if (slot_store_.capacity() > 2 * slot_store_.size()) slot_store_.shrink_to_fit();
  // These raw pointers are taken only after assign() and shrink_to_fit(), either of which can move
  // the storage. With 24 rows the store has 48 entries, so the window slides 24 times before it
  // must be rewound.
  slot_ = slot_store_.data();
  slot_store_end_ = slot_store_.data() + slot_store_.size();
  std::iota(slot_, slot_ + rows_, 0u);
}

const std::u32string* Screen::grapheme(uint16_t y, uint16_t x) const {
  // The flag is only a hint that saves the map lookup: erase_grapheme() leaves it set, so the
  // search can still find nothing.
  if (!(meta(y).flags & row_flag::has_grapheme)) return nullptr;
  auto it = graphemes_.find(key(y, x));
  return it == graphemes_.end() ? nullptr : &it->second;
}

bool Screen::append_grapheme(uint16_t y, uint16_t x, char32_t cp) {
  std::u32string& tail = graphemes_[key(y, x)];
  if (tail.size() >= kMaxGraphemeTail) return false;
  // Grown in steps that end at the bound, not past it.
  if (tail.size() == tail.capacity()) tail.reserve(std::min(kMaxGraphemeTail, 2 * tail.size()));
  tail.push_back(cp);
  row(y)[x].bits |= Cell::kGraphemeBit;
  meta(y).flags |= row_flag::has_grapheme;
  return true;
}

void Screen::erase_grapheme(uint16_t y, uint16_t x) {
  Cell& c = row(y)[x];
  if (!c.has_grapheme()) return;
  graphemes_.erase(key(y, x));
  c.bits &= ~Cell::kGraphemeBit;
  release_graphemes_if_empty();
}

void Screen::drop_graphemes_of(uint32_t slot) {
  auto& m = meta_[slot];
  for (uint16_t x = 0; x < cols_; ++x) graphemes_.erase(slot * cols_ + x);
  m.flags &= ~row_flag::has_grapheme;
  release_graphemes_if_empty();
}

void Screen::fill(uint16_t y, uint16_t x0, uint16_t x1, Cell blank) {
  if (x0 >= x1) return;
  auto& m = meta(y);
  Cell* r = row(y);
  if (m.flags & row_flag::has_grapheme) {
    for (uint16_t x = x0; x < x1; ++x)
      if (r[x].has_grapheme()) graphemes_.erase(key(y, x));
    release_graphemes_if_empty();
  }
  if (blank == Cell{}) {
    // Cells from used on are zero already, so only the part below it is written. With used 50,
    // blanking [20, 80) clears 20 to 49 and lowers used to 20; blanking [20, 30) leaves it at 50.
    uint16_t end = std::min(x1, m.used);
    if (end > x0 && end - x0 <= 8) {
      for (uint16_t x = x0; x < end; ++x) r[x] = Cell{};
    } else if (x0 < end) {
      std::memset(static_cast<void*>(r + x0), 0, (end - x0) * sizeof(Cell));
    }
    if (x1 >= m.used) m.used = std::min(m.used, x0);
  } else {
    std::fill(r + x0, r + x1, blank);
    m.used = std::max(m.used, x1);
  }
  m.flags |= row_flag::dirty;
}

void Screen::move_row_to_history(uint16_t y) {
  const auto& m = meta(y);
  // RenderState::update() clears the dirty flag on grid rows only, so a history row that kept it
  // would show as changed at every update.
  const auto flags = static_cast<uint16_t>(m.flags & ~row_flag::dirty);
  if (!(m.flags & row_flag::has_grapheme)) {
    if (Cell* dst = history_.push_row(cols_, m.used, flags)) screen_detail::copy_cells(dst, row(y), m.used);
    return;
  }
  auto slot = history_.push(cols_, m.used);
  if (!slot.page) return;
  Cell* dst = slot.page->row(slot.index);
  const Cell* src = row(y);
  std::memcpy(static_cast<void*>(dst), src, m.used * sizeof(Cell));
  slot.page->meta(slot.index).flags = flags;
  // Tails are looked up by the row's current slot, so this has to run before the slots are
  // reordered.
  for (uint16_t x = 0; x < m.used; ++x) {
    if (!src[x].has_grapheme()) continue;
    auto it = graphemes_.find(key(y, x));
    if (it != graphemes_.end()) history_.set_grapheme(slot, x, it->second);
  }
  // The tails count toward the history's limit: with them it may now drop its oldest rows.
  history_.trim();
}

// Runs after the slots were reordered: row y now names the storage of a row that scrolled off, and
// its old used length tells how much there is to clear. A blank that is not all-zero has to be
// written across the full width instead.
void Screen::clear_scrolled_row(uint16_t y, Cell blank) {
  const uint32_t slot = slot_[y];
  RowMeta& m = meta_[slot];
  drop_row_graphemes(slot);
  Cell* r = cells_.data() + static_cast<size_t>(slot) * cols_;
  if (blank.bits == 0 && blank.style == 0 && blank.link == 0) {
    screen_detail::clear_cells(r, m.used);
    m.used = 0;
  } else {
    std::fill(r, r + cols_, blank);
    m.used = cols_;
  }
  m.flags = row_flag::dirty;
}

void Screen::scroll_up(uint16_t top, uint16_t bottom, uint16_t n, Cell blank, bool to_history) {
  if (top > bottom) return;
  uint16_t height = bottom - top + 1;
  n = std::min(n, height);
  if (n == 0) return;
  if (to_history)
    for (uint16_t i = 0; i < n; ++i) move_row_to_history(top + i);
  if (n == 1) {
    // The common case, one line feed at the bottom: move slot numbers, not rows.
    uint32_t first = slot_[top];
    if (top == 0 && bottom == rows_ - 1) {
      // The whole grid: slide the window of slots by one.
      if (slot_ + rows_ == slot_store_end_) rewind_slots();
      ++slot_;
    } else {
      std::memmove(slot_ + top, slot_ + top + 1, (bottom - top) * sizeof(uint32_t));
    }
    slot_[bottom] = first;
    clear_scrolled_row(bottom, blank);
    return;
  }
  // For rows 2 to 6 and n = 2, slots a b c d e become c d e a b, and rows 5 and 6 are then cleared
  // for reuse.
  std::rotate(slot_ + top, slot_ + top + n, slot_ + bottom + 1);
  for (uint16_t y = bottom - n + 1; y <= bottom; ++y) clear_scrolled_row(y, blank);
}

void Screen::rewind_slots() {
  std::memmove(slot_store_.data(), slot_, rows_ * sizeof(uint32_t));
  slot_ = slot_store_.data();
}

void Screen::scroll_down(uint16_t top, uint16_t bottom, uint16_t n, Cell blank) {
  if (top > bottom) return;
  uint16_t height = bottom - top + 1;
  n = std::min(n, height);
  if (n == 0) return;
  if (n == 1) {
    uint32_t last = slot_[bottom];
    std::memmove(slot_ + top + 1, slot_ + top, (bottom - top) * sizeof(uint32_t));
    slot_[top] = last;
  } else {
    std::rotate(slot_ + top, slot_ + bottom + 1 - n, slot_ + bottom + 1);
  }
  for (uint16_t y = top; y < top + n; ++y) clear_scrolled_row(y, blank);
}

void Screen::copy_cell(uint16_t y, uint16_t x, uint16_t ty, uint16_t tx) {
  Cell c = row(y)[x];
  erase_grapheme(ty, tx);
  row(ty)[tx] = c;
  if (c.has_grapheme()) {
    // The bit is set again by append_grapheme(), so the copy carries it only if a tail was found.
    // The map keeps references to its elements valid while it grows, so *g can be read during the
    // inserts.
    row(ty)[tx].bits &= ~Cell::kGraphemeBit;
    if (const auto* g = grapheme(y, x))
      for (char32_t cp : *g) append_grapheme(ty, tx, cp);
  }
  if (!(c == Cell{})) touch(ty, tx + 1);
}

void Screen::scroll_up_rect(uint16_t top, uint16_t bottom, uint16_t left, uint16_t right,
                            uint16_t n, Cell blank) {
  if (top > bottom || left > right) return;
  n = std::min<uint16_t>(n, bottom - top + 1);
  // Slots move whole rows, so side margins force a copy by cell. Going from the top down reads row
  // y + n before it is overwritten: for rows 0 to 9 and n = 3, rows 0 to 6 take 3 to 9 and rows 7
  // to 9 are filled.
  for (uint16_t y = top; y + n <= bottom; ++y) {
    for (uint16_t x = left; x <= right; ++x) copy_cell(y + n, x, y, x);
    meta(y).flags |= row_flag::dirty;
  }
  for (uint16_t y = bottom + 1 - n; y <= bottom; ++y) fill(y, left, right + 1, blank);
}

void Screen::scroll_down_rect(uint16_t top, uint16_t bottom, uint16_t left, uint16_t right,
                              uint16_t n, Cell blank) {
  if (top > bottom || left > right) return;
  n = std::min<uint16_t>(n, bottom - top + 1);
  // Bottom up here, because the source rows lie above their targets.
  for (int y = bottom; y - n >= top; --y) {
    for (uint16_t x = left; x <= right; ++x) copy_cell(y - n, x, y, x);
    meta(y).flags |= row_flag::dirty;
  }
  for (uint16_t y = top; y < top + n; ++y) fill(y, left, right + 1, blank);
}

void Screen::insert_cells(uint16_t y, uint16_t x, uint16_t right, uint16_t n, Cell blank) {
  if (x > right) return;
  n = std::min<uint16_t>(n, right - x + 1);
  Cell* r = row(y);
  auto& m = meta(y);
  if (m.flags & row_flag::has_grapheme) {
    // Right to left, so that a source cell is copied before it is overwritten. With x = 10, right
    // = 79 and n = 4, cells 10 to 75 move to 14 to 79 and the last four are lost.
    for (int i = right; i >= x + n; --i) copy_cell(y, i - n, y, i);
  } else {
    std::memmove(static_cast<void*>(r + x + n), r + x, (right + 1 - x - n) * sizeof(Cell));
  }
  // Content that moved right lengthens the row, at most to the margin: used 30 becomes 34 for n =
  // 4, and a used length already past the margin stays.
  if (m.used > x) m.used = std::max<uint16_t>(m.used, std::min<int>(m.used + n, right + 1));
  // The vacated cells still name the tails that moved right; fill() drops those entries.
  fill(y, x, x + n, blank);
}

void Screen::delete_cells(uint16_t y, uint16_t x, uint16_t right, uint16_t n, Cell blank) {
  if (x > right) return;
  n = std::min<uint16_t>(n, right - x + 1);
  Cell* r = row(y);
  auto& m = meta(y);
  if (m.flags & row_flag::has_grapheme) {
    for (uint16_t i = x; i + n <= right; ++i) copy_cell(y, i + n, y, i);
  } else {
    std::memmove(static_cast<void*>(r + x), r + x + n, (right + 1 - x - n) * sizeof(Cell));
  }
  uint16_t from = right + 1 - n;
  if (!(blank == Cell{})) m.used = std::max<uint16_t>(m.used, right + 1);
  fill(y, from, right + 1, blank);
}

void Screen::split_wide(uint16_t y, uint16_t x) {
  if (x >= cols_) return;
  Cell* r = row(y);
  Wide w = r[x].wide();
  if (w == Wide::spacer_tail && x > 0) {
    // A write on the right half orphans the left one, so both are blanked in their own styles. The
    // tail is erased while the cell still has the bit that erase_grapheme() checks.
    erase_grapheme(y, x - 1);
    r[x - 1] = Cell{0, r[x - 1].style, 0};
    r[x] = Cell{0, r[x].style, 0};
  } else if (w == Wide::wide && x + 1 < cols_) {
    r[x + 1] = Cell{0, r[x + 1].style, 0};
  }
}

// Copies the surviving rows out, rebuilds the storage at the new size and puts them back. Both
// sizes must be at least 1, because rows - 1 and cols - 1 serve as limits for the cursors.
void Screen::resize(uint16_t cols, uint16_t rows, bool use_history) {
  struct Line {
    std::vector<Cell> cells;
    RowMeta meta;
    std::vector<std::pair<uint16_t, std::u32string>> graphemes;
  };
  auto take_grid_row = [&](uint16_t y) {
    Line line;
    const auto& m = meta(y);
    line.cells.assign(row(y), row(y) + m.used);
    line.meta = m;
    if (m.flags & row_flag::has_grapheme)
      for (uint16_t x = 0; x < m.used; ++x)
        if (const auto* g = grapheme(y, x)) line.graphemes.emplace_back(x, *g);
    return line;
  };

  std::vector<Line> lines;
  lines.reserve(std::max(rows, rows_));
  uint16_t cursor_y = cursor.y;
  uint16_t first = 0;
  // Shrinking from 24 to 10 rows with the cursor on row 15 gives first = 6: rows 6 to 15 stay, the
  // cursor lands on row 9, and rows 16 to 23 are dropped.
  if (rows < rows_ && cursor.y >= rows) first = cursor.y - rows + 1;
  if (use_history) {
    for (uint16_t y = 0; y < first; ++y) move_row_to_history(y);
  } else {
    history_.note_dropped(first);  // keeps absolute row numbers of the rows below
  }
  for (uint16_t y = first; y < rows_ && lines.size() < rows; ++y) lines.push_back(take_grid_row(y));
  cursor_y -= first;

  // Grow: rows come back from the history on top.
  std::vector<Line> pulled;
  if (use_history) {
    while (lines.size() + pulled.size() < rows && history_.size() > 0) {
      auto h = history_.back();
      Line line;
      uint16_t used = h.meta().used;
      line.cells.assign(h.cells(), h.cells() + used);
      line.meta = h.meta();
      if (line.meta.flags & row_flag::has_grapheme)
        for (uint16_t x = 0; x < used; ++x)
          if (const auto* g = h.page->grapheme(h.index, x)) line.graphemes.emplace_back(x, *g);
      pulled.push_back(std::move(line));
      // Popped only after its cells and tails were copied. Rows come newest first, which is why
      // pulled is placed in reverse below.
      history_.pop();
      ++cursor_y;
    }
  }

  // From here row() and key() work with the new width, so everything in the old layout must have
  // been read by now.
  cols_ = cols;
  rows_ = rows;
  cells_.assign(static_cast<size_t>(cols) * rows, Cell{});
  meta_.assign(rows, RowMeta{});
  // A screen made smaller gives the memory of its larger grid back.
  if (cells_.capacity() > 2 * cells_.size()) cells_.shrink_to_fit();
  if (meta_.capacity() > 2 * meta_.size()) meta_.shrink_to_fit();
  reset_slots();
  graphemes_ = decltype(graphemes_)();

  uint16_t y = 0;
  auto place = [&](Line& line) {
    uint16_t n = static_cast<uint16_t>(std::min<size_t>(line.cells.size(), cols));
    Cell* r = row(y);
    std::copy_n(line.cells.begin(), n, r);
    // A cut from 80 to 79 columns can leave a wide character's left half in column 78 without its
    // right half. It becomes blank, and its tail is skipped below because the grapheme bit is
    // gone.
    if (n > 0 && n == cols && r[n - 1].wide() == Wide::wide) r[n - 1] = Cell{0, r[n - 1].style, 0};
    auto& m = meta(y);
    m.used = n;
    m.flags = static_cast<uint16_t>((line.meta.flags & ~row_flag::has_grapheme) | row_flag::dirty);
    for (auto& [x, g] : line.graphemes)
      if (x < n && r[x].has_grapheme()) {
        graphemes_[key(y, x)] = std::move(g);
        m.flags |= row_flag::has_grapheme;
      }
    for (uint16_t x = 0; x < n; ++x)
      if (r[x].has_grapheme() && !graphemes_.count(key(y, x))) r[x].bits &= ~Cell::kGraphemeBit;
    ++y;
  };
  for (auto it = pulled.rbegin(); it != pulled.rend(); ++it) place(*it);
  for (auto& line : lines) place(line);

  cursor.y = std::min<uint16_t>(cursor_y, rows - 1);
  cursor.x = std::min<uint16_t>(cursor.x, cols - 1);
  cursor.pending_wrap = false;
  saved.x = std::min<uint16_t>(saved.x, cols - 1);
  saved.y = std::min<uint16_t>(saved.y, rows - 1);
  // Rows pulled back have shortened the history, so the old offset could reach above its oldest
  // row.
  viewport_offset = std::min<uint64_t>(viewport_offset, history_.size());
}

void Screen::reset() {
  std::fill(cells_.begin(), cells_.end(), Cell{});
  // Slots can return to their initial order because all storage rows are blank now.
  reset_slots();
  std::fill(meta_.begin(), meta_.end(), RowMeta{0, row_flag::dirty});
  graphemes_ = decltype(graphemes_)();
  history_.clear();
  cursor = Cursor{};
  saved = SavedCursor{};
  has_saved = false;
  kitty_flags.fill(0);
  kitty_index = 0;
  viewport_offset = 0;
}

}  // namespace vt
