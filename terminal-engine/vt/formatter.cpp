#include "terminal-engine/vt/formatter.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include <utf8proc.h>

#include "terminal-engine/vt/unicode.h"

namespace vt {
namespace {

void num(std::string& out, uint64_t v) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out.append(digits, end);
}

// Two lowercase hex digits, without printf: a checkpoint carries 256 palette entries.
void hex2(std::string& out, uint8_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += kDigits[v >> 4];
  out += kDigits[v & 15];
}

void append_rgb(std::string& out, Rgb c) {
  out += "rgb:";
  hex2(out, c.r);
  out += '/';
  hex2(out, c.g);
  out += '/';
  hex2(out, c.b);
  out += "\x1b\\";
}

// Programs may hand any bytes as a working directory or a link; the text written is UTF-8 all the
// same (it travels to clients as text): an invalid sequence becomes U+FFFD.
void append_text(std::string& out, std::string_view bytes) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
  size_t i = 0;
  while (i < bytes.size()) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n =
        utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(bytes.size() - i), &cp);
    if (n > 0) {
      out.append(bytes.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
    } else {
      out += "\xef\xbf\xbd";
      ++i;
    }
  }
}

void append_link(std::string& out, const LinkTable::Link* link) {
  out += "\x1b]8;";
  if (link && !link->id().empty()) {
    out += "id=";
    append_text(out, link->id());
  }
  out += ';';
  if (link) append_text(out, link->uri());
  out += "\x1b\\";
}

void append_color(std::string& out, Color c, unsigned base, unsigned bright, unsigned ext) {
  if (c.kind == Color::Kind::palette) {
    out += ';';
    if (c.index() < 8 && base) {
      num(out, base + c.index());
    } else if (c.index() < 16 && bright) {
      num(out, bright + c.index() - 8);
    } else {
      num(out, ext);
      out += ";5;";
      num(out, c.index());
    }
  } else if (c.kind == Color::Kind::rgb) {
    out += ';';
    num(out, ext);
    out += ";2;";
    num(out, c.r);
    out += ';';
    num(out, c.g);
    out += ';';
    num(out, c.b);
  }
}

}  // namespace

void append_osc_color(std::string& out, std::string_view prefix, Rgb c) {
  out += prefix;
  append_rgb(out, c);
}

std::string sgr_for(const Style& s) {
  std::string out = "\x1b[0";
  if (s.has(attr::bold)) out += ";1";
  if (s.has(attr::faint)) out += ";2";
  if (s.has(attr::italic)) out += ";3";
  switch (s.underline) {
    case Underline::none: break;
    case Underline::single: out += ";4"; break;
    case Underline::double_: out += ";4:2"; break;
    case Underline::curly: out += ";4:3"; break;
    case Underline::dotted: out += ";4:4"; break;
    case Underline::dashed: out += ";4:5"; break;
  }
  if (s.has(attr::blink)) out += ";5";
  if (s.has(attr::inverse)) out += ";7";
  if (s.has(attr::invisible)) out += ";8";
  if (s.has(attr::strikethrough)) out += ";9";
  if (s.has(attr::overline)) out += ";53";
  append_color(out, s.fg, 30, 90, 38);
  append_color(out, s.bg, 40, 100, 48);
  append_color(out, s.underline_color, 0, 0, 58);
  out += 'm';
  return out;
}

RowFormatter::RowFormatter(const Terminal& terminal, ScreenKind screen, RowFormatOptions options)
    : terminal_(terminal), screen_(screen), options_(options) {}

void RowFormatter::write_style(StyleId id, std::string& out) {
  if (id == style_) return;
  out += sgr_for(terminal_.styles().get(id));
  style_ = id;
}

void RowFormatter::write_link(LinkId id, std::string& out) {
  if (id == link_) return;
  append_link(out, terminal_.links().get(id));
  link_ = id;
}

