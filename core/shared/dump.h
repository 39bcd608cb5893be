#pragma once
// Text and HTML dumps of the visible screen of a snapshot taken with its cell grid.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/terminal/snapshot.h"

namespace core::shared::dump {

enum class DumpFormat { Text, Html };

// What a dump reads of a screen: its rows, from the top, each with its cells and whether its
// line continues on the next row. A snapshot with its cell grid is one; a screen kept
// in a more compact form gives its rows one at a time, without a snapshot's cells for the whole
// screen at once.
class ScreenRows {
public:
  virtual ~ScreenRows() = default;
  virtual std::size_t rows() const = 0;
  // Row `row`'s cells (fewer than columns() ends the row early), valid until the next call.
  virtual std::span<const terminal::Cell> cells(std::size_t row) = 0;
  virtual bool wraps(std::size_t row) const = 0;
};

// Calls `row(text, wraps)` for each visible row from the top: the row's text without spacer cells
// (and without trailing white space unless the row wraps), and whether the row's line continues
// on the next row.
void rows(const terminal::TerminalSnapshot& snapshot,
          const std::function<void(std::string_view text, bool wraps)>& row);

// Both dumps stop at the first row that takes them past `limit` bytes: a dump longer than
// `limit` is cut short, to be refused, never shown as the screen.

// Rows joined by line feeds, except after a row that wraps, whose line simply continues. Empty
// rows before the first text add nothing.
std::string text(const terminal::TerminalSnapshot& snapshot, std::size_t limit = SIZE_MAX);
std::string text(ScreenRows& screen, std::size_t limit = SIZE_MAX);

// A <pre> fragment with one <span> per run of cells of the same style, rows separated by <br>.
std::string html(const terminal::TerminalSnapshot& snapshot, std::size_t limit = SIZE_MAX);
std::string html(ScreenRows& screen, std::size_t limit = SIZE_MAX);

// The fewest bytes html() writes for `cells` cells shown (spacers left out) in `runs` runs of one
// style: the opening and closing of each run's <span> with both its colours, and a byte a cell.
// A screen past `limit` by this count is refused without building its HTML.
std::size_t html_least_bytes(std::size_t cells, std::size_t runs);

} // namespace core::shared::dump
