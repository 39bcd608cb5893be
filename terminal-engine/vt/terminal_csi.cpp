// CSI sequences: cursor movement, editing, SGR, modes and the reports they ask for.
#include <algorithm>
#include <cstring>
#include <string>

#include "terminal-engine/vt/terminal.h"

namespace vt {
namespace {

void append_num(std::string& out, unsigned v) { out += std::to_string(v); }

}  // namespace

// Runs one parsed CSI sequence. Plain sequences (no prefix, no intermediate) are handled in the
// first switch and '?' ones in the second; each of their cases returns, so the tests further down
// see only other prefixes or sequences with an intermediate. A combination that matches no branch
// falls off the end and is ignored. `c` is bound to the cursor of the screen active on entry.
void Terminal::csi_dispatch_any(const Sequence& seq) {
  last_valid_ = false;
  Screen& s = *screen_;
  Cursor& c = s.cursor;
  const Params& p = seq.params;
  const uint8_t inter = seq.intermediate();
  const uint8_t prefix = seq.prefix;

  if (inter == 0 && prefix == 0) {
    switch (seq.final) {
      case '@':
        // With the cursor outside the left and right margins no cells move, yet the pending wrap
        // is still dropped below.
        if (c.x >= margins_.left && c.x <= margins_.right) {
          s.split_wide(c.y, c.x);
          s.insert_cells(c.y, c.x, margins_.right, p.get(0, 1), blank());
        }
        c.pending_wrap = false;
        return;
      case 'A': {
        // The top margin stops the cursor only if it starts at or below that margin; from above it
        // the limit is row 0. With margins_.top = 5, moving up 10 from row 7 ends on row 5, while
        // from row 3 it ends on row 0.
        int top = c.y >= margins_.top ? margins_.top : 0;
        set_cursor(c.x, std::max<int>(top, c.y - p.get(0, 1)));
        return;
      }
      case 'B': {
        // The mirror of 'A': a cursor already below the bottom margin may go on to the last row of
        // the screen.
        int bottom = c.y <= margins_.bottom ? margins_.bottom : size_.rows - 1;
        set_cursor(c.x, std::min<int>(bottom, c.y + p.get(0, 1)));
        return;
      }
      case 'C': {
        int right = right_edge();
        set_cursor(std::min<int>(right, c.x + p.get(0, 1)), c.y);
        return;
      }
      case 'D': {
        int left = left_edge();
        set_cursor(std::max<int>(left, c.x - p.get(0, 1)), c.y);
        return;
      }
      case 'E': {
        // The row is limited as for 'B', and the column also returns to left_edge().
        int bottom = c.y <= margins_.bottom ? margins_.bottom : size_.rows - 1;
        set_cursor(left_edge(), std::min<int>(bottom, c.y + p.get(0, 1)));
        return;
      }
      case 'F': {
        int top = c.y >= margins_.top ? margins_.top : 0;
        set_cursor(left_edge(), std::max<int>(top, c.y - p.get(0, 1)));
        return;
      }
      case 'G':
      case '`': {
        // Parameters count from 1 and columns from 0. In origin mode the column is relative to the
        // left margin and held at the right one: with margins 10 to 20, parameter 5 gives 10 + 4 =
        // 14, and parameter 50 gives 20.
        int col = p.get(0, 1) - 1;
        if (modes_.get(Mode::origin)) col = std::min<int>(margins_.left + col, margins_.right);
        set_cursor(col, c.y);
        return;
      }
      case 'H':
      case 'f':
        // The sequence sends the row first, while move_to takes the column first, so the two
        // parameters are swapped here.
        move_to(p.get(1, 1) - 1, p.get(0, 1) - 1);
        return;
      case 'I':
        tab_forward(p.get(0, 1));
        return;
      case 'J':
        erase_display(p[0], false);
        return;
      case 'K':
        erase_line(p[0], false);
        return;
      case 'L':
        insert_lines(p.get(0, 1));
        return;
      case 'M':
        delete_lines(p.get(0, 1));
        return;
      case 'P':
        if (c.x >= margins_.left && c.x <= margins_.right) {
          s.split_wide(c.y, c.x);
          // The count is cut to the cells from the cursor to the right margin. With the margin at
          // 79 and the cursor at 70, a request for 20 becomes 10.
          uint16_t n = std::min<uint16_t>(p.get(0, 1), margins_.right - c.x + 1);
          // The first cell that survives is split too, as it moves to the cursor column. If the
          // deletion reaches the margin there is no such cell: 70 + 10 = 80 is past 79, so the
          // call is skipped.
          if (c.x + n <= margins_.right) s.split_wide(c.y, c.x + n);
          s.delete_cells(c.y, c.x, margins_.right, n, blank());
        }
        c.pending_wrap = false;
        return;
      case 'S':
        // More than one parameter means some other request, so nothing scrolls. For 'T', xterm
        // uses a five-parameter form for mouse highlight tracking.
        if (p.count <= 1) scroll_up(p.get(0, 1));
        return;
      case 'T':
        if (p.count <= 1) scroll_down(p.get(0, 1));
        return;
      case 'X':
        // The end column is exclusive and limited by the screen width, not by the margins. On 80
        // columns, erasing 10 from column 75 gives an end of 80 and clears columns 75 to 79.
        erase_cells(c.y, c.x, static_cast<uint16_t>(std::min<int>(size_.cols, c.x + p.get(0, 1))),
                    false);
        c.pending_wrap = false;
        return;
      case 'Z':
        tab_backward(p.get(0, 1));
        return;
      case 'a':
        // Unlike 'C', this move is limited by the last column of the screen and pays no heed to
        // the right margin.
        set_cursor(std::min<int>(size_.cols - 1, c.x + p.get(0, 1)), c.y);
        return;
      case 'b':
        repeat_last(p.get(0, 1));
        return;
      case 'c':
        if (p[0] == 0) device_attributes(seq);
        return;
      case 'd': {
        int row = p.get(0, 1) - 1;
        // The same origin rule as for 'G', applied to rows: the row counts from the top margin and
        // stops at the bottom one.
        if (modes_.get(Mode::origin)) row = std::min<int>(margins_.top + row, margins_.bottom);
        set_cursor(c.x, row);
        return;
      }
      case 'e':
        set_cursor(c.x, std::min<int>(size_.rows - 1, c.y + p.get(0, 1)));
        return;
      case 'g':
        // 0 removes the stop in the cursor's column and 3 removes every stop; other values change
        // nothing. The size test guards the index into tabstops_.
        if (p[0] == 0 && c.x < tabstops_.size()) tabstops_[c.x] = false;
        if (p[0] == 3) std::fill(tabstops_.begin(), tabstops_.end(), false);
        return;
      case 'h':
        set_modes(seq, true);
        return;
      case 'l':
        set_modes(seq, false);
        return;
      case 'm':
        apply_sgr(p);
        return;
      case 'n':
        device_status(seq);
        return;
      case 'r': {
        // Both limits arrive counted from 1 and are stored counted from 0, inclusive: "5;10"
        // becomes 4 and 9. The bottom is cut to the screen first, so the region must still span at
        // least two rows after that; if not, the old margins and the cursor position both stay.
        int top = p.get(0, 1);
        int bottom = p.get(1, size_.rows);
        bottom = std::min<int>(bottom, size_.rows);
        if (top < bottom) {
          margins_.top = static_cast<uint16_t>(top - 1);
          margins_.bottom = static_cast<uint16_t>(bottom - 1);
          move_to(0, 0);
        }
        return;
      }
      case 's':
        // The final 's' has two meanings. With left_right_margins on it sets the side margins,
        // under the same rules as 'r'; otherwise it saves the cursor, and then only without
        // parameters.
        if (modes_.get(Mode::left_right_margins)) {
          int left = p.get(0, 1);
          int right = std::min<int>(p.get(1, size_.cols), size_.cols);
          if (left < right) {
            margins_.left = static_cast<uint16_t>(left - 1);
            margins_.right = static_cast<uint16_t>(right - 1);
            move_to(0, 0);
          }
        } else if (p.count == 0) {
          save_cursor();
        }
        return;
      case 't':
        window_op(seq);
        return;
      case 'u':
        if (p.count == 0) restore_cursor();
        return;
      default:
        return;
    }
  }

  if (prefix == '?' && inter == 0) {
    switch (seq.final) {
      case 'J':
        erase_display(p[0], true);
        return;
      case 'K':
        erase_line(p[0], true);
        return;
      case 'h':
        set_modes(seq, true);
        return;
      case 'l':
        set_modes(seq, false);
        return;
      case 'n':
        device_status(seq);
        return;
      case 'u':
        kitty_keyboard(seq);
        return;
      default:
        return;
    }
  }
  // A plain 'u' restores the cursor and was handled in the first switch; with one of these
  // prefixes it works on the keyboard flag stack of the active screen.
  if ((prefix == '>' || prefix == '<' || prefix == '=') && seq.final == 'u' && inter == 0) {
    kitty_keyboard(seq);
    return;
  }
  if ((prefix == '>' || prefix == '=') && seq.final == 'c' && inter == 0) {
    device_attributes(seq);
    return;
  }
  if (prefix == '>' && seq.final == 'q' && inter == 0) {
    if (p[0] == 0) {
      // The name comes from the host if it supplied a callback. The answer is a DCS string closed
      // by ST, so the text must not contain an escape byte, which would end it early.
      std::string version = callbacks_.xtversion ? callbacks_.xtversion() : std::string("vt");
      reply("\x1bP>|" + version + "\x1b\\");
    }
    return;
  }
  if (prefix == '>' && seq.final == 'm' && inter == 0) {
    // XTMODKEYS: only modifyOtherKeys (resource 4) is kept.
    if (p.count == 0) {
      modify_other_keys_ = 0;
    } else if (p[0] == 4) {
      // Values above 2 are stored as 2, and the limit is applied before the cast to 8 bits: 258
      // would otherwise wrap to 2 and 256 to 0.
      modify_other_keys_ = static_cast<uint8_t>(std::min<uint16_t>(p[1], 2));
    }
    return;
  }
  if (prefix == '>' && seq.final == 'n' && inter == 0) {
    if (p.count == 0 || p[0] == 4) modify_other_keys_ = 0;
    return;
  }
  // The prefix is not tested here because both the ANSI and the '?' mode queries end in "$p";
  // report_mode tells them apart.
  if (inter == '$' && seq.final == 'p') {
    report_mode(seq);
    return;
  }
  if (inter == '!' && seq.final == 'p' && prefix == 0) {
    soft_reset();
    return;
  }
  if (inter == ' ' && seq.final == 'q' && prefix == 0) {
    uint16_t n = p[0];
    // Shapes come in pairs, 1-2 block, 3-4 underline and 5-6 bar, where the odd number blinks and
    // the even one is steady. Anything above 6 is dropped before any state changes.
    if (n > 6) return;
    // Remembered apart from the shape, since 0 and 1 both store a block; dcs_unhook needs the
    // difference to answer 0 for the default.
    cursor_default_ = n == 0;
    switch (n) {
      case 0:
      case 1:
      case 2:
        cursor_style_ = CursorStyle::block;
        break;
      case 3:
      case 4:
        cursor_style_ = CursorStyle::underline;
        break;
      default:
        cursor_style_ = CursorStyle::bar;
        break;
    }
    // 0 restores the default shape and leaves blinking (mode 12) as it is.
    if (n != 0) modes_.set(Mode::cursor_blinking, n % 2 == 1);
    return;
  }
  if (inter == '"' && seq.final == 'q' && prefix == 0) {
    // Only 1 turns protection on for the cells that follow; 0, 2 and the rest turn it off. The
    // protection mode becomes dec in either case.
    c.protect = p[0] == 1;
    protection_mode_ = ProtectionMode::dec;
    return;
  }
  if (inter == '\'' && (seq.final == '}' || seq.final == '~') && prefix == 0) {
    // DECIC / DECDC: insert or delete columns inside the margins.
    if (c.x < margins_.left || c.x > margins_.right || c.y < margins_.top || c.y > margins_.bottom)
      return;
    uint16_t n = p.get(0, 1);
    // Every row between the top and bottom margins is edited at the cursor's column, not just the
    // cursor's row, which is why the cursor must lie inside all four margins first.
    for (uint16_t y = margins_.top; y <= margins_.bottom; ++y) {
      if (seq.final == '}')
        s.insert_cells(y, c.x, margins_.right, n, blank());
      else
        s.delete_cells(y, c.x, margins_.right, n, blank());
    }
    return;
  }
}

// ---------------------------------------------------------------- SGR

namespace {

// Reads an extended colour (38/48/58) starting at parameter i; advances i past what it used.
// Inlined: coloured output sends one of these per cell, and a call keeps `i` in memory.
[[gnu::always_inline]] inline std::optional<Color> read_extended_color(const Params& p, size_t& i) {
  // A sub-parameter right after the introducer selects the colon form. There the colour's extent
  // is known exactly, so an unsupported or out-of-range colour can be skipped without disturbing
  // the attributes after it.
  if (p.is_sub(i + 1)) {
    // Colon form: 38:5:n, 38:2:r:g:b or 38:2:cs:r:g:b.
    size_t end = i + 1;
    while (p.is_sub(end)) ++end;
    // Counts the fields after 38, 48 or 58, with the kind included: 38:5:n gives 2, 38:2:r:g:b
    // gives 4 and 38:2:cs:r:g:b gives 5.
    size_t subs = end - (i + 1);
    uint16_t kind = p[i + 1];
    std::optional<Color> out;
    if (kind == 5 && subs >= 2) {
      if (p[i + 2] < 256) out = Color::palette_index(static_cast<uint8_t>(p[i + 2]));
    } else if (kind == 2 && subs >= 4) {
      // With five or more fields the one after the kind is the colour space, which is stepped
      // over, so red is at i + 3 instead of i + 2.
      size_t first = subs >= 5 ? i + 3 : i + 2;
      if (p[first] < 256 && p[first + 1] < 256 && p[first + 2] < 256)
        out = Color::direct({static_cast<uint8_t>(p[first]), static_cast<uint8_t>(p[first + 1]),
                             static_cast<uint8_t>(p[first + 2])});
    }
    // Leaves i on the last field used, as the loop in apply_sgr_to adds one more. This happens
    // even when no colour came out.
    i = end - 1;
    return out;
  }
  uint16_t kind = p[i + 1];
  // The semicolon form has no marked end, so its length follows from the kind: 5 takes one more
  // value and 2 takes three. The bound makes sure they were all sent.
  if (kind == 5 && i + 2 < p.count) {
    uint16_t idx = p[i + 2];
    // Advances before the range check, so an index such as 300 is consumed and not read as an
    // attribute of its own.
    i += 2;
    if (idx < 256) return Color::palette_index(static_cast<uint8_t>(idx));
    return std::nullopt;
  }
  if (kind == 2 && i + 4 < p.count) {
    uint16_t r = p[i + 2], g = p[i + 3], b = p[i + 4];
    i += 4;
    if (r < 256 && g < 256 && b < 256)
      return Color::direct({static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b)});
    return std::nullopt;
  }
  // For "38;5" with the index missing, going on would read the 5 as blink. Setting i to the count
  // ends the caller's loop instead.
  i = p.count;  // malformed: ignore the rest
  return std::nullopt;
}

}  // namespace