void RowFormatter::flush_pending(std::string& out) {
  const bool vt = options_.emit == FormatEmit::vt;
  if ((trailing_.breaks || trailing_.blanks) && vt) {
    // Line feeds and blanks must not paint with a background colour, carry a link or come out
    // protected (the blank cells were not).
    write_style(0, out);
    write_link(0, out);
    if (protect_) out += "\x1b[0\"q";
    protect_ = false;
  }
  for (uint64_t i = 0; i < trailing_.breaks; ++i) out += vt ? "\r\n" : "\n";
  out.append(trailing_.blanks, ' ');
  trailing_.breaks = 0;
  trailing_.blanks = 0;
}

bool RowFormatter::format(size_t first, size_t count, std::string& out, uint16_t col_begin,
                          uint16_t col_end, const RowSpill* spill) {
  const bool full = options_.fidelity == Fidelity::full;
  begin_chunk();
  for (size_t r = first; r < first + count; ++r) {
    const RowView row = terminal_.line(screen_, r);
    format_row(full ? row : reduced(row), out, col_begin, col_end);
    if (spill && !(*spill)(out)) return false;
  }
  end_chunk(out);
  return true;
}

bool RowFormatter::format_page(const Page& page, std::string& out, const RowSpill* spill) {
  const bool full = options_.fidelity == Fidelity::full;
  begin_chunk();
  for (uint32_t r = 0; r < page.size(); ++r) {
    // Straight from the page: finding a history row by its number walks the page list.
    RowView row;
    row.cells = page.row(r);
    row.used = std::min(page.meta(r).used, page.cols());
    row.cols = page.cols();
    row.flags = page.meta(r).flags;
    row.page = &page;
    row.page_row = r;
    format_row(full ? row : reduced(row), out, 0, UINT16_MAX);
    if (spill && !(*spill)(out)) return false;
  }
  end_chunk(out);
  return true;
}

RowView RowFormatter::reduced(const RowView& row) {
  reduced_.assign(row.cells, row.cells + row.used);
  const Fidelity f = options_.fidelity;
  for (Cell& c : reduced_) {
    if (f >= Fidelity::without_links) c.link = 0;
    // Without its grapheme bit the cell has no tail to look up.
    if (f >= Fidelity::without_marks) c.bits &= ~Cell::kGraphemeBit;
    if (f >= Fidelity::without_styles) c.style = 0;
  }
  RowView view = row;
  view.cells = reduced_.data();
  return view;
}

void RowFormatter::begin_chunk() {
  // Before the first chunk the replay's pen is unknown (extras written earlier may have set a
  // style); between chunks it is the default, as every chunk ends by resetting it.
  if (!trailing_.present && options_.emit == FormatEmit::vt) style_ = kUnknownStyle;
}

void RowFormatter::end_chunk(std::string& out) {
  // Each chunk ends in the default state, so that its text does not depend on the one before.
  if (options_.emit == FormatEmit::vt) reset_state(out);
}

