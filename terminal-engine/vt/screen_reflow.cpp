// Resizing the primary screen to a new width: soft-wrapped lines are joined and wrapped again at
// the new width, over the whole scrollback, and every position of interest follows its character.
#include <algorithm>

#include "terminal-engine/vt/screen.h"

namespace vt {

namespace {

struct SourceRow {
  const Cell* cells;
  uint16_t used;
  uint16_t cols;
  uint16_t flags;
  const Page* page;  // history row, else grid row
  uint32_t index;    // page row or grid row
};

struct OutRow {
  size_t begin;  // in the output cell buffer
  uint16_t used;
  uint16_t flags;
};

struct OutGrapheme {
  size_t row;
  uint16_t x;
  const std::u32string* tail;
};

// A line's rows after rewrapping: where each starts in the line's cells.
struct LineLayout {
  size_t first_row = 0;  // output row of the line's first row
  size_t starts_at = 0;  // index of its first start in the shared start list
  uint32_t rows = 0;
  uint32_t length = 0;  // cells of text
};

}  // namespace

void Screen::reflow(uint16_t cols, uint16_t rows, std::span<ReflowPoint* const> points) {
  const size_t h = history_.size();
  // Grid rows below both the cursor and the last written row are padding, not text.
  uint16_t last = cursor.y;
  for (uint16_t y = rows_; y-- > last + 1;) {
    if (meta(y).used > 0 || (meta(y).flags & row_flag::wrapped)) {
      last = y;
      break;
    }
  }

  std::vector<SourceRow> src;
  src.reserve(h + last + 1);
  for (const auto& page : history_.pages())
    for (uint32_t r = 0; r < page->size(); ++r)
      src.push_back({page->row(r), std::min(page->meta(r).used, page->cols()), page->cols(),
                     page->meta(r).flags, page.get(), r});
  for (uint16_t y = 0; y <= last; ++y)
    src.push_back({row(y), meta(y).used, cols_, meta(y).flags, nullptr, y});

  auto tail_of = [&](const SourceRow& r, uint16_t x) -> const std::u32string* {
    if (!r.cells[x].has_grapheme()) return nullptr;
    return r.page ? r.page->grapheme(r.index, x) : grapheme(static_cast<uint16_t>(r.index), x);
  };

  // Where each source row starts: its line and its offset in the line's cells.
  std::vector<uint32_t> row_line(src.size());
  std::vector<uint32_t> row_offset(src.size());

  std::vector<Cell> out_cells;
  std::vector<OutRow> out_rows;
  std::vector<OutGrapheme> out_graphemes;
  std::vector<LineLayout> lines;
  std::vector<uint32_t> starts;

  std::vector<Cell> line;
  std::vector<std::pair<uint32_t, const std::u32string*>> line_tails;
  size_t i = 0;
  while (i < src.size()) {
    line.clear();
    line_tails.clear();
    uint16_t first_flags = src[i].flags;
    // Join the rows of one logical line.
    for (;;) {
      const SourceRow& r = src[i];
      bool wrapped = (r.flags & row_flag::wrapped) && i + 1 < src.size();
      row_line[i] = static_cast<uint32_t>(lines.size());
      row_offset[i] = static_cast<uint32_t>(line.size());
      uint16_t take = r.used;
      if (wrapped) {
        // A wrapped row counts its full width, less a spacer left where a wide character did
        // not fit.
        take = r.cols;
        if (r.used == r.cols && r.cells[r.cols - 1].wide() == Wide::spacer_head) --take;
      }
      for (uint16_t x = 0; x < take; ++x) {
        if (x >= r.used) {
          line.push_back(Cell{});
          continue;
        }
        if (const auto* t = tail_of(r, x))
          line_tails.emplace_back(static_cast<uint32_t>(line.size()), t);
        line.push_back(r.cells[x]);
      }
      ++i;
      if (!wrapped) break;
    }
    if (cols < 2) {
      // Nothing wide fits: wide characters turn narrow and lose their spacers.
      size_t w = 0;
      size_t t = 0;  // the tails are in the order of their cells
      for (size_t r = 0; r < line.size(); ++r) {
        if (line[r].wide() == Wide::spacer_tail) continue;
        while (t < line_tails.size() && line_tails[t].first < r) ++t;
        if (t < line_tails.size() && line_tails[t].first == r)
          line_tails[t].first = static_cast<uint32_t>(w);
        line[w] = line[r];
        line[w++].set_wide(Wide::narrow);
      }
      line.resize(w);
    }

    LineLayout layout;
    layout.first_row = out_rows.size();
    layout.starts_at = starts.size();
    layout.length = static_cast<uint32_t>(line.size());
    size_t tail_i = 0;
    size_t pos = 0;
    do {
      size_t n = std::min<size_t>(cols, line.size() - pos);
      bool head = false;
      if (n == cols && pos + n < line.size() && line[pos + n - 1].wide() == Wide::wide) {
        --n;
        head = true;
      }
      starts.push_back(static_cast<uint32_t>(pos));
      OutRow row{out_cells.size(), static_cast<uint16_t>(n + head), 0};
      for (size_t x = 0; x < n; ++x) {
        Cell c = line[pos + x];
        if (c.link) row.flags |= row_flag::has_link;
        out_cells.push_back(c);
      }
      while (tail_i < line_tails.size() && line_tails[tail_i].first < pos + n) {
        out_graphemes.push_back({out_rows.size(),
                                 static_cast<uint16_t>(line_tails[tail_i].first - pos),
                                 line_tails[tail_i].second});
        row.flags |= row_flag::has_grapheme;
        ++tail_i;
      }
      if (head) {
        Cell spacer{};
        spacer.set_wide(Wide::spacer_head);
        out_cells.push_back(spacer);
      }
      if (pos == 0) {
        row.flags |= first_flags & row_flag::prompt_mask;
      } else {
        row.flags |= row_flag::wrap_continuation;
      }
      pos += n;
      if (pos < line.size()) row.flags |= row_flag::wrapped;
      out_rows.push_back(row);
      ++layout.rows;
    } while (pos < line.size());
    lines.push_back(layout);
  }

  // Output row and column of offset k of line l; past the text, the line's last row.
  struct Mapped {
    size_t row;
    size_t col;  // may reach or pass the new width past the text
    size_t row_start;
    size_t prev_start;  // start of the row before in the same line (or row_start)
  };
  auto map = [&](uint32_t l, size_t k) {
    const LineLayout& L = lines[l];
    const uint32_t* s = starts.data() + L.starts_at;
    size_t j = std::upper_bound(s, s + L.rows, k) - s - 1;
    return Mapped{L.first_row + j, k - s[j], s[j], j > 0 ? s[j - 1] : s[j]};
  };

  // Positions to carry, counted in output rows; SIZE_MAX for none.
  const size_t n_rows = out_rows.size();
  auto carry = [&](uint64_t row, uint16_t x, size_t& out_row, uint16_t& out_x) {
    if (row >= src.size()) {  // padding below the text keeps its distance
      out_row = n_rows - 1 + (row - (src.size() - 1));
      out_x = std::min<uint16_t>(x, cols - 1);
      return;
    }
    auto m = map(row_line[row], row_offset[row] + x);
    out_row = m.row;
    out_x = static_cast<uint16_t>(std::min<size_t>(m.col, cols - 1));
  };

  const size_t grid_first = n_rows > rows ? n_rows - rows : 0;

  // The cursor. Right after the text at the end of a full row it waits with a pending wrap, as
  // it would have had the text been written at this width.
  size_t cursor_row = 0;
  uint16_t cursor_x = 0;
  bool pending = false;
  {
    uint64_t r = h + cursor.y;
    uint32_t l = row_line[r];
    size_t k = row_offset[r] + cursor.x + (cursor.pending_wrap ? 1 : 0);
    auto m = map(l, k);
    cursor_row = m.row;
    cursor_x = static_cast<uint16_t>(std::min<size_t>(m.col, cols - 1));
    if (m.col >= cols) {
      pending = k <= lines[l].length;
    } else if (cursor.pending_wrap && m.col == 0 && m.row_start > 0) {
      cursor_row = m.row - 1;
      cursor_x = static_cast<uint16_t>(m.row_start - m.prev_start - 1);
      pending = true;
    }
  }
  size_t saved_row = 0;
  uint16_t saved_x = 0;
  carry(h + saved.y, saved.x, saved_row, saved_x);
  size_t view_row = 0;
  uint16_t view_x = 0;
  bool view_pinned = viewport_offset > 0;
  if (view_pinned) carry(h - std::min<uint64_t>(viewport_offset, h), 0, view_row, view_x);

  std::vector<std::pair<size_t, uint16_t>> mapped(points.size());
  for (size_t p = 0; p < points.size(); ++p)
    if (!points[p]->gone) carry(points[p]->row, points[p]->x, mapped[p].first, mapped[p].second);

  // The new history: every output row above the grid, under the same byte limit.
  History fresh(history_.max_bytes());
  const uint64_t base = history_.dropped() + h;
  fresh.note_dropped(base);
  size_t g = 0;
  auto copy_row = [&](size_t r, Cell* dst, auto&& set_tail) {
    const OutRow& o = out_rows[r];
    std::copy_n(out_cells.data() + o.begin, o.used, dst);
    while (g < out_graphemes.size() && out_graphemes[g].row < r) ++g;
    for (; g < out_graphemes.size() && out_graphemes[g].row == r; ++g)
      set_tail(out_graphemes[g].x, *out_graphemes[g].tail);
  };
  for (size_t r = 0; r < grid_first; ++r) {
    auto slot = fresh.push(cols, out_rows[r].used);
    if (!slot.page) continue;
    copy_row(r, slot.page->row(slot.index),
             [&](uint16_t x, const std::u32string& t) { fresh.set_grapheme(slot, x, t); });
    slot.page->meta(slot.index).flags = out_rows[r].flags;
    if (out_rows[r].flags & row_flag::has_grapheme) fresh.trim();
  }
  const size_t pruned = fresh.dropped() - base;

  // The new grid.
  std::vector<Cell> cells(static_cast<size_t>(cols) * rows, Cell{});
  std::vector<RowMeta> metas(rows, RowMeta{0, row_flag::dirty});
  std::unordered_map<uint32_t, std::u32string> tails;
  for (size_t r = grid_first; r < n_rows; ++r) {
    auto y = static_cast<uint32_t>(r - grid_first);
    copy_row(r, cells.data() + static_cast<size_t>(y) * cols,
             [&](uint16_t x, const std::u32string& t) { tails[y * cols + x] = t; });
    metas[y] = {out_rows[r].used, static_cast<uint16_t>(out_rows[r].flags | row_flag::dirty)};
  }

  const size_t new_h = fresh.size();
  auto screen_index = [&](size_t out_row, bool& gone) -> uint64_t {
    if (out_row < pruned || out_row >= grid_first + rows) {
      gone = true;
      return 0;
    }
    return out_row - pruned;
  };
  for (size_t p = 0; p < points.size(); ++p) {
    if (points[p]->gone) continue;
    points[p]->row = screen_index(mapped[p].first, points[p]->gone);
    points[p]->x = mapped[p].second;
  }

  history_ = std::move(fresh);
  cols_ = cols;
  rows_ = rows;
  cells_ = std::move(cells);
  meta_ = std::move(metas);
  graphemes_ = std::move(tails);
  reset_slots();

  cursor.y = static_cast<uint16_t>(cursor_row < grid_first ? 0 : cursor_row - grid_first);
  cursor.x = cursor_x;
  cursor.pending_wrap = pending;
  saved.y = static_cast<uint16_t>(
      std::min<size_t>(saved_row < grid_first ? 0 : saved_row - grid_first, rows - 1));
  saved.x = saved_x;
  saved.pending_wrap = false;
  if (view_pinned) {
    bool gone = false;
    uint64_t top = screen_index(view_row, gone);
    viewport_offset = gone ? new_h : new_h - std::min<uint64_t>(top, new_h);
  } else {
    viewport_offset = 0;
  }
}

}  // namespace vt