// The direct route for SGR with parsed parameters, without the memo that sgr() uses. It marks the
// style dirty because style_id no longer has to match the changed fields.
void Terminal::apply_sgr(const Params& p) {
  Cursor& c = screen_->cursor;
  c.style_dirty = true;
  if (p.count == 0) {
    c.style = Style{};
    return;
  }
  apply_sgr_to(c.style, p);
}

// SGR from raw parameter bytes, with a memo. The bytes are the key to an open-addressed table
// whose entries hold the sequence's effect as two bit masks, so a repeated sequence costs a
// look-up and apply_sgr_memo instead of a parse. On a miss the masks are worked out here, stored,
// and then applied the same way.
void Terminal::sgr(const SgrBytes& bytes) {
  last_valid_ = false;
  if (!sgr_memo_) {
    sgr_memo_ = std::make_unique<SgrMemoTable>();
    sgr_memo_->clear();
  }
  std::array<uint64_t, 4> key;
  // The key leaves out the length, so the bytes past it must be zero; leftovers there would make
  // equal sequences look different.
  std::memcpy(key.data(), bytes.bytes.data(), sizeof key);
  // Most sequences fit in the first word or two; the words after are zero then.
  const uint64_t h = key[0] * 0x9E3779B97F4A7C15ull + key[1] * 0xC2B2AE3D27D4EB4Full +
                     key[2] * 0x165667B19E3779F9ull + key[3] * 0xD6E8FEB86659FD93ull;
  // Using this as a mask requires kSgrMemoEntries to be a power of two. Probing wraps round the
  // end of the table with it.
  constexpr size_t kMask = kSgrMemoEntries - 1;
  size_t i = ((h ^ (h >> 32)) >> 24) & kMask;
  SgrMemo* m;
  // The search ends only at a matching key or an empty slot, so the table must always keep an
  // empty slot: kSgrMemoKept has to stay below kSgrMemoEntries.
  for (;; i = (i + 1) & kMask) {
    m = &sgr_memo_->entries[i];
    if (((m->key[0] ^ key[0]) | (m->key[1] ^ key[1]) | (m->key[2] ^ key[2]) |
         (m->key[3] ^ key[3])) == 0)
      return apply_sgr_memo(*m);
    // An all-ones first word marks an empty slot. No stored key may start with eight 0xFF bytes,
    // which digits and separators never produce.
    if (m->key[0] == ~uint64_t{0}) break;
  }
  // Entries are not removed one by one, as a gap would cut probe chains that run across it. At the
  // limit the whole table is emptied, after which the hash's first slot is free and needs no new
  // search.
  if (sgr_memo_->used == kSgrMemoKept) {
    sgr_memo_->clear();
    i = ((h ^ (h >> 32)) >> 24) & kMask;
    m = &sgr_memo_->entries[i];
  }
  ++sgr_memo_->used;
  // The sequence applied to all-zero and all-one bits shows which bits it sets and which it
  // keeps. A sequence without parameters resets the style, as SGR 0 does.
  Params p;
  read_params(bytes.bytes.data(), bytes.bytes.data() + bytes.len, p);
  Style zeros, ones;
  std::memset(static_cast<void*>(&zeros), 0, sizeof zeros);
  std::memset(static_cast<void*>(&ones), 0xFF, sizeof ones);
  if (p.count == 0) {
    // With both masks equal to the default style d, the result is (x & d) | d = d for any earlier
    // style x, which is a full reset.
    zeros = ones = Style{};
  } else {
    apply_sgr_to(zeros, p);
    apply_sgr_to(ones, p);
  }
  // Applying the masks gives (style & keep) | set. A field set to 5 comes out as 5 from both trial
  // styles, and (x & 5) | 5 = 5 for any x. Bold gives its bit in `set` and all ones in `keep`, so
  // other flags pass through. SGR 22 gives zeros in `set` and clears two bits in `keep`.
  std::memcpy(m->set.data(), &zeros, sizeof zeros);
  std::memcpy(m->keep.data(), &ones, sizeof ones);
  m->key = key;
  // Marks the entry as having no remembered id step yet. This depends on style_epoch_ not being 0
  // when the entry is applied.
  m->epoch = 0;
  apply_sgr_memo(*m);
}