void RowFormatter::format_row(const RowView& row, std::string& out, uint16_t col_begin,
                            uint16_t col_end) {
  const bool vt = options_.emit == FormatEmit::vt;
  const bool continuation = trailing_.present && trailing_.wrapped;
  trailing_.present = true;
  bool wrote = false;
  uint16_t end = std::min<uint16_t>(col_end, row.cols);
  // Cells past the row's used length are blank: counted at once, not read one by one.
  const uint16_t stop = std::min(end, row.used);
  for (uint16_t x = col_begin; x < stop; ++x) {
    // Printable ASCII in the current pen, with the plain blanks between it, is copied a run at a
    // time when nothing is held back: the bulk of most text, which would otherwise go through
    // every check below cell by cell. Blanks after the run's last character stay for the checks.
    if (!trailing_.breaks && !trailing_.blanks && !(vt && protect_)) {
      const bool plain_pen = !vt || (style_ == 0 && link_ == 0);
      const uint16_t from = x;
      uint16_t text_end = x;
      for (uint16_t i = x; i < stop; ++i) {
        const Cell& k = row.cells[i];
        // Any bit beyond a code point (wide, grapheme, protected) leaves the run.
        if (k.bits - 0x21u <= 0x7Eu - 0x21u) {
          if (vt && (k.style != style_ || k.link != link_)) break;
          text_end = static_cast<uint16_t>(i + 1);
        } else if (!((k.bits == 0 || k.bits == 0x20u) && plain_pen &&
                     (!vt || (k.style == 0 && k.link == 0)))) {
          break;
        }
      }
      x = text_end;
      if (x > from) {
        const size_t at = out.size();
        out.resize(at + (x - from));
        char* to = out.data() + at;
        for (uint16_t i = from; i < x; ++i) {
          const uint32_t bits = row.cells[i].bits;
          *to++ = bits == 0 ? ' ' : static_cast<char>(bits);
        }
        wrote = true;
        if (x == stop) break;
      }
    }
    Cell c = row.cell(x);
    if (c.wide() == Wide::spacer_tail) continue;
    if (c.wide() == Wide::spacer_head && options_.unwrap && row.wrapped()) continue;
    // Empty cells and plain spaces read the same; in VT output only unstyled ones are blank.
    bool blank = (c.codepoint() == 0 || (c.codepoint() == U' ' && !c.has_grapheme())) &&
                 (!vt || (c.style == 0 && c.link == 0 && !c.is_protected()));
    if (c.wide() == Wide::spacer_head) blank = true;
    if (blank) {
      ++trailing_.blanks;
      continue;
    }
    // The common case (nothing held back, the same pen, plain ASCII) stays in this loop.
    if (trailing_.breaks || trailing_.blanks) flush_pending(out);
    if (vt) {
      if (c.style != style_) write_style(c.style, out);
      if (c.link != link_) write_link(c.link, out);
      if (c.is_protected() != protect_) {
        out += c.is_protected() ? "\x1b[1\"q" : "\x1b[0\"q";
        protect_ = c.is_protected();
      }
    }
    const char32_t cp = c.codepoint();
    if (cp < 0x80) {
      out.push_back(cp == 0 ? ' ' : static_cast<char>(cp));
    } else {
      unicode::append_utf8(out, cp);
    }
    if (const auto* g = row.grapheme(x))
      for (char32_t t : *g) unicode::append_utf8(out, t);
    wrote = true;
  }
  if (end > std::max(stop, col_begin)) trailing_.blanks += end - std::max(stop, col_begin);
  if (options_.unwrap && row.wrapped() && end == row.cols) {
    // A replay re-creates the wrap only by writing up to the last column.
    if (vt && trailing_.blanks > 0) flush_pending(out);
    trailing_.wrapped = 1;
    return;
  }
  trailing_.wrapped = 0;
  if (continuation && !wrote && vt) {
    // The row before wrapped into this one: one character makes the replay wrap too.
    trailing_.blanks = 0;
    flush_pending(out);
    out += ' ';
  }
  if (options_.trim) {
    trailing_.blanks = 0;
  } else {
    flush_pending(out);
  }
  ++trailing_.breaks;
}

void RowFormatter::reset_state(std::string& out) {
  write_style(0, out);
  write_link(0, out);
  if (protect_) out += "\x1b[0\"q";
  protect_ = false;
}

void RowFormatter::finish(std::string& out) {
  if (!options_.trim) {
    trailing_.breaks = 0;
    flush_pending(out);
  }
  if (options_.emit == FormatEmit::vt) reset_state(out);
  trailing_.breaks = 0;
  trailing_.blanks = 0;
}

