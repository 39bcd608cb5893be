#pragma once
// One screen (primary or alternate): the active grid of rows × cols cells, its cursor and saved
// cursor, its Kitty keyboard flags and, for the primary screen, the scrollback. Rows of the grid
// are reached through a slot table, so scrolling a region moves row numbers, not cells.
//
// Invariant: in every grid row, cells from RowMeta::used on are all-zero (blank, default style).

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "terminal-engine/vt/cell.h"
#include "terminal-engine/vt/history.h"

namespace vt {

namespace screen_detail {

// Rows of scrolling output are mostly short: up to 8 cells are moved by two overlapping
// fixed-size copies instead of a library call.
inline void copy_cells(Cell* dst, const Cell* src, uint16_t n) {
  if (n >= 4) {
    if (n > 8) {
      std::memcpy(static_cast<void*>(dst), src, n * sizeof(Cell));
      return;
    }
    std::memcpy(static_cast<void*>(dst), src, 4 * sizeof(Cell));
    std::memcpy(static_cast<void*>(dst + n - 4), src + n - 4, 4 * sizeof(Cell));
  } else if (n >= 2) {
    std::memcpy(static_cast<void*>(dst), src, 2 * sizeof(Cell));
    std::memcpy(static_cast<void*>(dst + n - 2), src + n - 2, 2 * sizeof(Cell));
  } else if (n == 1) {
    dst[0] = src[0];
  }
}

inline void clear_cells(Cell* dst, uint16_t n) {
  if (n >= 4) {
    if (n > 8) {
      std::memset(static_cast<void*>(dst), 0, n * sizeof(Cell));
      return;
    }
    std::memset(static_cast<void*>(dst), 0, 4 * sizeof(Cell));
    std::memset(static_cast<void*>(dst + n - 4), 0, 4 * sizeof(Cell));
  } else if (n >= 2) {
    std::memset(static_cast<void*>(dst), 0, 2 * sizeof(Cell));
    std::memset(static_cast<void*>(dst + n - 2), 0, 2 * sizeof(Cell));
  } else if (n == 1) {
    dst[0] = Cell{};
  }
}

}  // namespace screen_detail

enum class Charset : uint8_t { ascii, dec_special, uk };

struct CharsetState {
  std::array<Charset, 4> g{Charset::ascii, Charset::ascii, Charset::ascii, Charset::ascii};
  uint8_t gl = 0;            // G0..G3 invoked into GL
  uint8_t gr = 2;            // G0..G3 invoked into GR
  int8_t single_shift = -1;  // G2 or G3 for the next character only
  friend bool operator==(const CharsetState&, const CharsetState&) = default;
};

enum class CursorStyle : uint8_t { bar = 0, block = 1, underline = 2, block_hollow = 3 };

struct Cursor {
  uint16_t x = 0;
  uint16_t y = 0;
  bool pending_wrap = false;
  Style style;
  StyleId style_id = 0;
  bool style_dirty = false;  // style changed since style_id was interned
  LinkId link = 0;
  bool protect = false;  // characters printed now are protected
  CharsetState charsets;
};

struct SavedCursor {
  uint16_t x = 0;
  uint16_t y = 0;
  bool pending_wrap = false;
  Style style;
  bool protect = false;
  bool origin = false;
  CharsetState charsets;
};

class Screen {
 public:
  Screen(uint16_t cols, uint16_t rows, size_t history_bytes);
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  uint16_t cols() const { return cols_; }
  uint16_t rows() const { return rows_; }

  Cell* row(uint16_t y) { return cells_.data() + static_cast<size_t>(slot_[y]) * cols_; }
  const Cell* row(uint16_t y) const {
    return cells_.data() + static_cast<size_t>(slot_[y]) * cols_;
  }
  // Storage row of grid row y: it moves with its content when the grid scrolls.
  uint32_t slot(uint16_t y) const { return slot_[y]; }
  RowMeta& meta(uint16_t y) { return meta_[slot_[y]]; }
  const RowMeta& meta(uint16_t y) const { return meta_[slot_[y]]; }
  void touch(uint16_t y, uint16_t end) {
    auto& m = meta(y);
    if (end > m.used) m.used = end;
    m.flags |= row_flag::dirty;
  }

  // Grapheme tails of grid cells. Appending to a tail that holds kMaxGraphemeTail code points
  // already changes nothing and returns false.
  const std::u32string* grapheme(uint16_t y, uint16_t x) const;
  bool append_grapheme(uint16_t y, uint16_t x, char32_t cp);
  void erase_grapheme(uint16_t y, uint16_t x);

