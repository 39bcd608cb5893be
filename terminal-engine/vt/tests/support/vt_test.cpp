/*
 * Helpers shared by the terminal tests: they build a terminal of a given size, feed it whole or in
 * pieces, and read back its text, styles or complete state. The state dump turns a terminal into
 * one string, so two terminals that took different routes can be compared with a plain equality
 * check and a mismatch can be read. Recorded cases are loaded from a directory that may be absent,
 * which callers see as an empty optional.
 */
#include "terminal-engine/vt/tests/support/vt_test.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "terminal-engine/vt/formatter.h"

namespace vt::testing {

vt::TerminalOptions options(uint16_t cols, uint16_t rows, size_t scrollback) {
  vt::TerminalOptions o;
  o.size.cols = cols;
  o.size.rows = rows;
  o.scrollback_bytes = scrollback;
  return o;
}

// Reads the viewport, so a scrolled terminal gives history rows. Empty rows at the end are
// dropped, but those between text stay, which keeps indexes equal to row numbers.
std::vector<std::string> lines(const vt::Terminal& t) {
  std::vector<std::string> out;
  std::istringstream in(t.viewport_text());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Skips y newlines, so y must be a row of the viewport: past the last newline, npos + 1 wraps to 0
// and the search restarts at the first row. The last row needs no newline, since substr stops at
// the end.
std::string row_text(const vt::Terminal& t, uint16_t y) {
  auto all = t.viewport_text();
  size_t start = 0;
  for (uint16_t i = 0; i < y; ++i) start = all.find('\n', start) + 1;
  return all.substr(start, all.find('\n', start) - start);
}

// The chunk must not be 0, or the offset would never advance. A chunk of 1 splits every escape
// sequence and multi-byte character across feeds.
void feed_chunked(vt::Terminal& t, std::string_view bytes, size_t chunk) {
  for (size_t off = 0; off < bytes.size(); off += chunk) t.feed(bytes.substr(off, chunk));
}

const vt::Style& style_at(const vt::Terminal& t, uint16_t x, uint16_t y) {
  return t.styles().get(t.grid_row(y).cell(x).style);
}

std::optional<std::filesystem::path> reference_cases() {
  std::filesystem::path dir =
      std::filesystem::path(CALLOVERDINE_SOURCE_DIR) / ".." / "shared" / "vt-cases";
  // The environment variable replaces the default directory rather than adding to it.
  if (const char* chosen = std::getenv("VT_CASES_DIR")) dir = chosen;
  if (std::filesystem::is_directory(dir)) return dir;
  // With CI set, a lost directory fails the running test instead of letting it pass unnoticed. The
  // failure is not fatal, so the function still returns nullopt.
  if (std::getenv("CI")) ADD_FAILURE() << "no reference cases at " << dir << " (CI is set)";
  return std::nullopt;
}

std::optional<std::vector<RecordedCase>> recorded_cases() {
  namespace fs = std::filesystem;
  const auto dir = reference_cases();
  if (!dir) return std::nullopt;
  std::vector<RecordedCase> cases;
  // The iteration order is unspecified, so tests must not depend on the order of the cases.
  for (const auto& entry : fs::directory_iterator(*dir)) {
    if (!fs::exists(entry.path() / "recording")) continue;
    RecordedCase c;
    c.name = entry.path().filename().string();
    std::ifstream in(entry.path() / "recording", std::ios::binary);
    c.recording.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // The size file holds columns first, then rows, as text.
    int cols = 0, rows = 0;
    std::ifstream(entry.path() / "size") >> cols >> rows;
    c.cols = static_cast<uint16_t>(cols);
    c.rows = static_cast<uint16_t>(rows);
    cases.push_back(std::move(c));
  }
  return cases;
}

namespace {

std::string describe_cell(const vt::Terminal& t, const vt::RowView& row, uint16_t x) {
  vt::Cell c = row.cell(x);
  std::string s;
  char32_t cp = c.codepoint();
  // An empty cell is written as a space, so a cell never printed to and one holding a space read
  // alike.
  s += std::to_string(cp == 0 ? U' ' : cp);
  s += '/' + std::to_string(static_cast<int>(c.wide()));
  // Styles and links are written by content, not by id, because two equal terminals may have
  // numbered them differently.
  s += '/' + vt::sgr_for(t.styles().get(c.style));
  if (const auto* link = t.links().get(c.link)) s += '/' + std::string(link->uri());
  if (c.is_protected()) s += "/p";
  // Further code points of a cluster follow as numbers: "e" with U+0301 starts with 101 and ends
  // with +769.
  if (const auto* g = row.grapheme(x))
    for (char32_t tail : *g) s += '+' + std::to_string(tail);
  return s;
}

// Used for saved and live cursors alike. The single shift is left out here and added by
// describe_state for the live cursor only.
std::string describe_charsets(const vt::CharsetState& cs) {
  std::string s = " charsets";
  for (vt::Charset g : cs.g) s += ' ' + std::to_string(static_cast<int>(g));
  s += " gl " + std::to_string(cs.gl) + " gr " + std::to_string(cs.gr);
  return s;
}

}  // namespace

std::string describe_state(const vt::Terminal& t) {
  std::string s;
  for (auto kind : {vt::ScreenKind::primary, vt::ScreenKind::alternate}) {
    if (kind == vt::ScreenKind::alternate && !t.alternate_used()) continue;
    const vt::Screen& screen = t.screen(kind);
    // Counts history and grid together, so the scrollback is compared as well.
    size_t total = t.total_rows(kind);
    s += "screen " + std::to_string(static_cast<int>(kind)) + " rows " + std::to_string(total) + "\n";
    for (size_t r = 0; r < total; ++r) {
      auto row = t.line(kind, r);
      s += row.wrapped() ? "W " : "- ";
      // Trailing blanks, empty or spaces, are the same to a reader.
      uint16_t last = row.used;
      while (last > 0) {
        vt::Cell c = row.cell(last - 1);
        // A blank is dropped only if nothing else marks it: "ab" and two plain spaces end after
        // "b", while a space with a style or link stays.
        bool blank = (c.codepoint() == 0 || c.codepoint() == U' ') && c.style == 0 && c.link == 0 &&
                     !c.is_protected() && !c.has_grapheme() && c.wide() == vt::Wide::narrow;
        if (!blank) break;
        --last;
      }
      for (uint16_t x = 0; x < last; ++x) s += describe_cell(t, row, x) + ' ';
      s += '\n';
    }
    // What DECRC, ?1048l and ?1049l bring back: a screen that saved nothing restores defaults.
    const vt::SavedCursor saved = screen.has_saved ? screen.saved : vt::SavedCursor{};
    // A saved pending wrap is written only when the saved column is the last one, for example x 9
    // of 10 columns.
    s += "saved " + std::to_string(saved.x) + "," + std::to_string(saved.y) +
         (saved.pending_wrap && saved.x == t.cols() - 1 ? " wrap" : "") + " style " +
         vt::sgr_for(saved.style) + " protect " + std::to_string(saved.protect) + " origin " +
         std::to_string(saved.origin) + describe_charsets(saved.charsets) + "\nkitty";
    // The index is inclusive, so at least one entry is written; slots above it are not part of the
    // comparison.
    for (uint8_t i = 0; i <= screen.kitty_index; ++i)
      s += ' ' + std::to_string(screen.kitty_flags[i]);
    s += '\n';
  }
  const auto& c = t.screen().cursor;
  s += "active " + std::to_string(static_cast<int>(t.active_screen()));
  s += " cursor " + std::to_string(c.x) + "," + std::to_string(c.y) + (c.pending_wrap ? " wrap" : "");
  s += " style " + vt::sgr_for(c.style) + " protect " + std::to_string(c.protect);
  if (const auto* link = t.links().get(c.link)) s += " link " + std::string(link->uri());
  s += describe_charsets(c.charsets) + " single shift " + std::to_string(c.charsets.single_shift);
  // Only ISO protection changes what erasing keeps.
  s += t.protection_mode() == vt::ProtectionMode::iso ? " iso" : "";
  s += "\nmodes";
  // Each mode in the table is written, set or not, so a difference shows by its number.
  for (const auto& m : vt::kModeTable) {
    s += t.mode(m.mode) ? " +" : " -";
    s += std::to_string(m.number);
  }
  const auto& mg = t.margins();
  s += "\nmargins " + std::to_string(mg.top) + " " + std::to_string(mg.bottom) + " " +
       std::to_string(mg.left) + " " + std::to_string(mg.right);
  s += "\ntabs";
  for (size_t x = 0; x < t.tabstops().size(); ++x)
    if (t.tabstops()[x]) s += ' ' + std::to_string(x);
  s += "\nmok " + std::to_string(t.modify_other_keys()) + " pwd " + t.pwd();
  s += "\ncursor style " + std::to_string(static_cast<int>(t.cursor_style())) +
       (t.cursor_style_is_default() ? " default" : "");
  s += "\ncolours";
  for (int i = 0; i < 256; ++i) {
    auto col = t.palette().colors[i];
    // Compared with the built-in palette, not the terminal's own defaults, so theme colours are
    // listed too. An entry overridden with its built-in colour is not.
    if (col == vt::Palette::defaults()[i]) continue;
    s += ' ' + std::to_string(i) + '=' + std::to_string(col.r) + ':' + std::to_string(col.g) + ':' +
         std::to_string(col.b);
  }
  // A dash means no override, which keeps it distinct from black, 0:0:0.
  auto rgb = [](std::optional<vt::Rgb> c) {
    return c ? std::to_string(c->r) + ':' + std::to_string(c->g) + ':' + std::to_string(c->b)
             : std::string("-");
  };
  s += " fg " + rgb(t.foreground_override()) + " bg " + rgb(t.background_override()) +
       " cursor " + rgb(t.cursor_color_override());
  // The current title travels beside a checkpoint; the saved ones are in it.
  s += "\nsaved titles";
  // Brackets keep an empty title visible and neighbouring titles apart.
  for (const auto& title : t.title_stack()) s += " [" + title + "]";
  return s;
}

}  // namespace vt::testing