std::vector<RowChunk> row_chunks(const Terminal& terminal, ScreenKind screen) {
  std::vector<RowChunk> chunks;
  const Screen& s = terminal.screen(screen);
  size_t row = 0;
  for (const auto& page : s.history().pages()) {
    chunks.push_back({page->serial(), row, page->size()});
    row += page->size();
  }
  chunks.push_back({0, row, s.rows()});
  return chunks;
}

void format_terminal_extras(const Terminal& t, uint32_t extras, std::string& out) {
  if (extras & terminal_extra::palette) {
    // A watched terminal's checkpoint is formatted at every publication, and its palette hardly
    // ever changes: the text of the last palette formatted on this thread is kept.
    struct Formatted {
      std::array<Rgb, 256> colors;
      std::string text;
    };
    thread_local std::optional<Formatted> last;
    const auto& colors = t.palette().colors;
    if (!last || last->colors != colors) {
      if (!last) last.emplace();
      last->colors = colors;
      last->text.clear();
      for (int i = 0; i < 256; ++i) {
        last->text += "\x1b]4;";
        num(last->text, static_cast<uint64_t>(i));
        last->text += ';';
        append_rgb(last->text, colors[i]);
      }
    }
    out += last->text;
  }
  if (extras & terminal_extra::tabstops) {
    out += "\x1b[3g";
    const auto& tabs = t.tabstops();
    for (size_t x = 0; x < tabs.size(); ++x) {
      if (!tabs[x]) continue;
      out += "\x1b[";
      num(out, x + 1);
      out += "G\x1bH";
    }
    out += "\x1b[H";
  }
  if ((extras & terminal_extra::keyboard) && t.modify_other_keys() == 2) out += "\x1b[>4;2m";
  if ((extras & terminal_extra::pwd) && !t.pwd().empty()) {
    out += "\x1b]7;";
    append_text(out, t.pwd());
    out += "\x1b\\";
  }
  if (extras & terminal_extra::scrolling_region) {
    const Margins& m = t.margins();
    if (m.top != 0 || m.bottom != t.rows() - 1) {
      out += "\x1b[";
      num(out, m.top + 1u);
      out += ';';
      num(out, m.bottom + 1u);
      out += 'r';
    }
    if (m.left != 0 || m.right != t.cols() - 1) {
      out += "\x1b[";
      num(out, m.left + 1u);
      out += ';';
      num(out, m.right + 1u);
      out += 's';
    }
  }
  if ((extras & terminal_extra::title_stack) && !t.title_stack().empty()) {
    auto set_title = [&](std::string_view title) {
      out += "\x1b]2;";
      append_text(out, title);
      out += "\x1b\\";
    };
    for (const std::string& title : t.title_stack()) {
      set_title(title);
      out += "\x1b[22t";
    }
    set_title(t.title());
  }
}

void format_screen_extras(const Terminal& t, ScreenKind kind, uint32_t extras, std::string& out,
                          Fidelity fidelity) {
  const Screen& s = t.screen(kind);
  const Cursor& c = s.cursor;
  if (extras & screen_extra::cursor) {
    append_cursor_position(t, kind, c.x, c.y, c.pending_wrap, out, fidelity);
    if (c.pending_wrap && !(extras & screen_extra::style)) out += "\x1b[0m";
  }
  if (extras & screen_extra::style) out += sgr_for(c.style);
  if ((extras & screen_extra::hyperlink) && c.link && fidelity < Fidelity::without_links) {
    if (const auto* link = t.links().get(c.link)) append_link(out, link);
  }
  if (extras & screen_extra::protection) {
    switch (t.protection_mode()) {
      case ProtectionMode::off:
        break;
      case ProtectionMode::iso:
        out += c.protect ? "\x1bV" : "\x1bW";
        break;
      case ProtectionMode::dec:
        out += c.protect ? "\x1b[1\"q" : "\x1b[0\"q";
        break;
    }
  }
  if (extras & screen_extra::kitty_keyboard) {
    if (s.kitty_index > 0 || s.kitty_flags[0] != 0) out += "\x1b[<8u";  // empty the stack first
    if (s.kitty_flags[0] != 0) {
      out += "\x1b[=";
      num(out, s.kitty_flags[0]);
      out += ";1u";
    }
    for (uint8_t i = 1; i <= s.kitty_index; ++i) {
      out += "\x1b[>";
      num(out, s.kitty_flags[i]);
      out += 'u';
    }
  }
  if (extras & screen_extra::charsets) append_charsets(c.charsets, out);
}