// Applies a memo entry to the cursor's style and, where possible, its interned id too. Each entry
// remembers one step, from one id to another, valid for one style epoch; when that step fits, the
// table of styles need not be searched.
void Terminal::apply_sgr_memo(SgrMemo& m) {
  Cursor& c = screen_->cursor;
  // The id names the style only while it is interned and is not the fallback id 0 of a full
  // table.
  const bool known = !c.style_dirty && (c.style_id != 0 || c.style.is_default());
  std::array<uint64_t, 2> bits;
  // The style is handled as two 64-bit words, so Style must be trivially copyable and must fit in
  // 16 bytes, here and in the set and keep masks.
  std::memcpy(bits.data(), &c.style, sizeof c.style);
  bits[0] = (bits[0] & m.keep[0]) | m.set[0];
  bits[1] = (bits[1] & m.keep[1]) | m.set[1];
  std::memcpy(static_cast<void*>(&c.style), bits.data(), sizeof c.style);
  // The bits were updated above, so only the id is left. The same start id in the same epoch means
  // the same starting style, and the same sequence then leads to the same end id.
  if (known && m.epoch == style_epoch_ && m.from == c.style_id) {
    c.style_id = m.to;
    return;
  }
  c.style_dirty = true;
  // Without a trustworthy start id there is no step to remember, so the style just stays dirty.
  if (!known) return;
  // Both are taken before the look-up, which may change the cursor's id and, by collecting, the
  // epoch.
  const StyleId from = c.style_id;
  const uint32_t epoch = style_epoch_;
  const StyleId to = intern_cursor_style();
  // A look-up that collected renamed the styles, `from` among them.
  if (epoch != style_epoch_ || (to == 0 && !c.style.is_default())) return;
  m.from = from;
  m.to = to;
  m.epoch = epoch;
}

