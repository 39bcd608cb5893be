#pragma once
// What a renderer or a snapshot needs of the viewport, taken from a terminal in one update: rows
// with their dirty, wrap and hyperlink flags and the selection's span, cells with their
// graphemes, wide state, style and resolved colours, the cursor and the colours of the terminal.
//
// Rows and cells read the terminal's storage directly: they are valid until the terminal changes
// next. Create one render state per terminal and keep it: updates after the first mark only the
// rows that changed as dirty.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "terminal-engine/vt/terminal.h"

namespace vt {

struct RenderColors {
  Rgb background;
  Rgb foreground;
  std::optional<Rgb> cursor;
};

struct RenderCursor {
  bool in_viewport = false;  // the position is meaningful only then
  uint16_t x = 0;
  uint16_t y = 0;
  bool visible = false;  // DECTCEM; a cursor outside the viewport is never visible
  bool blinking = false;
  CursorStyle style = CursorStyle::block;
  bool pending_wrap = false;
};

// Selected columns of one row, both included.
struct SelectionSpan {
  uint16_t first = 0;
  uint16_t last = 0;
  friend bool operator==(const SelectionSpan&, const SelectionSpan&) = default;
};

struct RenderCell {
  Cell raw;
  const Style* style = nullptr;  // never null
  Wide wide = Wide::narrow;
  std::optional<Rgb> fg;  // the cell's own resolved colours; nullopt for the terminal default
  std::optional<Rgb> bg;
  char32_t codepoint = 0;              // 0 for a blank cell
  const std::u32string* tail = nullptr;  // combining marks after the code point, if any

  // The cell's text in UTF-8 (nothing for a blank or spacer cell).
  void append_text(std::string& out) const;
};

struct RenderRow {
  RowView view;
  bool dirty = true;
  bool wrapped = false;  // the line continues on the next row
  bool has_hyperlink = false;
  std::optional<SelectionSpan> selection;
};

class RenderState {
 public:
  // Takes the terminal's viewport as it is now and clears the terminal's row dirty flags.
  void update(Terminal& terminal);

  uint16_t cols() const { return cols_; }
  uint16_t rows() const { return static_cast<uint16_t>(rows_.size()); }
  const RenderColors& colors() const { return colors_; }
  const RenderCursor& cursor() const { return cursor_; }
  const RenderRow& row(uint16_t y) const { return rows_[y]; }
  // Cell x of row y: a column past the row's stored cells reads as a blank cell.
  RenderCell cell(uint16_t y, uint16_t x) const;

  // Whether anything changed since the last clear_dirty(): a dirty row, the cursor, colours,
  // the size or the screen.
  bool dirty() const { return dirty_; }
  void clear_dirty() {
    dirty_ = false;
    for (auto& r : rows_) r.dirty = false;
  }

 private:
  struct Identity {
    const void* owner = nullptr;
    uint64_t index = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
  };

  const Terminal* terminal_ = nullptr;
  uint16_t cols_ = 0;
  ScreenKind screen_ = ScreenKind::primary;
  bool dirty_ = true;
  RenderColors colors_;
  RenderCursor cursor_;
  std::vector<RenderRow> rows_;
  std::vector<Identity> identities_;
  std::array<Rgb, 256> palette_{};
};

}  // namespace vt
