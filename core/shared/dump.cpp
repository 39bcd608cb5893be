/*
 * Renders a screen as plain text or as an HTML fragment. Both renderers read a ScreenRows one row
 * at a time; the snapshot overloads wrap the snapshot in SnapshotRows first. Plain text goes
 * through row_text(), which skips spacer cells and trims rows that do not wrap, while html()
 * groups neighbouring cells of equal style. The limit is tested before each row and not inside
 * one, so a result can run past it.
 */
#include "core/shared/dump.h"

#include <algorithm>
#include <span>

#include "core/host/unicode_space.h"
#include "core/text/fit_text.h"

namespace core::shared::dump {

namespace {

using terminal::Cell;
using terminal::TerminalSnapshot;

// A snapshot's cell grid, row by row.
class SnapshotRows final : public ScreenRows {
public:
  explicit SnapshotRows(const TerminalSnapshot& s) : s_(s) {}
  std::size_t rows() const override { return s_.size.rows; }
  std::span<const Cell> cells(std::size_t row) override {
    const std::size_t cols = s_.size.cols;
    const std::size_t begin = row * cols;
    // A grid shorter than rows times columns gives short or empty rows: with 80 columns and 100
    // cells, row 1 has 20 cells and row 2 has none.
    if (begin >= s_.cells.size()) return {};
    return std::span(s_.cells).subspan(begin, std::min(cols, s_.cells.size() - begin));
  }
  bool wraps(std::size_t row) const override {
    return s_.links.wraps(static_cast<std::uint16_t>(row));
  }

private:
  // Held by reference, so the snapshot must outlive this view and the cell spans it hands out.
  const TerminalSnapshot& s_;
};

// Drops trailing characters with the Unicode White_Space property.
void trim_trailing_white_space(std::string& s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t c;
    // The decoded length must match the bytes stepped back over, so a malformed tail stops the
    // trimming and stays.
    if (decode_utf8(s, start, c) != end - start || !host::is_unicode_space(c)) break;
    end = start;
  }
  s.resize(end);
}

// Has to compare every field append_style() writes, or a cell would be drawn in the style of the
// run's first cell.
bool same_style(const Cell& a, const Cell& b) {
  return a.fg == b.fg && a.bg == b.bg && a.bold == b.bold && a.italic == b.italic &&
         a.underline == b.underline && a.strikethrough == b.strikethrough;
}

// "#rrggbb" in lower-case hexadecimal. By hand: a screen of styled cells writes two per cell.
void append_color(std::string& out, const terminal::Rgb& color) {
  constexpr char kDigits[] = "0123456789abcdef";
  // Exactly seven characters without a terminator, which is why the length is passed to append().
  char hex[7] = {'#'};
  for (std::size_t i = 0; i < 3; ++i) {
    hex[1 + 2 * i] = kDigits[color[i] >> 4];
    hex[2 + 2 * i] = kDigits[color[i] & 0xF];
  }
  out.append(hex, sizeof hex);
}

void append_style(std::string& out, const Cell& cell) {
  out += "color:";
  append_color(out, cell.fg);
  out += ";background:";
  append_color(out, cell.bg);
  if (cell.bold) out += ";font-weight:bold";
  if (cell.italic) out += ";font-style:italic";
  // Both lines share one text-decoration property, since a second declaration would override the
  // first.
  if (cell.underline) {
    out += ";text-decoration:underline";
    if (cell.strikethrough) out += " line-through";
  } else if (cell.strikethrough) {
    out += ";text-decoration:line-through";
  }
}

// Quotes stay as they are: this text goes between tags, not into an attribute.
void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    default: out += c;
    }
  }
}

// Row `r`'s text without spacer cells (and without trailing white space unless it wraps) in
// `line`; whether the row wraps.
bool row_text(ScreenRows& screen, std::size_t r, std::string& line) {
  line.clear();
  for (const Cell& cell : screen.cells(r)) {
    if (cell.width != 0) line += cell.text;
  }
  // A wrapped row's trailing blanks are real characters of a line that goes on.
  const bool wraps = screen.wraps(r);
  if (!wraps) trim_trailing_white_space(line);
  return wraps;
}

} // namespace

void rows(const TerminalSnapshot& snapshot,
          const std::function<void(std::string_view text, bool wraps)>& row) {
  SnapshotRows screen(snapshot);
  std::string line;
  for (std::size_t r = 0; r < screen.rows(); ++r) {
    const bool wraps = row_text(screen, r, line);
    // The buffer is reused for the next row, so the view passed here holds only during the call.
    row(line, wraps);
  }
}

std::string text(ScreenRows& screen, std::size_t limit) {
  std::string out;
  std::string line;
  bool previous_wraps = false;
  for (std::size_t r = 0; r < screen.rows() && out.size() <= limit; ++r) {
    const bool wraps = row_text(screen, r, line);
    // The line feed goes before a row, so it depends on whether the previous row wrapped. Rows
    // "a", "", "b" give "a\n\nb" when none wraps.
    if (!out.empty() && !previous_wraps) out += '\n';
    out += line;
    previous_wraps = wraps;
  }
  return out;
}

std::string text(const TerminalSnapshot& snapshot, std::size_t limit) {
  SnapshotRows screen(snapshot);
  return text(screen, limit);
}

constexpr std::string_view kHtmlOpen =
    "<pre style=\"font-family:monospace;white-space:pre-wrap;margin:0\">";
constexpr std::string_view kHtmlClose = "</pre>";
// A run's <span> with the shortest style it can have: both colours, no attribute.
constexpr std::size_t kLeastSpan =
    std::string_view("<span style=\"color:#000000;background:#000000\">").size() +
    std::string_view("</span>").size();

// 80 cells in 2 runs count 71 + 2 * 54 + 80 = 259 bytes. Row breaks are left out, and kLeastSpan
// must follow the markup html() writes.
std::size_t html_least_bytes(std::size_t cells, std::size_t runs) {
  return kHtmlOpen.size() + kHtmlClose.size() + runs * kLeastSpan + cells;
}

std::string html(const TerminalSnapshot& snapshot, std::size_t limit) {
  SnapshotRows screen(snapshot);
  return html(screen, limit);
}

std::string html(ScreenRows& screen, std::size_t limit) {
  std::string out(kHtmlOpen);
  for (std::size_t r = 0; r < screen.rows() && out.size() <= limit; ++r) {
    if (r > 0 && !screen.wraps(r - 1)) out += "<br>";
    const auto cells = screen.cells(r);
    std::size_t c = 0;
    while (c < cells.size()) {
      if (cells[c].width == 0) {
        ++c;
        continue;
      }
      // Stays valid through the run because cells() is not called again until the next row.
      const Cell& first = cells[c];
      out += "<span style=\"";
      append_style(out, first);
      out += "\">";
      // Each cell's text escaped as it comes; a run without any text shows one space.
      const std::size_t text_at = out.size();
      append_escaped(out, first.text);
      for (++c; c < cells.size(); ++c) {
        // A spacer does not end a run, so the text after a wide character can stay in the same
        // span.
        if (cells[c].width == 0) continue;
        if (!same_style(cells[c], first)) break;
        append_escaped(out, cells[c].text);
      }
      if (out.size() == text_at) out += ' ';
      out += "</span>";
    }
  }
  // Written even when the limit cut the rows short, so the fragment is closed either way.
  out += kHtmlClose;
  return out;
}

} // namespace core::shared::dump