// Every parameter sets whole fields to constants or sets or clears flag bits, never reading
// the style it changes: the SGR memo relies on it (a test holds every case to it).
void apply_sgr_to(Style& st, const Params& p) {
  for (size_t i = 0; i < p.count; ++i) {
    uint16_t v = p[i];
    switch (v) {
      case 0:
        st = Style{};
        break;
      case 1:
        st.flags |= attr::bold;
        break;
      case 2:
        st.flags |= attr::faint;
        break;
      case 3:
        st.flags |= attr::italic;
        break;
      case 4:
        // "4:3" picks underline style 3, whereas "4;3" is a single underline followed by italic.
        // Kinds above 5 fall back to a single underline, and further sub-parameters are skipped so
        // that they are not read as attributes.
        if (p.is_sub(i + 1)) {
          uint16_t kind = p[i + 1];
          st.underline = kind <= 5 ? static_cast<Underline>(kind) : Underline::single;
          while (p.is_sub(i + 1)) ++i;
        } else {
          st.underline = Underline::single;
        }
        break;
      case 5:
      case 6:
        st.flags |= attr::blink;
        break;
      case 7:
        st.flags |= attr::inverse;
        break;
      case 8:
        st.flags |= attr::invisible;
        break;
      case 9:
        st.flags |= attr::strikethrough;
        break;
      case 21:
        st.underline = Underline::double_;
        break;
      case 22:
        // There is one code to end both bold and faint, so both bits go together.
        st.flags &= ~(attr::bold | attr::faint);
        break;
      case 23:
        st.flags &= ~attr::italic;
        break;
      case 24:
        st.underline = Underline::none;
        break;
      case 25:
        st.flags &= ~attr::blink;
        break;
      case 27:
        st.flags &= ~attr::inverse;
        break;
      case 28:
        st.flags &= ~attr::invisible;
        break;
      case 29:
        st.flags &= ~attr::strikethrough;
        break;
      case 38:
        // An empty result leaves the colour as it was, while i has already moved past the rejected
        // values.
        if (auto col = read_extended_color(p, i)) st.fg = *col;
        break;
      case 39:
        st.fg = Color{};
        break;
      case 48:
        if (auto col = read_extended_color(p, i)) st.bg = *col;
        break;
      case 49:
        st.bg = Color{};
        break;
      case 53:
        st.flags |= attr::overline;
        break;
      case 55:
        st.flags &= ~attr::overline;
        break;
      case 58:
        if (auto col = read_extended_color(p, i)) st.underline_color = *col;
        break;
      case 59:
        st.underline_color = Color{};
        break;
      default:
        // The ranges 30-37 and 40-47 map to palette entries 0-7, and 90-97 and 100-107 to the
        // bright entries 8-15: 93 gives 93 - 90 + 8 = 11. Codes outside all four ranges change
        // nothing.
        if (v >= 30 && v <= 37) st.fg = Color::palette_index(static_cast<uint8_t>(v - 30));
        else if (v >= 40 && v <= 47) st.bg = Color::palette_index(static_cast<uint8_t>(v - 40));
        else if (v >= 90 && v <= 97) st.fg = Color::palette_index(static_cast<uint8_t>(v - 90 + 8));
        else if (v >= 100 && v <= 107) st.bg = Color::palette_index(static_cast<uint8_t>(v - 100 + 8));
        // Sub-parameters of an unknown attribute are skipped with it.
        while (p.is_sub(i + 1)) ++i;
        break;
    }
  }
}