  // Sets cells [x0, x1) of row y to `blank`, keeping the used-length invariant.
  void fill(uint16_t y, uint16_t x0, uint16_t x1, Cell blank);
  void clear_row(uint16_t y, Cell blank) { fill(y, 0, cols_, blank); }
  // Whole-width scrolls of rows [top, bottom]. With `to_history`, scrolled-off rows are kept.
  void scroll_up(uint16_t top, uint16_t bottom, uint16_t n, Cell blank, bool to_history);
  // scroll_up(0, rows() - 1, 1, Cell{}, to_history): the one step of scrolling output, kept
  // short and inline because it runs once per line.
  void scroll_screen_up_one(bool to_history) {
    const uint32_t first = slot_[0];
    RowMeta& m = meta_[first];
    if (m.flags & row_flag::has_grapheme) return scroll_up(0, rows_ - 1, 1, Cell{}, to_history);
    Cell* r = cells_.data() + static_cast<size_t>(first) * cols_;
    const uint16_t used = m.used;
    if (to_history) {
      if (Cell* dst = history_.push_row(cols_, used, m.flags & ~uint32_t{row_flag::dirty}))
        screen_detail::copy_cells(dst, r, used);
    }
    screen_detail::clear_cells(r, used);
    m.used = 0;
    m.flags = row_flag::dirty;
    if (slot_ + rows_ == slot_store_end_) rewind_slots();
    ++slot_;
    slot_[rows_ - 1] = first;
  }
  void scroll_down(uint16_t top, uint16_t bottom, uint16_t n, Cell blank);
  // Scrolls only columns [left, right] of rows [top, bottom] (left/right margins set).
  void scroll_up_rect(uint16_t top, uint16_t bottom, uint16_t left, uint16_t right, uint16_t n,
                      Cell blank);
  void scroll_down_rect(uint16_t top, uint16_t bottom, uint16_t left, uint16_t right, uint16_t n,
                        Cell blank);
  // Moves cells [x, right] of row y right (insert) or left (delete) by n, filling with blank.
  void insert_cells(uint16_t y, uint16_t x, uint16_t right, uint16_t n, Cell blank);
  void delete_cells(uint16_t y, uint16_t x, uint16_t right, uint16_t n, Cell blank);
  // Copies cell x of row y with its grapheme tail to (ty, tx).
  void copy_cell(uint16_t y, uint16_t x, uint16_t ty, uint16_t tx);

  // Clears the other half of a wide character that a write at x would split.
  void split_wide(uint16_t y, uint16_t x);

  History& history() { return history_; }
  const History& history() const { return history_; }

  // Changes the size without reflow: rows are cut or padded on the right; rows leave at the top
  // into the history (or are dropped) when the cursor would fall off the bottom, and come back
  // from the history when the screen grows.
  void resize(uint16_t cols, uint16_t rows, bool use_history);

  // A cell to carry through a reflow: `row` counts from the oldest row held (history first).
  // Afterwards it names where the same character is, or `gone` when its row was pruned.
  struct ReflowPoint {
    uint64_t row = 0;
    uint16_t x = 0;
    bool gone = false;
  };
  // Changes the size rewrapping soft-wrapped lines to the new width: the history and the grid
  // are rebuilt, and the cursor, the saved cursor, the viewport and `points` follow their text.
  void reflow(uint16_t cols, uint16_t rows, std::span<ReflowPoint* const> points);
  void reset();  // blank grid, empty history, default cursor

  Cursor cursor;
  SavedCursor saved;
  bool has_saved = false;
  // Kitty keyboard protocol flags: a stack per screen.
  std::array<uint8_t, 8> kitty_flags{};
  uint8_t kitty_index = 0;
  uint64_t viewport_offset = 0;  // rows the viewport stands above the active area

 private:
  uint32_t key(uint16_t y, uint16_t x) const { return slot_[y] * cols_ + x; }
  void drop_row_graphemes(uint32_t slot) {
    if (meta_[slot].flags & row_flag::has_grapheme) drop_graphemes_of(slot);
  }
  void drop_graphemes_of(uint32_t slot);
  // Gives back the tail map's buckets once it holds nothing: a screen that once held many tails
  // would otherwise keep their table for good.
  void release_graphemes_if_empty() {
    if (graphemes_.empty() && graphemes_.bucket_count() > kKeptGraphemeBuckets)
      graphemes_ = decltype(graphemes_)();
  }
  static constexpr size_t kKeptGraphemeBuckets = 64;
  void move_row_to_history(uint16_t y);
  // Blanks a row that scrolling brought in: no graphemes, no flags but dirty.
  void clear_scrolled_row(uint16_t y, Cell blank);

  uint16_t cols_;
  uint16_t rows_;
  std::vector<Cell> cells_;
  // Row slots live in a window of twice the height: a full-screen scroll moves the window by
  // one instead of shifting every slot.
  std::vector<uint32_t> slot_store_;
  uint32_t* slot_ = nullptr;
  uint32_t* slot_store_end_ = nullptr;
  void reset_slots();
  // Moves the window of slots back to the start of its store (once per `rows` scrolls).
  void rewind_slots();
  std::vector<RowMeta> meta_;
  std::unordered_map<uint32_t, std::u32string> graphemes_;
  History history_;
};

}  // namespace vt