void append_cursor_position(const Terminal& t, ScreenKind kind, uint16_t x, uint16_t y,
                            bool pending_wrap, std::string& out, Fidelity fidelity) {
  const Screen& s = t.screen(kind);
  auto cup = [&](unsigned col) {
    out += "\x1b[";
    num(out, y + 1u);
    out += ';';
    num(out, col + 1u);
    out += 'H';
  };
  if (!pending_wrap) {
    cup(x);
    return;
  }
  // Print the last cell again: that leaves the cursor with its wrap pending.
  const Cell* row = s.row(y);
  if (row[x].wide() == Wide::spacer_tail && x > 0) --x;
  const Cell cell = row[x];
  cup(x);
  out += sgr_for(t.styles().get(fidelity < Fidelity::without_styles ? cell.style : 0));
  const auto* link =
      cell.link && fidelity < Fidelity::without_links ? t.links().get(cell.link) : nullptr;
  if (link) append_link(out, link);
  const bool iso = t.protection_mode() == ProtectionMode::iso;
  if (cell.is_protected()) out += iso ? "\x1bV" : "\x1b[1\"q";
  const char32_t cp = cell.codepoint();
  unicode::append_utf8(out, cp == 0 ? U' ' : cp);
  const auto* g = fidelity < Fidelity::without_marks ? s.grapheme(y, x) : nullptr;
  if (g)
    for (char32_t tail : *g) unicode::append_utf8(out, tail);
  if (cell.is_protected()) out += iso ? "\x1bW" : "\x1b[0\"q";
  if (link) append_link(out, nullptr);
}

void append_charsets(const CharsetState& cs, std::string& out) {
  static constexpr const char* kDesignate[4] = {"(", ")", "*", "+"};
  for (int g = 0; g < 4; ++g) {
    if (cs.g[g] == Charset::ascii) continue;
    out += '\x1b';
    out += kDesignate[g];
    out += cs.g[g] == Charset::dec_special ? '0' : 'A';
  }
  static constexpr const char* kGl[4] = {"", "\x0e", "\x1bn", "\x1bo"};
  out += kGl[cs.gl & 3];
  if (cs.gr == 1) out += "\x1b~";
  if (cs.gr == 3) out += "\x1b|";
}

std::string format_plain(const Terminal& t, ScreenKind screen, size_t start_row,
                         uint16_t start_col, size_t end_row, uint16_t end_col, bool rectangle,
                         bool unwrap, bool trim) {
  std::string out;
  if (end_row < start_row || (end_row == start_row && end_col < start_col)) {
    std::swap(start_row, end_row);
    std::swap(start_col, end_col);
  }
  size_t total = t.total_rows(screen);
  if (start_row >= total) return out;
  end_row = std::min(end_row, total - 1);
  RowFormatter f(t, screen, {FormatEmit::plain, unwrap && !rectangle, trim});
  uint16_t left = std::min(start_col, end_col), right = std::max(start_col, end_col);
  for (size_t r = start_row; r <= end_row; ++r) {
    uint16_t from = rectangle ? left : (r == start_row ? start_col : 0);
    uint16_t to = rectangle ? right + 1 : (r == end_row ? end_col + 1 : UINT16_MAX);
    f.format(r, 1, out, from, static_cast<uint16_t>(std::min<int>(to, UINT16_MAX)));
  }
  f.finish(out);
  return out;
}

}  // namespace vt