// ---------------------------------------------------------------- modes

void Terminal::set_modes(const Sequence& seq, bool value) {
  bool ansi = seq.prefix != '?';
  for (size_t i = 0; i < seq.params.count; ++i) {
    if (auto m = find_mode(seq.params[i], ansi)) set_mode(*m, value);
  }
}

// Stores a mode and carries out its side effects. `c` belongs to the screen active on entry, so
// the cases that switch screens read screen_->cursor again afterwards.
void Terminal::set_mode(Mode m, bool value) {
  Cursor& c = screen_->cursor;
  switch (m) {
    case Mode::alt_screen_legacy:
      modes_.set(m, value);
      switch_screen(value);
      return;
    case Mode::alt_screen:
      modes_.set(m, value);
      if (value) {
        switch_screen(true);
      } else {
        // Clearing has to come before the switch, while the alternate screen is still the active
        // one. The test keeps a reset sent on the primary screen from wiping it.
        if (screen_ == &alternate_) erase_display(2, false);
        switch_screen(false);
      }
      return;
    case Mode::alt_screen_save_cursor_clear:
      modes_.set(m, value);
      if (value) {
        // The cursor is saved before leaving the primary screen. Setting the mode again while on
        // the alternate screen saves nothing.
        if (screen_ == &primary_) save_cursor();
        switch_screen(true);
        // The new screen is cleared with the default style in place of the cursor's own, which is
        // put back afterwards. Both changes mark the style dirty, since the stored id may not
        // match the fields.
        Cursor keep = screen_->cursor;
        screen_->cursor.style = Style{};
        screen_->cursor.style_dirty = true;
        erase_display(2, false);
        screen_->cursor.style = keep.style;
        screen_->cursor.style_dirty = true;
      } else {
        // The reverse of the order on entry: first back to the primary screen, then restore the
        // cursor saved from there.
        switch_screen(false);
        restore_cursor();
      }
      return;
    case Mode::save_cursor:
      modes_.set(m, value);
      if (value) {
        save_cursor();
      } else {
        restore_cursor();
      }
      return;
    case Mode::origin:
      modes_.set(m, value);
      move_to(0, 0);
      return;
    case Mode::column_132:
      // The host owns the size: the mode clears the screen and the margins, as a column change
      // would, without changing the width.
      modes_.set(m, value);
      reset_margins();
      erase_display(2, false);
      set_cursor(0, 0);
      return;
    case Mode::wraparound:
      modes_.set(m, value);
      if (!value) c.pending_wrap = false;
      return;
    case Mode::left_right_margins:
      modes_.set(m, value);
      if (!value) {
        // Side margins lose their meaning with the mode off, so they return to the full width;
        // code that reads them need not test the mode.
        margins_.left = 0;
        margins_.right = size_.cols - 1;
      }
      return;
    case Mode::mouse_x10:
    case Mode::mouse_normal:
    case Mode::mouse_button:
    case Mode::mouse_any:
      // One tracking mode at a time: the newest wins.
      if (value) {
        modes_.set(Mode::mouse_x10, false);
        modes_.set(Mode::mouse_normal, false);
        modes_.set(Mode::mouse_button, false);
        modes_.set(Mode::mouse_any, false);
      }
      modes_.set(m, value);
      return;
    case Mode::mouse_utf8:
    case Mode::mouse_sgr:
    case Mode::mouse_urxvt:
    case Mode::mouse_sgr_pixels:
      if (value) {
        modes_.set(Mode::mouse_utf8, false);
        modes_.set(Mode::mouse_sgr, false);
        modes_.set(Mode::mouse_urxvt, false);
        modes_.set(Mode::mouse_sgr_pixels, false);
      }
      modes_.set(m, value);
      return;
    case Mode::in_band_size_reports:
      modes_.set(m, value);
      if (value) report_size_in_band();
      return;
    default:
      modes_.set(m, value);
      return;
  }
}

