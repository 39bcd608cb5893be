#pragma once
// Formatting a terminal's content back into text: plain text (selections, find) or VT text that
// replays it (checkpoints). Rows are formatted in chunks (a scrollback page, or the grid) with a
// trailing state carried from one chunk to the next, so that a chunk's text depends only on the
// chunk and the state it starts from, and can be cached.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal-engine/vt/terminal.h"

namespace vt {

enum class FormatEmit : uint8_t { plain, vt };

// What a text leaves out, each step adding to the one before: a checkpoint whose screens alone
// would pass its size cap is written with less rather than not at all. Without links a cell
// costs at most its style, character and marks; without styles too, its character and
// protection: a screen's text is then bounded by its size.
enum class Fidelity : uint8_t {
  full,
  without_links,   // cells, cursors and saved titles carry no links (and no title stack is kept)
  without_marks,   // cells show their first code point only
  without_styles,  // cells are written in the default style
};

struct RowFormatOptions {
  FormatEmit emit = FormatEmit::plain;
  bool unwrap = false;  // join the rows of a soft-wrapped line
  bool trim = false;    // hold back trailing blanks and line breaks (written only if text follows)
  Fidelity fidelity = Fidelity::full;
};

// Called after each row of a chunk with the text so far: a caller that streams a long chunk
// takes the text from there. False stops the chunk.
using RowSpill = std::function<bool(std::string&)>;

// What a formatter holds back at a chunk boundary.
struct FormatTrailing {
  bool present = false;  // false only before the first chunk of a screen
  uint64_t breaks = 0;   // line breaks held back
  uint64_t blanks = 0;   // blank cells held back
  uint64_t wrapped = 0;  // 1 when the chunk ended inside a soft-wrapped line
  friend bool operator==(const FormatTrailing&, const FormatTrailing&) = default;
};

class RowFormatter {
 public:
  RowFormatter(const Terminal& terminal, ScreenKind screen, RowFormatOptions options);

  const FormatTrailing& trailing() const { return trailing_; }
  void set_trailing(const FormatTrailing& t) { trailing_ = t; }

  // Formats rows [first, first + count) of the screen (counted from its oldest history row),
  // columns [col_begin, col_end) of each (all columns by default). False when `spill` stopped it.
  bool format(size_t first, size_t count, std::string& out, uint16_t col_begin = 0,
              uint16_t col_end = UINT16_MAX, const RowSpill* spill = nullptr);
  // Formats all rows of one scrollback page of the screen, as format() would.
  bool format_page(const Page& page, std::string& out, const RowSpill* spill = nullptr);
  // Ends the text: with trim, held-back blanks and breaks are dropped; without, written.
  void finish(std::string& out);

 private:
  void begin_chunk();
  void end_chunk(std::string& out);
  void format_row(const RowView& row, std::string& out, uint16_t col_begin, uint16_t col_end);
  // The row as the fidelity shows it: its cells copied without what is left out.
  RowView reduced(const RowView& row);
  void flush_pending(std::string& out);
  void reset_state(std::string& out);
  void write_style(StyleId id, std::string& out);
  void write_link(LinkId id, std::string& out);

  const Terminal& terminal_;
  ScreenKind screen_;
  RowFormatOptions options_;
  FormatTrailing trailing_;
  // VT output state of the text written so far
  static constexpr StyleId kUnknownStyle = 0xFFFF;
  StyleId style_ = 0;
  LinkId link_ = 0;
  bool protect_ = false;
  std::vector<Cell> reduced_;
};

// A stretch of a screen's rows that format as one unit: each scrollback page, then the grid.
struct RowChunk {
  uint64_t serial;     // a page's serial; 0 for the grid
  size_t first_row;    // counted from the oldest history row
  size_t row_count;
};
std::vector<RowChunk> row_chunks(const Terminal& terminal, ScreenKind screen);

// SGR sequence that sets exactly this style (starting from a reset).
std::string sgr_for(const Style& style);

// OSC {prefix}rgb:rr/gg/bb ST, two lowercase hexadecimal digits per channel.
void append_osc_color(std::string& out, std::string_view prefix, Rgb c);

// Terminal-wide state as VT text.
namespace terminal_extra {
inline constexpr uint32_t palette = 1 << 0;
inline constexpr uint32_t tabstops = 1 << 1;
inline constexpr uint32_t keyboard = 1 << 2;  // modifyOtherKeys
inline constexpr uint32_t pwd = 1 << 3;
inline constexpr uint32_t scrolling_region = 1 << 4;
// The saved titles (CSI 22 t), each set and pushed, then the current title set again; nothing
// when none is saved.
inline constexpr uint32_t title_stack = 1 << 5;
}  // namespace terminal_extra
void format_terminal_extras(const Terminal& terminal, uint32_t extras, std::string& out);

// Per-screen state as VT text, for the given screen's cursor.
namespace screen_extra {
inline constexpr uint32_t cursor = 1 << 0;  // position, with a pending wrap re-created
inline constexpr uint32_t style = 1 << 1;
inline constexpr uint32_t hyperlink = 1 << 2;
inline constexpr uint32_t protection = 1 << 3;
inline constexpr uint32_t kitty_keyboard = 1 << 4;
inline constexpr uint32_t charsets = 1 << 5;
inline constexpr uint32_t all = 0x3F;
}  // namespace screen_extra
void format_screen_extras(const Terminal& terminal, ScreenKind screen, uint32_t extras,
                          std::string& out, Fidelity fidelity = Fidelity::full);

// Moves the cursor to (x, y) of the screen with CUP (origin mode off). With `pending_wrap` the
// cell there is printed again, with its style, link and protection, which leaves the cursor with
// its wrap pending; the pen is then that cell's style. Character sets must be the default ones.
void append_cursor_position(const Terminal& terminal, ScreenKind screen, uint16_t x, uint16_t y,
                            bool pending_wrap, std::string& out,
                            Fidelity fidelity = Fidelity::full);
// The designations and shifts of a character-set state, written over the default state. A
// pending single shift is not written: the next printed character would take it.
void append_charsets(const CharsetState& charsets, std::string& out);

// The whole terminal as a VT replay text that begins with a full reset: both screens with
// their scrollback, modes, colours, cursor and the rest. Fed to a fresh terminal of the same size
// it rebuilds the same state. The checkpoint writer (format_checkpoint.h) writes it.
std::string format_vt(const Terminal& terminal);

// Plain text of the cells between two points of a screen (inclusive), rows counted from the
// oldest history row. With `rectangle`, the same columns of every row.
std::string format_plain(const Terminal& terminal, ScreenKind screen, size_t start_row,
                         uint16_t start_col, size_t end_row, uint16_t end_col, bool rectangle,
                         bool unwrap = true, bool trim = true);

}  // namespace vt
