/*
 * Turns terminal output into cells on a primary or an alternate screen, and keeps the cursor,
 * margins, modes, styles, links and colours that decide where and how text lands. feed() hands the
 * bytes and this object to the parser; text then goes through a fast ASCII path, a run path or a
 * path for single code points. All three leave the same record of the last printed character,
 * which joining marks and repetition read and controls invalidate. Cells hold style and link ids
 * rather than values, so the two collectors at the end must visit both screens and the history
 * before a table slot is freed. Tracked cells and the viewport are kept in step with rows moving
 * into history.
 */
#include "terminal-engine/vt/terminal.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "terminal-engine/vt/unicode.h"

namespace vt {
namespace {

// Raises every dimension to at least 1, so that cols - 1 and rows - 1, used as last indices
// throughout, cannot go below zero: a request for 0 by 24 becomes 1 by 24.
Size clamp_size(Size s) {
  s.cols = std::max<uint16_t>(s.cols, 1);
  s.rows = std::max<uint16_t>(s.rows, 1);
  s.cell_width = std::max<uint16_t>(s.cell_width, 1);
  s.cell_height = std::max<uint16_t>(s.cell_height, 1);
  return s;
}

// DEC Special Graphics for 0x5F..0x7E.
constexpr char16_t kDecSpecial[32] = {
    0x0020, 0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B,
    0x2518, 0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C,
    0x2524, 0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7};

// Whatever a set does not remap passes through unchanged. In dec_special, 'q' (0x71) is entry 0x71
// - 0x5F = 18, which is 0x2500, a horizontal line.
char32_t map_charset(Charset cs, char32_t cp) {
  switch (cs) {
    case Charset::ascii:
      return cp;
    case Charset::dec_special:
      return cp >= 0x5F && cp <= 0x7E ? kDecSpecial[cp - 0x5F] : cp;
    case Charset::uk:
      return cp == '#' ? 0x00A3 : cp;
  }
  return cp;
}

}  // namespace

// The table is built on the first call and then shared by reference; the language makes that first
// initialisation of a local static thread-safe.
const std::array<Rgb, 256>& Palette::defaults() {
  static const std::array<Rgb, 256> table = [] {
    std::array<Rgb, 256> p{};
    const Rgb base[16] = {{0x00, 0x00, 0x00}, {0xcd, 0x00, 0x00}, {0x00, 0xcd, 0x00},
                          {0xcd, 0xcd, 0x00}, {0x00, 0x00, 0xee}, {0xcd, 0x00, 0xcd},
                          {0x00, 0xcd, 0xcd}, {0xe5, 0xe5, 0xe5}, {0x7f, 0x7f, 0x7f},
                          {0xff, 0x00, 0x00}, {0x00, 0xff, 0x00}, {0xff, 0xff, 0x00},
                          {0x5c, 0x5c, 0xff}, {0xff, 0x00, 0xff}, {0x00, 0xff, 0xff},
                          {0xff, 0xff, 0xff}};
    for (int i = 0; i < 16; ++i) p[i] = base[i];
    const uint8_t steps[6] = {0, 95, 135, 175, 215, 255};
    // Entries 16 to 231 are a 6 by 6 by 6 cube, red changing slowest and blue fastest. For i = 137
    // the steps are 137 / 36 = 3, 22 % 6 = 4 and 137 % 6 = 5, so entry 153 is {175, 215, 255}.
    for (int i = 0; i < 216; ++i) p[16 + i] = {steps[i / 36], steps[(i / 6) % 6], steps[i % 6]};
    for (int i = 0; i < 24; ++i) {
      // The greys run from 8 to 8 + 10 * 23 = 238, so the cast to eight bits loses nothing.
      auto v = static_cast<uint8_t>(8 + 10 * i);
      p[232 + i] = {v, v, v};
    }
    return p;
  }();
  return table;
}

namespace {
// Terminals built on different threads still get distinct ids. Relaxed order is enough because no
// other data is published through the counter.
std::atomic<uint64_t> next_terminal_id{1};
}

// Both screens take their dimensions from the clamped size_, not from the raw options. The
// alternate screen gets a scrollback budget of 0. screen_ points at a member of this same object,
// so a memberwise copy would point into the original.
Terminal::Terminal(const TerminalOptions& options)
    : options_(options),
      id_(next_terminal_id.fetch_add(1, std::memory_order_relaxed)),
      size_(clamp_size(options.size)),
      primary_(size_.cols, size_.rows, options.scrollback_bytes),
      alternate_(size_.cols, size_.rows, 0),
      screen_(&primary_) {
  // Two copies are kept: default_palette_ is what resets go back to, palette_ is the live table
  // that colours are resolved from.
  default_palette_ = Palette::defaults();
  palette_.colors = default_palette_;
  reset_margins();
  reset_tabstops();
}

// ---------------------------------------------------------------- printing

// Defined ahead of feed(), which the parser's loop is inlined into.
inline void Terminal::print_ascii(const uint8_t* p, size_t n) {
  // n must be at least 1, since p[n - 1] and row[end - 1] are read, and the bytes must be
  // printable ASCII, since they are stored without a width look-up.
  Screen& s = *screen_;
  Cursor& c = s.cursor;
  const CharsetState& cs = c.charsets;
  // The common case, kept small so that it stays cheap for the single characters between
  // escape sequences: plain ASCII in the default character set, no wrap pending, a run that
  // fits on the cursor's row over narrow cells without combining marks.
  if (!c.pending_wrap && c.link == 0 && !c.protect && cs.single_shift < 0 &&
      cs.g[cs.gl] == Charset::ascii && !modes_.get(Mode::insert)) {
    const uint16_t right = right_edge();
    // One past the last column to be written, in size_t so that a long run cannot wrap around
    // before the comparison. With right = 79 and the cursor at 75, five bytes give end = 80 and
    // stay here; six go to print_ascii_run().
    const size_t end = c.x + n;
    if (end <= static_cast<size_t>(right) + 1) {
      Cell* row = s.row(c.y);
      RowMeta& meta = s.meta(c.y);
      // Only the two ends need a look for wide characters: a pair wholly inside the run is
      // overwritten as a whole, while a tail at the start or a head at the end would leave half a
      // character behind.
      if (!(meta.flags & row_flag::has_grapheme) && row[c.x].wide() != Wide::spacer_tail &&
          row[end - 1].wide() != Wide::wide) {
        const StyleId style = style_id();
        Cell* out = row + c.x;
        if (n == 1) {
          out[0] = Cell{p[0], style, 0};
        } else {
          for (size_t i = 0; i < n; ++i) out[i] = Cell{p[i], style, 0};
        }
        // used is one past the last column that counts as written. The collectors and
        // viewport_text() read no further, so a cell stored without raising it would miss the
        // renumbering of style ids.
        if (end > meta.used) meta.used = static_cast<uint16_t>(end);
        meta.flags |= row_flag::dirty;
        last_char_ = rep_char_ = p[n - 1];
        last_valid_ = true;
        last_y_ = c.y;
        last_x_ = static_cast<uint16_t>(end - 1);
        grapheme_state_ = 0;
        // The cursor never moves past the right edge. A filled row parks it on the last column,
        // and pending_wrap says that the next character belongs on the next line; without
        // wraparound that character overwrites the column.
        if (end > right) {
          c.x = right;
          c.pending_wrap = modes_.get(Mode::wraparound);
        } else {
          c.x = static_cast<uint16_t>(end);
        }
        return;
      }
    }
  }
  print_ascii_run(p, n);
}

// The continuation is given the same bytes together with the state the parser reached after them,
// so the parser has to run first.
void Terminal::feed(const uint8_t* data, size_t len) {
  ++activity_;
  parser_.feed(data, len, *this);
  continuation_.after_write(data, len, parser_);
}

// Refused, with nothing changed, while the parser is inside a sequence or holds part of a UTF-8
// character.
bool Terminal::resume_dropped(DroppedSequence kind) {
  if (!parser_.in_ground() || parser_.utf8_pending()) return false;
  parser_.resume_dropped(kind);
  continuation_.mark_overflowed();
  return true;
}

// intern_style() may run a collection, which marks both cursors dirty. The flag is therefore
// cleared after it returns, when the id already belongs to the compacted table.
StyleId Terminal::intern_cursor_style() {
  Cursor& c = screen_->cursor;
  c.style_id = intern_style(c.style);
  c.style_dirty = false;
  return c.style_id;
}

// Returns the id of the style, or 0, the default style, when the table is full and no slot can be
// had. A call may renumber every style, so an id taken earlier may be stale afterwards.
StyleId Terminal::intern_style(const Style& style) {
  uint32_t id = styles_.intern(style);
  if (id != StyleTable::kFull) return static_cast<StyleId>(id);
  // A collection that left the table nearly full is not run again at once: new styles show in
  // the default one until as many were refused as the collection was worth, so that a program
  // whose cells hold every id cannot make each new style read every cell again.
  if (style_refusals_ > 0) {
    --style_refusals_;
    return 0;
  }
  collect_garbage();
  // Second and last try. If the cells really hold every id, compaction freed nothing and the text
  // shows in the default style.
  id = styles_.intern(style);
  return id == StyleTable::kFull ? 0 : static_cast<StyleId>(id);
}

// A blank is code point 0 with just a background colour. The cached background and id are stored
// after intern_style(), because a collection inside it calls forget_styles().
Cell Terminal::intern_blank(Color bg) {
  Style s;
  s.bg = bg;
  const StyleId id = intern_style(s);
  blank_bg_ = bg;
  blank_style_ = id;
  return Cell{0, blank_style_, 0};
}

// Takes the runs that the fast path turned down, one row at a time. With 80 columns, wraparound
// and the cursor at 70, a run of 100 bytes is written as 10 cells, then 80, then 10, with a wrap
// before the second and third pass.
void Terminal::print_ascii_run(const uint8_t* p, size_t n) {
  Screen& s = *screen_;
  Cursor& c = s.cursor;
  const CharsetState& cs = c.charsets;
  // These three act on single characters: a set maps each one, a single shift covers just the next
  // one, and insert mode moves the row for each. print() handles them one by one.
  if (cs.g[cs.gl] != Charset::ascii || cs.single_shift >= 0 || modes_.get(Mode::insert)) {
    for (size_t i = 0; i < n; ++i) print(p[i]);
    return;
  }
  const StyleId style = style_id();
  const uint32_t extra = c.protect ? Cell::kProtectedBit : 0;
  const LinkId link = c.link;
  const bool autowrap = modes_.get(Mode::wraparound);
  while (n > 0) {
    // The wrap put off by an earlier full row happens here, when there is text to put on the new
    // line. A row that is filled exactly therefore causes no scroll by itself.
    if (c.pending_wrap) wrap_line();
    const uint16_t right = right_edge();
    size_t room = right - c.x + 1;
    size_t k = std::min(n, room);
    Cell* row = s.row(c.y);
    auto end = static_cast<uint16_t>(c.x + k);
    // A wide character straddling either end of the run is taken apart first, or its other half
    // would stay on the row alone.
    if (row[c.x].wide() == Wide::spacer_tail) s.split_wide(c.y, c.x);
    if (row[end - 1].wide() == Wide::wide) s.split_wide(c.y, end - 1);
    auto& meta = s.meta(c.y);
    // Tails are dropped for just the columns about to be written, so marks on other cells of the
    // row stay.
    if (meta.flags & row_flag::has_grapheme)
      for (uint16_t x = c.x; x < end; ++x) s.erase_grapheme(c.y, x);
    if (link) meta.flags |= row_flag::has_link;
    for (size_t i = 0; i < k; ++i) row[c.x + i] = Cell{p[i] | extra, style, link};
    if (end > meta.used) meta.used = end;
    meta.flags |= row_flag::dirty;
    p += k;
    n -= k;
    last_char_ = rep_char_ = p[-1];
    last_valid_ = true;
    last_y_ = c.y;
    last_x_ = end - 1;
    grapheme_state_ = 0;
    // Without autowrap, "abcde" printed at column 78 of 80 writes 'a' to 78 and 'b' to 79, then
    // 'e' replaces 'b' and the loop ends.
    if (end > right) {
      c.x = right;
      if (autowrap) {
        c.pending_wrap = true;
      } else if (n > 0) {
        // Without autowrap the rest overwrites the last column; only the final one shows.
        row[right] = Cell{p[n - 1] | extra, style, link};
        last_char_ = rep_char_ = p[n - 1];
        p += n;
        n = 0;
      }
    } else {
      c.x = end;
    }
  }
}

// Consumes line ends, each followed by an optional run of printable ASCII, and returns the first
// byte it did not take, or end. If p is not at a carriage return or line feed, nothing is
// consumed.
const uint8_t* Terminal::line_run(const uint8_t* p, const uint8_t* end) {
  Screen& s = *screen_;
  Cursor& c = s.cursor;
  // What holds for the whole run: nothing read here changes margins, modes, style or screen.
  // A line feed at the bottom then scrolls the whole screen with the default blank, and the
  // row it brings in is blank, so a run printed there needs none of the checks for wide cells,
  // grapheme tails or what the row held. Otherwise the controls take their usual way, but the
  // conditions are still checked once per run of lines, not once per control.
  const bool whole_screen = margins_.top == 0 && margins_.bottom == size_.rows - 1 &&
                            full_width_margins() && s.viewport_offset == 0 &&
                            c.style.bg.is_none() && !modes_.get(Mode::linefeed);
  if (!whole_screen) {
    // A loop of its own: what the other one keeps at hand would only crowd this one.
    while (p < end) {
      const uint8_t b = *p;
      if (b != '\r' && b != '\n') break;
      ++p;
      // The usual methods take care of margins, linefeed mode, a coloured background and a
      // scrolled-back viewport here.
      execute(b);
      const uint8_t* run = p;
      while (p < end && *p >= 0x20 && *p < 0x7F) ++p;
      if (p != run) print_ascii(run, static_cast<size_t>(p - run));
    }
    return p;
  }
  const CharsetState& cs = c.charsets;
  // The same conditions as in print_ascii(), apart from pending_wrap, which the line end has just
  // cleared when text is written. A new cursor attribute that affects cells has to be tested in
  // both places.
  const bool plain = c.link == 0 && !c.protect && cs.single_shift < 0 &&
                     cs.g[cs.gl] == Charset::ascii && !modes_.get(Mode::insert);
  const bool to_history = screen_ == &primary_;
  // Nothing in the run changes the style either: its id is found once, before the loop (the
  // look-up of a changed style stays out of line), and only when the fast path may use it.
  const StyleId style = plain ? style_id() : 0;
  const uint32_t bottom = size_.rows - 1u;
  const size_t cols = size_.cols;
  bool fresh = false;  // the cursor's row is the blank one the last line feed brought in
  while (p < end) {
    const uint8_t b = *p;
    if (b != '\r' && b != '\n') break;
    ++p;
    if (b == '\r') {
      // Column 0 stands for the left margin here, because the margins span the full width.
      c.x = 0;
      c.pending_wrap = false;
      last_valid_ = false;
    } else {
      last_valid_ = false;
      c.pending_wrap = false;
      // A carriage return leaves fresh alone, so both "\r\n" and "\n\r" reach the direct write
      // below. A line feed that merely moves down lands on a row that may hold text, which clears
      // it.
      if (c.y == bottom) {
        s.scroll_screen_up_one(to_history);
        fresh = true;
      } else {
        ++c.y;
        fresh = false;
      }
    }
    const uint8_t* run = p;
    while (p < end && *p >= 0x20 && *p < 0x7F) ++p;
    if (p == run) continue;
    const size_t n = static_cast<size_t>(p - run);
    const size_t stop = c.x + n;
    // Text too long for the row, special cursor state or a row not known to be blank goes through
    // print_ascii(), which makes its own checks. Once text is written the row no longer counts as
    // fresh.
    if (!fresh || !plain || stop > cols) {
      print_ascii(run, n);
      fresh = false;
      continue;
    }
    fresh = false;
    // The fresh row is the bottom one. Kept as a 32-bit value: GCC merges last_y_ and last_x_
    // into one store, and a 16-bit copy it spilled and reloads whole stalls on store forwarding.
    const uint32_t y = bottom;
    Cell* out = s.row(static_cast<uint16_t>(y)) + c.x;
    if (n == 1) {
      out[0] = Cell{run[0], style, 0};  // skips the vector loop's set-up
    } else {
      for (size_t i = 0; i < n; ++i) out[i] = Cell{run[i], style, 0};
    }
    s.meta(static_cast<uint16_t>(y)).used = static_cast<uint16_t>(stop);  // the row was blank
    last_char_ = rep_char_ = run[n - 1];
    last_valid_ = true;
    last_y_ = static_cast<uint16_t>(y);
    last_x_ = static_cast<uint16_t>(stop - 1);
    grapheme_state_ = 0;
    // Equality is enough, since anything longer than the row was sent to print_ascii() above.
    if (stop == cols) {
      c.x = static_cast<uint16_t>(cols - 1);
      c.pending_wrap = modes_.get(Mode::wraparound);
    } else {
      c.x = static_cast<uint16_t>(stop);
    }
  }
  return p;
}

// Places one code point. ASCII is mapped through the character set, then a mark or a continuing
// grapheme joins the previous cell; whatever starts a cell of its own is written directly where
// nothing is in the way, or else by the path that wraps, splits and inserts.
void Terminal::print(char32_t cp) {
  Screen& s = *screen_;
  Cursor& c = s.cursor;
  if (cp < 0x80) {
    CharsetState& cs = c.charsets;
    // The shifted set is picked before the shift is cleared, so it serves this one character and
    // the next goes back to gl.
    uint8_t g = cs.single_shift >= 0 ? static_cast<uint8_t>(cs.single_shift) : cs.gl;
    cs.single_shift = -1;
    cp = map_charset(cs.g[g], cp);
  }
  int width = unicode::width(cp);
  const bool clustering = modes_.get(Mode::grapheme_cluster);
  // Controls, escape sequences and screen switches clear last_valid_, so a mark that follows one
  // is not attached to a character printed before it.
  if (last_valid_ && (width == 0 || clustering)) {
    bool joins = width == 0;
    if (clustering) {
      // kLastCellFull shares a variable with the state of the grapheme break rules. It is masked
      // out before the call and put back after it, so those rules never see a bit that is not
      // theirs.
      int32_t state = grapheme_state_ & ~kLastCellFull;
      joins = !unicode::is_grapheme_break(last_char_, cp, state);
      grapheme_state_ = state | (grapheme_state_ & kLastCellFull);
    }
    if (joins) {
      // A cell whose grapheme is full drops what would join it, without looking it up again:
      // a program may send millions of marks for one cell.
      if (!(grapheme_state_ & kLastCellFull) && last_y_ < s.rows() && last_x_ < s.cols()) {
        Cell& base = s.row(last_y_)[last_x_];
        if (!s.append_grapheme(last_y_, last_x_, cp)) {
          grapheme_state_ |= kLastCellFull;
        } else {
          if (clustering && cp == unicode::kVs16 && base.wide() == Wide::narrow &&
              unicode::has_emoji_variation(base.codepoint()) && last_x_ + 1 < s.cols() &&
              last_x_ + 1 <= right_edge()) {
            // VS16 turns a text-default emoji wide: it takes the next cell as its tail.
            base.set_wide(Wide::wide);
            // The cell is cleared of its old contents before it becomes a tail. If a wide
            // character began there, its own tail one column further is dealt with too.
            s.split_wide(last_y_, last_x_ + 1);
            s.erase_grapheme(last_y_, last_x_ + 1);
            Cell& tail = s.row(last_y_)[last_x_ + 1];
            tail = Cell{0, base.style, base.link};
            tail.set_wide(Wide::spacer_tail);
            s.touch(last_y_, last_x_ + 2);
            // The cursor is moved just when it still stands directly behind the widened cell. With
            // the base at 5 it goes from 6 to 7; with the base at 78 and the edge at 79 it stays
            // and a wrap becomes pending.
            if (c.y == last_y_ && c.x == last_x_ + 1) {
              if (c.x >= right_edge()) {
                c.pending_wrap = modes_.get(Mode::wraparound);
              } else {
                ++c.x;
              }
            }
          }
          s.touch(last_y_, last_x_ + 1);
        }
      }
      // Updated even when the cell refused the mark, so that the next break test compares with
      // what really came last. rep_char_ is left alone, so repeating gives the base character
      // without its marks.
      last_char_ = cp;
      return;
    }
    if (width == 0) return;
  }
  if (width == 0) return;  // nothing to combine with

  // The common case: the character fits before the right edge over narrow cells without
  // grapheme tails, so nothing around it is split or erased. Text in other scripts is mostly
  // this, one wide or narrow character after another.
  if (!c.pending_wrap && !modes_.get(Mode::insert) && c.x + width - 1 <= right_edge()) {
    Cell* row = s.row(c.y);
    // One test of the packed bits covers both the width kind and the grapheme flag, so a cell that
    // is anything but narrow and bare sends the character to the slower path.
    constexpr uint32_t kBusy = (3u << 21) | Cell::kGraphemeBit;
    if (!(row[c.x].bits & kBusy) && (width == 1 || !(row[c.x + 1].bits & kBusy))) {
      const uint32_t protect = c.protect ? Cell::kProtectedBit : 0;
      Cell cell{static_cast<uint32_t>(cp) | protect, style_id(), c.link};
      if (c.link) s.meta(c.y).flags |= row_flag::has_link;
      if (width == 2) {
        cell.set_wide(Wide::wide);
        // The tail carries the style, link and protection of its head, because erasing and link
        // collection look at each cell by itself.
        Cell tail{protect, cell.style, c.link};
        tail.set_wide(Wide::spacer_tail);
        row[c.x + 1] = tail;
      }
      row[c.x] = cell;
      printed(s, cp, width, right_edge(), clustering);
      return;
    }
  }

  if (c.pending_wrap) wrap_line();
  uint16_t right = right_edge();
  // A wide character cannot begin in the last column. In 80 columns with the cursor at 79, it goes
  // to the start of the next line instead.
  if (width == 2 && c.x == right) {
    if (right == left_edge()) {
      width = 1;  // a one-column region cannot hold it whole
    } else if (modes_.get(Mode::wraparound)) {
      // Leave a spacer head and continue on the next line.
      s.split_wide(c.y, c.x);
      Cell head = Cell{0, style_id(), 0};
      head.set_wide(Wide::spacer_head);
      s.erase_grapheme(c.y, c.x);
      s.row(c.y)[c.x] = head;
      s.touch(c.y, c.x + 1);
      wrap_line();
      right = right_edge();
    } else {
      // Without wraparound there is no room for both halves, so the character is dropped and the
      // cursor stays.
      return;
    }
  }
  // Room is made before anything is written: a wide character opens two cells, and the shift ends
  // at the right edge of the margins.
  if (modes_.get(Mode::insert)) s.insert_cells(c.y, c.x, right, static_cast<uint16_t>(width), blank());
  Cell* row = s.row(c.y);
  s.split_wide(c.y, c.x);
  if (width == 2) s.split_wide(c.y, c.x + 1);
  s.erase_grapheme(c.y, c.x);
  Cell cell{static_cast<uint32_t>(cp) | (c.protect ? Cell::kProtectedBit : 0), style_id(), c.link};
  if (width == 2) cell.set_wide(Wide::wide);
  row[c.x] = cell;
  if (c.link) s.meta(c.y).flags |= row_flag::has_link;
  if (width == 2) {
    s.erase_grapheme(c.y, c.x + 1);
    Cell tail{c.protect ? Cell::kProtectedBit : 0, cell.style, c.link};
    tail.set_wide(Wide::spacer_tail);
    row[c.x + 1] = tail;
  }
  printed(s, cp, width, right, clustering);
}

// Shared end of both writing paths in print(): marks the row, records the character and advances.
// With right = 79, a wide character at 77 leaves the cursor at 79 with no wrap pending; at 78 it
// parks the cursor at 79 with one.
void Terminal::printed(Screen& s, char32_t cp, int width, uint16_t right, bool clustering) {
  Cursor& c = s.cursor;
  s.touch(c.y, static_cast<uint16_t>(c.x + width));
  last_char_ = rep_char_ = cp;
  last_valid_ = true;
  last_x_ = c.x;
  last_y_ = c.y;
  grapheme_state_ = 0;
  // Called for its effect on the state, which now starts from this character; the result is of no
  // interest here.
  if (clustering) unicode::is_grapheme_break(0, cp, grapheme_state_);
  if (c.x + width > right) {
    c.x = right;
    c.pending_wrap = modes_.get(Mode::wraparound);
  } else {
    c.x = static_cast<uint16_t>(c.x + width);
  }
}

// Does nothing before the first printed character and after a full reset. The count is cut to one
// screenful, 1920 on 80 by 24. The character was stored after mapping, so a DEC 'q' repeats as
// 0x2500 whatever set is selected by now.
void Terminal::repeat_last(uint16_t n) {
  char32_t cp = rep_char_;
  if (cp == 0) return;
  size_t limit = static_cast<size_t>(size_.cols) * size_.rows;
  for (size_t i = 0; i < std::min<size_t>(n, limit); ++i) {
    if (cp < 0x80) {
      auto b = static_cast<uint8_t>(cp);
      print_ascii(&b, 1);
    } else {
      print(cp);
    }
  }
}

// ---------------------------------------------------------------- movement

void Terminal::wrap_line() {
  // The two flags mark both sides of a soft line break. The first must be set before index(),
  // since a scroll moves that row up while the cursor then stands on the new one.
  Screen& s = *screen_;
  s.meta(s.cursor.y).flags |= row_flag::wrapped;
  index();
  s.meta(s.cursor.y).flags |= row_flag::wrap_continuation;
  s.cursor.x = margins_.left;
  s.cursor.pending_wrap = false;
}

void Terminal::scroll_up(uint16_t n) {
  Screen& s = *screen_;
  if (full_width_margins()) {
    // Rows are kept for scrollback just when they leave the top of the primary screen; a region
    // that begins further down does not add to the history.
    bool keep = screen_ == &primary_ && margins_.top == 0;
    // History size plus dropped rows counts every row ever pushed, so the difference holds even if
    // old rows are evicted meanwhile. An offset of 10 with 3 rows pushed becomes 13, or the
    // history size if that is less.
    if (keep && s.viewport_offset > 0) {
      // A viewport scrolled back stays on the same text.
      uint64_t before = s.history().size() + s.history().dropped();
      s.scroll_up(margins_.top, margins_.bottom, n, blank(), keep);
      uint64_t pushed = s.history().size() + s.history().dropped() - before;
      s.viewport_offset = std::min<uint64_t>(s.viewport_offset + pushed, s.history().size());
    } else {
      s.scroll_up(margins_.top, margins_.bottom, n, blank(), keep);
    }
  } else {
    s.scroll_up_rect(margins_.top, margins_.bottom, margins_.left, margins_.right, n, blank());
  }
}

void Terminal::scroll_down(uint16_t n) {
  Screen& s = *screen_;
  if (full_width_margins()) {
    s.scroll_down(margins_.top, margins_.bottom, n, blank());
  } else {
    s.scroll_down_rect(margins_.top, margins_.bottom, margins_.left, margins_.right, n, blank());
  }
}

// Scrolls just when the cursor is on the bottom margin and between the left and right ones. Below
// the region it moves down and stops at the last row without scrolling.
void Terminal::index() {
  Cursor& c = screen_->cursor;
  c.pending_wrap = false;
  if (c.y == margins_.bottom) {
    if (c.x >= margins_.left && c.x <= margins_.right) scroll_up(1);
  } else if (c.y + 1 < size_.rows) {
    ++c.y;
  }
}

// The mirror of index(): scrolls down from the top margin, and above the region the cursor stops
// at row 0.
void Terminal::reverse_index() {
  Cursor& c = screen_->cursor;
  c.pending_wrap = false;
  if (c.y == margins_.top) {
    if (c.x >= margins_.left && c.x <= margins_.right) scroll_down(1);
  } else if (c.y > 0) {
    --c.y;
  }
}

void Terminal::linefeed() {
  Screen& s = *screen_;
  Cursor& c = s.cursor;
  // Output scrolling the whole screen: straight to the one step that moves the top row out.
  if (c.y == margins_.bottom && c.y == size_.rows - 1 && margins_.top == 0 &&
      full_width_margins() && s.viewport_offset == 0 && c.style.bg.is_none() &&
      !modes_.get(Mode::linefeed)) {
    // line_run() tests the same conditions before it takes this shortcut, so a change to one set
    // belongs in the other as well.
    c.pending_wrap = false;
    s.scroll_screen_up_one(screen_ == &primary_);
    return;
  }
  index();
  if (modes_.get(Mode::linefeed)) carriage_return();
}

void Terminal::carriage_return() {
  Cursor& c = screen_->cursor;
  c.x = left_edge();
  c.pending_wrap = false;
}

// With a wrap pending the cursor logically stands past the last column. In reverse-wrap mode the
// first backspace just takes that back; otherwise the wrap is cancelled and the cursor also moves
// left.
void Terminal::backspace() {
  Cursor& c = screen_->cursor;
  bool reverse = modes_.get(Mode::wraparound) &&
                 (modes_.get(Mode::reverse_wrap) || modes_.get(Mode::reverse_wrap_extended));
  if (c.pending_wrap) {
    c.pending_wrap = false;
    if (reverse) return;
  }
  uint16_t left = left_edge();
  if (c.x > left) {
    --c.x;
    return;
  }
  if (!reverse) return;
  // Reverse wrap: back to the end of the previous line when it wrapped into this one.
  bool extended = modes_.get(Mode::reverse_wrap_extended);
  if (c.y == margins_.top && !extended) return;
  if (!extended && c.y > 0 && !(screen_->meta(c.y - 1).flags & row_flag::wrapped)) return;
  // In the extended mode the step back from row 0 leads to the last row of the screen.
  c.y = c.y > 0 ? c.y - 1 : size_.rows - 1;
  c.x = right_edge();
}

// Each count moves at least one column and then on to the next stop or the right edge. With stops
// every eight columns, a count of 2 from column 3 ends at 16.
void Terminal::tab_forward(uint16_t n) {
  Cursor& c = screen_->cursor;
  uint16_t right = right_edge();
  while (n-- > 0 && c.x < right) {
    ++c.x;
    while (c.x < right && !tabstops_[c.x]) ++c.x;
  }
}

void Terminal::tab_backward(uint16_t n) {
  Cursor& c = screen_->cursor;
  c.pending_wrap = false;
  uint16_t left = left_edge();
  while (n-- > 0 && c.x > left) {
    --c.x;
    while (c.x > left && !tabstops_[c.x]) --c.x;
  }
}

// Takes plain ints so that callers can pass sums that fall outside the grid. The limits are the
// grid, not the margins, and sizes of at least 1 keep the upper limit from being negative.
void Terminal::set_cursor(int x, int y) {
  Cursor& c = screen_->cursor;
  c.x = static_cast<uint16_t>(std::clamp(x, 0, size_.cols - 1));
  c.y = static_cast<uint16_t>(std::clamp(y, 0, size_.rows - 1));
  c.pending_wrap = false;
}

// Positions count from zero. In origin mode they are relative to the margins and cannot leave
// them: with rows 5 to 10 as the region, row 20 becomes min(25, 10) = 10.
void Terminal::move_to(int col, int row) {
  if (modes_.get(Mode::origin)) {
    int x = std::min(margins_.left + col, static_cast<int>(margins_.right));
    int y = std::min(margins_.top + row, static_cast<int>(margins_.bottom));
    set_cursor(x, y);
  } else {
    set_cursor(col, row);
  }
}

// Scrolls the part of the region from the cursor's row down, as if that row were the top margin.
// Outside the margins it does nothing, not even move the cursor.
void Terminal::insert_lines(uint16_t n) {
  Screen& s = *screen_;
  Cursor& c = s.cursor;
  if (c.y < margins_.top || c.y > margins_.bottom || c.x < margins_.left || c.x > margins_.right)
    return;
  if (full_width_margins()) {
    s.scroll_down(c.y, margins_.bottom, n, blank());
  } else {
    s.scroll_down_rect(c.y, margins_.bottom, margins_.left, margins_.right, n, blank());
  }
  c.x = margins_.left;
  c.pending_wrap = false;
}

void Terminal::delete_lines(uint16_t n) {
  Screen& s = *screen_;
  Cursor& c = s.cursor;
  if (c.y < margins_.top || c.y > margins_.bottom || c.x < margins_.left || c.x > margins_.right)
    return;
  if (full_width_margins()) {
    // The final false keeps deleted lines out of the history, even on row 0 of the primary screen,
    // where scroll_up() would save them.
    s.scroll_up(c.y, margins_.bottom, n, blank(), false);
  } else {
    s.scroll_up_rect(c.y, margins_.bottom, margins_.left, margins_.right, n, blank());
  }
  c.x = margins_.left;
  c.pending_wrap = false;
}

// Blanks the columns from x0 up to but not including x1; x1 is cut to the width and an empty range
// is ignored. Protected cells survive a selective erase, and any erase while ISO protection is in
// force.
void Terminal::erase_cells(uint16_t y, uint16_t x0, uint16_t x1, bool selective) {
  Screen& s = *screen_;
  x1 = std::min(x1, size_.cols);
  if (x0 >= x1) return;
  bool keep_protected = selective || protection_mode_ == ProtectionMode::iso;
  if (keep_protected) {
    const Cell* r = s.row(y);
    Cell b = blank();
    for (uint16_t x = x0; x < x1; ++x)
      if (!r[x].is_protected()) {
        s.split_wide(y, x);
        s.fill(y, x, x + 1, b);
      }
    return;
  }
  // A wide character that crosses either end of the range is split first, so that no single half
  // is left beside the blanks. At the full width there is no cell at x1 to split.
  s.split_wide(y, x0);
  if (x1 < size_.cols) s.split_wide(y, x1);
  s.fill(y, x0, x1, blank());
}

// Erasing keeps a pending wrap (as xterm does): the next character still starts a new line.
void Terminal::erase_line(uint16_t mode, bool selective) {
  Cursor& c = screen_->cursor;
  switch (mode) {
    case 0:
      // With a wrap pending the cursor stands past the last cell: nothing is right of it.
      if (!c.pending_wrap) erase_cells(c.y, c.x, size_.cols, selective);
      // The end of the row is gone, so the row no longer runs on into the next one. Mode 1 leaves
      // the flag alone because it erases from the start instead.
      screen_->meta(c.y).flags &= ~row_flag::wrapped;
      break;
    case 1:
      erase_cells(c.y, 0, c.x + 1, selective);
      break;
    case 2:
      erase_cells(c.y, 0, size_.cols, selective);
      screen_->meta(c.y).flags &= ~row_flag::wrapped;
      break;
    default:
      break;
  }
}

void Terminal::erase_display(uint16_t mode, bool selective) {
  Cursor& c = screen_->cursor;
  switch (mode) {
    case 0:
      // The cursor's own row goes through erase_line(), so a pending wrap protects its last cell
      // here too. The rows below are erased whole and lose both wrap flags.
      erase_line(0, selective);
      for (uint16_t y = c.y + 1; y < size_.rows; ++y) {
        erase_cells(y, 0, size_.cols, selective);
        screen_->meta(y).flags &= ~(row_flag::wrapped | row_flag::wrap_continuation);
      }
      break;
    case 1:
      for (uint16_t y = 0; y < c.y; ++y) {
        erase_cells(y, 0, size_.cols, selective);
        screen_->meta(y).flags &= ~(row_flag::wrapped | row_flag::wrap_continuation);
      }
      erase_line(1, selective);
      break;
    case 2:
      for (uint16_t y = 0; y < size_.rows; ++y) {
        erase_cells(y, 0, size_.cols, selective);
        screen_->meta(y).flags &= ~(row_flag::wrapped | row_flag::wrap_continuation);
      }
      break;
    case 3:
      screen_->history().clear();
      // The offset counts rows back into the history, so it has to go to 0 when the history is
      // emptied.
      screen_->viewport_offset = 0;
      break;
    default:
      break;
  }
}

// Fills the grid with 'E' in the default style as an alignment pattern. The wrap flags are cleared
// so that the full rows are not taken for one long line.
void Terminal::decaln() {
  Screen& s = *screen_;
  reset_margins();
  for (uint16_t y = 0; y < size_.rows; ++y) {
    s.fill(y, 0, size_.cols, Cell{});
    Cell* r = s.row(y);
    for (uint16_t x = 0; x < size_.cols; ++x) r[x] = Cell{'E', 0, 0};
    s.touch(y, size_.cols);
    s.meta(y).flags &= ~(row_flag::wrapped | row_flag::wrap_continuation);
  }
  set_cursor(0, 0);
}

// Each screen has one slot, and a new save replaces the old one. The style is kept by value
// because ids change when the table is compacted.
void Terminal::save_cursor() {
  Screen& s = *screen_;
  const Cursor& c = s.cursor;
  s.saved = SavedCursor{c.x, c.y, c.pending_wrap, c.style, c.protect, modes_.get(Mode::origin), c.charsets};
  s.has_saved = true;
}

// With nothing saved, a default SavedCursor is restored instead of leaving the cursor as it is.
void Terminal::restore_cursor() {
  Screen& s = *screen_;
  SavedCursor saved = s.has_saved ? s.saved : SavedCursor{};
  Cursor& c = s.cursor;
  c.style = saved.style;
  c.style_dirty = true;
  c.protect = saved.protect;
  c.charsets = saved.charsets;
  modes_.set(Mode::origin, saved.origin);
  // The saved position is absolute, so it is set directly and not through move_to(), which would
  // add the margins again when origin mode has just been restored.
  set_cursor(saved.x, saved.y);
  // A pending wrap makes sense in the last column alone. Saved at column 79 of 80 and restored in
  // 100 columns, it is dropped.
  c.pending_wrap = saved.pending_wrap && c.x == size_.cols - 1;
}

// Does nothing if that screen is already active. The cursor is copied across, while the saved
// cursor stays with its screen. last_valid_ is cleared because the recorded position belongs to
// the screen just left.
void Terminal::switch_screen(bool alternate) {
  Screen* target = alternate ? &alternate_ : &primary_;
  if (target == screen_) return;
  // One cursor travels between the screens, as in xterm.
  Cursor carried = screen_->cursor;
  screen_ = target;
  screen_->cursor = carried;
  screen_->cursor.style_dirty = true;
  if (alternate) alternate_used_ = true;
  last_valid_ = false;
}

// All four bounds are inclusive and count from zero, so 80 by 24 gives rows 0 to 23 and columns 0
// to 79.
void Terminal::reset_margins() {
  margins_ = {0, static_cast<uint16_t>(size_.rows - 1), 0, static_cast<uint16_t>(size_.cols - 1)};
}

// Column 0 has no stop; an 80-column screen gets 8, 16 and so on up to 72.
void Terminal::reset_tabstops() {
  tabstops_.assign(size_.cols, false);
  for (uint16_t x = 8; x < size_.cols; x += 8) tabstops_[x] = true;
}

// ---------------------------------------------------------------- controls

void Terminal::execute(uint8_t ch) {
  // Cleared for every control, even one that is ignored below, so that a following mark does not
  // join the text before it.
  last_valid_ = false;
  switch (ch) {
    case 0x07:
      if (callbacks_.bell) callbacks_.bell();
      break;
    case 0x08:
      backspace();
      break;
    case 0x09:
      tab_forward(1);
      break;
    case 0x0A:
    case 0x0B:
    case 0x0C:
      linefeed();
      break;
    case 0x0D:
      carriage_return();
      break;
    case 0x0E:
      screen_->cursor.charsets.gl = 1;
      break;
    case 0x0F:
      screen_->cursor.charsets.gl = 0;
      break;
    default:
      break;
  }
}

// Without an intermediate byte the final byte alone picks the action. With one, "#8" draws the
// alignment pattern and the rest assign a character set to one of the slots G0 to G3; an unlisted
// intermediate is ignored.
void Terminal::esc_dispatch(const Sequence& seq) {
  last_valid_ = false;
  Cursor& c = screen_->cursor;
  uint8_t inter = seq.intermediate();
  if (inter == 0) {
    switch (seq.final) {
      case '7':
        save_cursor();
        break;
      case '8':
        restore_cursor();
        break;
      case 'D':
        index();
        break;
      case 'E':
        index();
        carriage_return();
        break;
      case 'H':
        if (c.x < tabstops_.size()) tabstops_[c.x] = true;
        break;
      case 'M':
        reverse_index();
        break;
      case 'c':
        stream_reset();
        break;
      case '=':
        modes_.set(Mode::keypad_keys, true);
        break;
      case '>':
        modes_.set(Mode::keypad_keys, false);
        break;
      case 'N':
        // The single shifts record a slot for one character and leave gl as it is, whereas 'n' and
        // 'o' change gl until something else does.
        c.charsets.single_shift = 2;
        break;
      case 'O':
        c.charsets.single_shift = 3;
        break;
      case 'n':
        c.charsets.gl = 2;
        break;
      case 'o':
        c.charsets.gl = 3;
        break;
      case '~':
        c.charsets.gr = 1;
        break;
      case '}':
        c.charsets.gr = 2;
        break;
      case '|':
        c.charsets.gr = 3;
        break;
      case 'V':
        c.protect = true;
        protection_mode_ = ProtectionMode::iso;
        break;
      case 'W':
        c.protect = false;
        protection_mode_ = ProtectionMode::iso;
        break;
      case '6':  // DECBI: back index
        if (c.x == margins_.left) {
          if (c.y >= margins_.top && c.y <= margins_.bottom)
            screen_->scroll_down_rect(margins_.top, margins_.bottom, margins_.left,
                                      margins_.right, 1, blank());
        } else if (c.x > 0) {
          --c.x;
          c.pending_wrap = false;
        }
        break;
      case '9':  // DECFI: forward index
        if (c.x == margins_.right) {
          if (c.y >= margins_.top && c.y <= margins_.bottom)
            screen_->scroll_up_rect(margins_.top, margins_.bottom, margins_.left, margins_.right,
                                    1, blank());
        } else if (c.x + 1 < size_.cols) {
          ++c.x;
          c.pending_wrap = false;
        }
        break;
      default:
        break;
    }
    return;
  }
  if (inter == '#' && seq.final == '8') {
    decaln();
    return;
  }
  int g = -1;
  switch (inter) {
    case '(':
      g = 0;
      break;
    case ')':
    case '-':
      g = 1;
      break;
    case '*':
    case '.':
      g = 2;
      break;
    case '+':
    case '/':
      g = 3;
      break;
    default:
      return;
  }
  // A final byte other than '0' and 'A' selects ASCII, so a set without a mapping here replaces
  // the earlier one and shows as plain text.
  Charset cs = Charset::ascii;
  if (seq.final == '0') cs = Charset::dec_special;
  else if (seq.final == 'A') cs = Charset::uk;
  c.charsets.g[g] = cs;
}

// ---------------------------------------------------------------- resets and size

void Terminal::soft_reset() {
  // Puts the input and drawing modes, margins and cursor attributes back, but leaves the text, the
  // cursor position, tab stops, colours and title as they are. The saved cursor is dropped on the
  // active screen alone.
  Cursor& c = screen_->cursor;
  modes_.set(Mode::cursor_visible, true);
  modes_.set(Mode::insert, false);
  modes_.set(Mode::origin, false);
  modes_.set(Mode::wraparound, true);
  modes_.set(Mode::cursor_keys, false);
  modes_.set(Mode::keypad_keys, false);
  modes_.set(Mode::reverse_colors, false);
  reset_margins();
  c.style = Style{};
  c.style_dirty = true;
  c.protect = false;
  c.charsets = CharsetState{};
  c.pending_wrap = false;
  protection_mode_ = ProtectionMode::off;
  screen_->saved = SavedCursor{};
  screen_->has_saved = false;
  cursor_style_ = CursorStyle::block;
  cursor_default_ = true;
}

// Resets the state without calling any callback; stream_reset() adds those. The installed default
// palette survives, and the live colours go back to it.
void Terminal::full_reset() {
  ++activity_;
  primary_.reset();
  alternate_.reset();
  screen_ = &primary_;
  alternate_used_ = false;
  modes_.reset();
  reset_margins();
  reset_tabstops();
  // The screens were reset before the style and link tables are emptied, because their cells hold
  // ids into both. forget_styles() then drops the ids cached outside the cells.
  styles_.clear();
  style_refusals_ = 0;
  links_.clear();
  forget_styles();
  title_.clear();
  title_stack_.clear();
  pwd_.clear();
  modify_other_keys_ = 0;
  protection_mode_ = ProtectionMode::off;
  cursor_style_ = CursorStyle::block;
  cursor_default_ = true;
  palette_.colors = default_palette_;
  palette_mask_.reset();
  fg_override_.reset();
  bg_override_.reset();
  cursor_override_.reset();
  last_valid_ = false;
  last_char_ = rep_char_ = 0;
  dcs_active_ = false;
  dcs_data_.clear();
}

void Terminal::stream_reset() {
  // Read before the reset empties the title, so that the callback is made just when there was a
  // title to lose.
  bool had_title = !title_.empty();
  full_reset();
  if (had_title && callbacks_.title_changed) callbacks_.title_changed();
  if (callbacks_.program_status) callbacks_.program_status("state=clear", false);
  if (callbacks_.reset) callbacks_.reset();
}

// In incremental mode one call does a single step, so the work can be spread out while pending is
// returned; any other mode runs until no step succeeds.
CompressionResult Terminal::compress(CompressionMode mode) {
  History& h = primary_.history();
  bool worked = false;
  while (h.compress_step()) {
    worked = true;
    if (mode == CompressionMode::incremental) break;
  }
  if (!worked) return CompressionResult::complete;  // also when zstd refuses a page
  ++activity_;
  return h.compression_pending() ? CompressionResult::pending : CompressionResult::complete;
}

void Terminal::resize(Size size) {
  ++activity_;
  size = clamp_size(size);
  bool grid_changed = size.cols != size_.cols || size.rows != size_.rows;
  size_ = size;
  if (grid_changed) {
    // A new width rewraps the primary screen's lines and moves tracked cells with them; a change
    // in height alone needs no rewrapping. The alternate screen is resized without a reflow.
    if (size.cols != primary_.cols()) {
      reflow_primary(size.cols, size.rows);
    } else {
      primary_.resize(size.cols, size.rows, true);
    }
    alternate_.resize(size.cols, size.rows, false);
    reset_margins();
    // Existing stops keep their columns and new columns get the defaults: going from 80 to 100
    // columns keeps the first 80 entries and adds stops at 80, 88 and 96.
    std::vector<bool> old = std::move(tabstops_);
    reset_tabstops();
    for (size_t x = 0; x < std::min(old.size(), tabstops_.size()); ++x) tabstops_[x] = old[x];
    last_valid_ = false;
    sweep_tracked(ScreenKind::primary);
    sweep_tracked(ScreenKind::alternate);
  }
  // Sent after everything has its new size, and also when just the cell size in pixels changed and
  // the grid stayed the same.
  if (modes_.get(Mode::in_band_size_reports)) report_size_in_band();
}

// ---------------------------------------------------------------- colours

void Terminal::set_default_palette(const std::array<Rgb, 256>& colors) {
  // Entries set individually have their bit in palette_mask_ and keep their colour; the others
  // follow the new defaults at once.
  default_palette_ = colors;
  for (size_t i = 0; i < 256; ++i)
    if (!palette_mask_[i]) palette_.colors[i] = colors[i];
}

// Tracked cells store rows counted from the first one ever pushed, while the reflow counts from
// the oldest row still kept. With 100 rows dropped, row 130 goes in as 30; if it comes back as 35
// and 102 are dropped by then, it is stored as 137.
void Terminal::reflow_primary(uint16_t cols, uint16_t rows) {
  std::vector<std::shared_ptr<detail::TrackedCell>> cells;
  std::vector<Screen::ReflowPoint> points;
  uint64_t dropped = primary_.history().dropped();
  for (const auto& w : tracked_) {
    auto c = w.lock();
    if (!c || c->screen != ScreenKind::primary || c->gone) continue;
    // The row has already been evicted from the history, so there is nothing to follow, and the
    // subtraction below would wrap around.
    if (c->row < dropped) {
      c->gone = true;
      continue;
    }
    points.push_back({c->row - dropped, c->x, false});
    cells.push_back(std::move(c));
  }
  std::vector<Screen::ReflowPoint*> pointers;
  // Pointers are taken once the vector is complete, as growing it could move the elements they
  // point to.
  for (auto& p : points) pointers.push_back(&p);
  primary_.reflow(cols, rows, pointers);
  dropped = primary_.history().dropped();
  for (size_t i = 0; i < cells.size(); ++i) {
    cells[i]->gone = points[i].gone;
    cells[i]->row = dropped + points[i].row;
    cells[i]->x = points[i].x;
  }
}

ColorOrigins Terminal::color_origins() const {
  ColorOrigins o;
  if (fg_override_) o.overrides |= 1;
  if (bg_override_) o.overrides |= 2;
  if (cursor_override_) o.overrides |= 4;
  // One bit for each entry, lowest first: entry 10 is bit 2 of byte 1.
  for (size_t i = 0; i < 256; ++i)
    if (palette_mask_[i]) o.palette[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  return o;
}

// Restores which colours count as overridden, not the colours themselves, so the values have to be
// in place before. An unknown override bit is refused before anything changes.
bool Terminal::restore_color_origins(const ColorOrigins& o) {
  if (o.overrides > 7) return false;
  if (!(o.overrides & 1)) fg_override_.reset();
  if (!(o.overrides & 2)) bg_override_.reset();
  if (!(o.overrides & 4)) cursor_override_.reset();
  palette_mask_.reset();
  for (size_t i = 0; i < 256; ++i)
    if (o.palette[i / 8] & (1u << (i % 8))) palette_mask_.set(i);
  // Entries whose bit is now clear take the default colour again, while marked ones keep the value
  // they have.
  set_default_palette(default_palette_);
  return true;
}

// An empty result means that the cell names no colour of its own, which leaves the choice of
// default to the caller.
std::optional<Rgb> Terminal::resolve(Color c) const {
  switch (c.kind) {
    case Color::Kind::none:
      return std::nullopt;
    case Color::Kind::palette:
      return palette_.colors[c.index()];
    case Color::Kind::rgb:
      return c.rgb();
  }
  return std::nullopt;
}

bool Terminal::mouse_tracking() const {
  return modes_.get(Mode::mouse_x10) || modes_.get(Mode::mouse_normal) ||
         modes_.get(Mode::mouse_button) || modes_.get(Mode::mouse_any);
}

// ---------------------------------------------------------------- rows and viewport

size_t Terminal::total_rows(ScreenKind k) const {
  const Screen& s = screen(k);
  return s.history().size() + s.rows();
}

// Index 0 is the oldest history row and the grid follows the history. With 100 history rows, index
// 105 is grid row 5; an index past the end gives the last grid row.
RowView Terminal::line(ScreenKind k, size_t index) const {
  const Screen& s = screen(k);
  size_t h = s.history().size();
  RowView v;
  if (index < h) {
    HistoryRow r = s.history().row(index);
    v.cells = r.cells();
    v.used = std::min(r.meta().used, r.cols());
    v.cols = r.cols();
    v.flags = r.meta().flags;
    v.page = r.page;
    v.page_row = r.index;
    return v;
  }
  auto y = static_cast<uint16_t>(std::min<size_t>(index - h, s.rows() - 1));
  v.cells = s.row(y);
  v.used = s.meta(y).used;
  v.cols = s.cols();
  v.flags = s.meta(y).flags;
  v.screen = &s;
  v.grid_y = y;
  return v;
}

// viewport_offset counts back from the live screen: with 100 history rows and an offset of 30, the
// top row is index 70. The offset is limited to the history size, so the subtraction cannot go
// below zero.
RowView Terminal::viewport_row(uint16_t y) const {
  const Screen& s = *screen_;
  size_t top = s.history().size() - std::min<uint64_t>(s.viewport_offset, s.history().size());
  return line(active_screen(), top + y);
}

Scrollbar Terminal::scrollbar() const {
  const Screen& s = *screen_;
  size_t h = s.history().size();
  Scrollbar b;
  b.total = h + s.rows();
  b.len = s.rows();
  // Measured from the oldest row, the opposite direction to viewport_offset, so a viewport at the
  // live screen gives h.
  b.offset = h - std::min<uint64_t>(s.viewport_offset, h);
  return b;
}

// A negative delta moves back into the history. With 100 history rows and an offset of 10, -5
// gives 15 and +20 gives 0. The extremes are compared before subtracting, so even the smallest
// int64_t does not overflow.
void Terminal::scroll_viewport_delta(int64_t delta) {
  Screen& s = *screen_;
  auto h = static_cast<int64_t>(s.history().size());
  int64_t off = static_cast<int64_t>(std::min<uint64_t>(s.viewport_offset, h));
  if (delta < 0) {
    off = (delta < -h) ? h : std::min(h, off - delta);
  } else {
    off = delta >= off ? 0 : off - delta;
  }
  s.viewport_offset = static_cast<uint64_t>(off);
}

std::string Terminal::viewport_text() const {
  std::string out;
  for (uint16_t y = 0; y < size_.rows; ++y) {
    RowView r = viewport_row(y);
    size_t line_start = out.size();
    size_t keep = line_start;
    // Cells from used onwards count as blank, and blanks at the end are trimmed anyway, so they
    // need not be read.
    for (uint16_t x = 0; x < r.used && x < size_.cols; ++x) {
      Cell c = r.cells[x];
      if (c.is_spacer()) continue;
      char32_t cp = c.codepoint();
      if (cp == 0) {
        out.push_back(' ');
        continue;
      }
      unicode::append_utf8(out, cp);
      if (const auto* g = r.grapheme(x))
        for (char32_t t : *g) unicode::append_utf8(out, t);
      if (cp != ' ') keep = out.size();
    }
    // keep is where the last visible character ended, so trailing blanks are cut while those
    // between words stay: "a b" followed by three spaces gives "a b".
    out.resize(keep);
    out.push_back('\n');
  }
  return out;
}

// ---------------------------------------------------------------- style garbage collection

void Terminal::collect_garbage() {
  // Marks every style id in use, compacts the table and rewrites the cells with the new ids. Both
  // passes must cover the same cells: one missed while marking could name a freed style, and one
  // missed while rewriting would show a different style.
  ++style_collections_;
  std::vector<bool> used(styles_.size(), false);
  // Id 0 is the default style and the fallback for refused ones, so it is kept even if no cell
  // uses it.
  used[0] = true;
  // Sets the price of the next collection: after reading 160000 cells from a table that stays
  // nearly full, 10000 new styles are refused before another run.
  size_t cells_read = 0;
  auto mark_row = [&](const Cell* cells, uint16_t n) {
    cells_read += n;
    for (uint16_t x = 0; x < n; ++x) used[cells[x].style] = true;
  };
  for (Screen* s : {&primary_, &alternate_}) {
    for (uint16_t y = 0; y < s->rows(); ++y) mark_row(s->row(y), s->meta(y).used);
    for (const auto& page : s->history().pages())
      for (uint32_t r = 0; r < page->size(); ++r) mark_row(page->row(r), page->meta(r).used);
  }
  auto remap = styles_.compact(used);
  auto apply = [&](Cell* cells, uint16_t n) {
    for (uint16_t x = 0; x < n; ++x) cells[x].style = remap[cells[x].style];
  };
  for (Screen* s : {&primary_, &alternate_}) {
    for (uint16_t y = 0; y < s->rows(); ++y) apply(s->row(y), s->meta(y).used);
    for (const auto& page : s->history().pages()) {
      page->thaw();  // the ids change
      for (uint32_t r = 0; r < page->size(); ++r) apply(page->row(r), page->meta(r).used);
    }
    // A cursor's style was not marked and may have lost its slot. Being dirty, it is interned
    // again before its id is used.
    s->cursor.style_dirty = true;
  }
  forget_styles();
  // Freeing less than a quarter of the table, it costs a sixteenth of a cell read for each style
  // refused until the next one.
  style_refusals_ =
      styles_.size() > StyleTable::kMaxStyles - StyleTable::kMaxStyles / 4 ? cells_read / 16 : 0;
}

// ---------------------------------------------------------------- link collection

void Terminal::collect_links() {
  // Releases the links that no cell or cursor uses. If those in use still exceed half of either
  // table limit, the ones last seen on the oldest rows are also taken off their cells.
  const size_t slots = links_.slots();
  // The largest value sorts a cursor's link behind all others, so the dropping loop below reaches
  // it last and stops there.
  constexpr uint32_t kCursor = UINT32_MAX;
  // The newest row each link is used on, counting rows with links from the oldest of the primary
  // screen (its history, then its grid) to the alternate screen's grid; 0: not used at all.
  std::vector<uint32_t> newest(slots, 0);
  uint32_t ordinal = 0;
  auto mark = [&](const Cell* cells, uint16_t used) {
    // Rows are visited from oldest to newest, so a later use simply overwrites an earlier one. A
    // link on the 3rd and the 40th marked row ends up with 40.
    ++ordinal;
    for (uint16_t x = 0; x < used; ++x)
      if (const LinkId l = cells[x].link; l != 0 && l < slots) newest[l] = ordinal;
  };
  // Every row flagged as holding a link, oldest first. A compressed page is read from a copy
  // that is freed again.
  for (Screen* s : {&primary_, &alternate_}) {
    for (const auto& page : s->history().pages()) {
      const bool was_loaded = page->loaded();
      for (uint32_t r = 0; r < page->size(); ++r) {
        const RowMeta& m = std::as_const(*page).meta(r);
        if (m.flags & row_flag::has_link)
          mark(std::as_const(*page).row(r), std::min(m.used, page->cols()));
      }
      if (!was_loaded) page->unload();
    }
    for (uint16_t y = 0; y < s->rows(); ++y)
      if (s->meta(y).flags & row_flag::has_link) mark(s->row(y), s->meta(y).used);
  }
  for (Screen* s : {&primary_, &alternate_})
    if (s->cursor.link != 0 && s->cursor.link < slots) newest[s->cursor.link] = kCursor;

  std::vector<LinkId> live;
  size_t bytes = 0;
  for (size_t id = 1; id < slots; ++id) {
    if (newest[id] == 0) continue;
    live.push_back(static_cast<LinkId>(id));
    const auto* link = links_.get(static_cast<LinkId>(id));
    if (link) bytes += LinkTable::cost(link->uri().size(), link->id().size());
  }
  constexpr size_t kKeepLinks = LinkTable::kMaxLinks / 2;
  constexpr size_t kKeepBytes = LinkTable::kMaxBytes / 2;
  // Half of each limit is the target, so new links have room after a collection that had to drop
  // some. Below both halves no link in use is touched.
  if (live.size() > kKeepLinks || bytes > kKeepBytes) {
    // The ids were gathered in ascending order, and the stable sort keeps that order for links
    // last used on the same row.
    std::stable_sort(live.begin(), live.end(),
                     [&](LinkId a, LinkId b) { return newest[a] < newest[b]; });
    std::vector<bool> dropped(slots, false);
    size_t kept = live.size();
    for (LinkId id : live) {
      // Stops as soon as both count and bytes fit. Reaching a cursor's link ends it too, since
      // everything sorted after it is also held by a cursor.
      if ((kept <= kKeepLinks && bytes <= kKeepBytes) || newest[id] == kCursor) break;
      dropped[id] = true;
      // Zero marks the link as unused, which makes the final step release it.
      newest[id] = 0;
      --kept;
      if (const auto* link = links_.get(id))
        bytes -= LinkTable::cost(link->uri().size(), link->id().size());
    }
    // Off the cells: a history page that changes is thawed under a new serial.
    auto unlink = [&](Cell* cells, uint16_t used, uint16_t& flags) {
      bool any = false;
      for (uint16_t x = 0; x < used; ++x) {
        if (cells[x].link < slots && dropped[cells[x].link]) cells[x].link = 0;
        any = any || cells[x].link != 0;
      }
      // The flag stays while some cell of the row still has a link, so later collections know
      // which rows to read.
      if (!any) flags &= ~row_flag::has_link;
    };
    for (Screen* s : {&primary_, &alternate_}) {
      History& history = s->history();
      for (size_t i = 0; i < history.pages().size(); ++i) {
        const Page& page = *history.pages()[i];
        const bool was_loaded = page.loaded();
        bool touched = false;
        // Looks for the first dropped link before changing anything, so that pages without one are
        // neither rewritten nor left unpacked.
        for (uint32_t r = 0; r < page.size() && !touched; ++r) {
          const RowMeta& m = page.meta(r);
          if (!(m.flags & row_flag::has_link)) continue;
          const Cell* cells = page.row(r);
          for (uint16_t x = 0; x < std::min(m.used, page.cols()) && !touched; ++x)
            touched = cells[x].link < slots && dropped[cells[x].link];
        }
        if (!touched) {
          if (!was_loaded) page.unload();
          continue;
        }
        Page& writable = history.rewrite(i);
        for (uint32_t r = 0; r < writable.size(); ++r) {
          RowMeta& m = writable.meta(r);
          if (m.flags & row_flag::has_link)
            unlink(writable.row(r), std::min(m.used, writable.cols()), m.flags);
        }
      }
      for (uint16_t y = 0; y < s->rows(); ++y) {
        RowMeta& m = s->meta(y);
        if (!(m.flags & row_flag::has_link)) continue;
        unlink(s->row(y), m.used, m.flags);
        // Grid rows that had a link are marked dirty so that they are drawn again without it.
        m.flags |= row_flag::dirty;
      }
    }
  }
  std::vector<bool> keep(slots, false);
  for (size_t id = 1; id < slots; ++id) keep[id] = newest[id] != 0;
  // By now no cell names a slot that is given up, either because none used it or because it was
  // unlinked above; releasing earlier would leave cells with ids of freed links.
  links_.release(keep);
}

}  // namespace vt