// Answers a mode query with 0 for an unknown number, 1 for set and 2 for reset. The '?' of the
// query is repeated in the answer.
void Terminal::report_mode(const Sequence& seq) {
  bool ansi = seq.prefix != '?';
  uint16_t number = seq.params[0];
  int value = 0;
  if (auto m = find_mode(number, ansi)) value = modes_.get(*m) ? 1 : 2;
  std::string out = "\x1b[";
  if (!ansi) out += '?';
  append_num(out, number);
  out += ';';
  append_num(out, static_cast<unsigned>(value));
  out += "$y";
  reply(out);
}

// ---------------------------------------------------------------- reports

void Terminal::reply(std::string_view bytes) {
  if (callbacks_.write_pty) {
    callbacks_.write_pty(bytes);
  } else {
    replies_.append(bytes);
  }
}

void Terminal::device_status(const Sequence& seq) {
  const Cursor& c = screen_->cursor;
  uint16_t n = seq.params[0];
  std::string out;
  if (seq.prefix == 0) {
    if (n == 5) {
      reply("\x1b[0n");
    } else if (n == 6) {
      int row = c.y + 1, col = c.x + 1;
      if (modes_.get(Mode::origin)) {
        // In origin mode the position is told relative to the margins, and never below 1. Row
        // index 9 with the top margin at 4 is row 10 on the screen and is reported as 10 - 4 = 6.
        row = std::max(1, row - margins_.top);
        col = std::max(1, col - margins_.left);
      }
      out = "\x1b[";
      append_num(out, row);
      out += ';';
      append_num(out, col);
      out += 'R';
      reply(out);
    }
    return;
  }
  if (seq.prefix != '?') return;
  if (n == 6) {
    int row = c.y + 1, col = c.x + 1;
    if (modes_.get(Mode::origin)) {
      row = std::max(1, row - margins_.top);
      col = std::max(1, col - margins_.left);
    }
    out = "\x1b[?";
    append_num(out, row);
    out += ';';
    append_num(out, col);
    out += 'R';
    reply(out);
  } else if (n == 996) {
    std::optional<ColorScheme> scheme;
    if (callbacks_.color_scheme) scheme = callbacks_.color_scheme();
    // No callback, or one without an answer, means silence rather than a guessed scheme.
    if (!scheme) return;
    out = "\x1b[?997;";
    append_num(out, static_cast<unsigned>(*scheme));
    out += 'n';
    reply(out);
  }
}

void Terminal::device_attributes(const Sequence& seq) {
  DeviceAttributes da;
  // The defaults of DeviceAttributes hold unless the host returns its own. The prefix then picks
  // the answer: none for the level and features, '>' for type and versions, '=' for the unit id.
  if (callbacks_.device_attributes) {
    if (auto got = callbacks_.device_attributes()) da = std::move(*got);
  }
  std::string out;
  if (seq.prefix == 0) {
    out = "\x1b[?";
    append_num(out, da.conformance_level);
    for (uint16_t f : da.features) {
      out += ';';
      append_num(out, f);
    }
    out += 'c';
  } else if (seq.prefix == '>') {
    out = "\x1b[>";
    append_num(out, da.device_type);
    out += ';';
    append_num(out, da.firmware_version);
    out += ';';
    append_num(out, da.rom_cartridge);
    out += 'c';
  } else if (seq.prefix == '=') {
    // Room for eight hex digits and the terminating zero; this relies on unit_id being a 32-bit
    // value.
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", da.unit_id);
    out = std::string("\x1bP!|") + hex + "\x1b\\";
  }
  if (!out.empty()) reply(out);
}

void Terminal::window_op(const Sequence& seq) {
  const Params& p = seq.params;
  SizeReport size{size_.rows, size_.cols, size_.cell_width, size_.cell_height};
  // The host's figures replace the stored ones as a whole, so rows, columns and cell size come
  // from the same source.
  if (callbacks_.size) {
    if (auto got = callbacks_.size()) size = *got;
  }
  std::string out;
  auto report = [&](unsigned kind, unsigned a, unsigned b) {
    out = "\x1b[";
    append_num(out, kind);
    out += ';';
    append_num(out, a);
    out += ';';
    append_num(out, b);
    out += 't';
    reply(out);
  };
  switch (p[0]) {
    case 14:
      // Pixel sizes are cells times cell size, height first: 24 rows of 16 and 80 columns of 8
      // give "4;384;640".
      report(4, size.rows * size.cell_height, size.cols * size.cell_width);
      break;
    case 16:
      report(6, size.cell_height, size.cell_width);
      break;
    case 18:
      report(8, size.rows, size.cols);
      break;
    case 22: {
      // At most 16 titles and 64 KiB of them: a title past that is not saved.
      size_t bytes = title_.size();
      for (const std::string& saved : title_stack_) bytes += saved.size();
      if (title_stack_.size() < 16 && bytes <= kMaxSavedTitleBytes) title_stack_.push_back(title_);
      break;
    }
    case 23:
      // An unmatched pop does nothing. The title is replaced before the callback runs, so the host
      // can read the new one.
      if (!title_stack_.empty()) {
        title_ = std::move(title_stack_.back());
        title_stack_.pop_back();
        if (callbacks_.title_changed) callbacks_.title_changed();
      }
      break;
    default:
      break;
  }
}

void Terminal::report_size_in_band() {
  std::string out = "\x1b[48;";
  append_num(out, size_.rows);
  out += ';';
  append_num(out, size_.cols);
  out += ';';
  append_num(out, static_cast<unsigned>(size_.rows) * size_.cell_height);
  out += ';';
  append_num(out, static_cast<unsigned>(size_.cols) * size_.cell_width);
  out += 't';
  reply(out);
}

// Keeps a stack of keyboard flags for each screen, with kitty_index as its top. '?' reports the
// top entry, '>' pushes, '<' pops and '=' edits the top in place.
void Terminal::kitty_keyboard(const Sequence& seq) {
  Screen& s = *screen_;
  const Params& p = seq.params;
  auto& flags = s.kitty_flags;
  switch (seq.prefix) {
    case '?': {
      std::string out = "\x1b[?";
      append_num(out, flags[s.kitty_index]);
      out += 'u';
      reply(out);
      return;
    }
    case '>': {
      // Push: the stack keeps its newest entries when full.
      if (s.kitty_index + 1u < flags.size()) {
        ++s.kitty_index;
      } else {
        // On a full stack the entries move down by one and the oldest is lost, while the index
        // stays on the last slot.
        std::move(flags.begin() + 1, flags.end(), flags.begin());
      }
      flags[s.kitty_index] = static_cast<uint8_t>(p[0] & 0x1F);
      return;
    }
    case '<': {
      uint16_t n = p.get(0, 1);
      // Popping more than the index holds clears everything. With the index at 2, popping 2
      // returns to entry 0 with its flags intact, while popping 3 resets all flags to 0.
      if (n > s.kitty_index) {
        flags.fill(0);
        s.kitty_index = 0;
      } else {
        s.kitty_index = static_cast<uint8_t>(s.kitty_index - n);
      }
      return;
    }
    case '=': {
      auto v = static_cast<uint8_t>(p[0] & 0x1F);
      uint16_t mode = p.get(1, 1);
      uint8_t& cur = flags[s.kitty_index];
      // Mode 1 replaces the flags, 2 adds the given bits and 3 removes them: from 5, the value 4
      // gives 4, 5 and 1. Other modes leave them alone.
      if (mode == 1) cur = v;
      else if (mode == 2) cur |= v;
      else if (mode == 3) cur &= static_cast<uint8_t>(~v);
      return;
    }
    default:
      return;
  }
}

}  // namespace vt
