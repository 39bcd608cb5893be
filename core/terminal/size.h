#pragma once
// The size of one terminal and the limits a host tells its clients.

#include <cstdint>
#include <string>

namespace core::terminal {

// A terminal's grid in cells and the size of one cell in pixels. The bounds of a usable size are
// checked where sizes are used (valid_terminal_size), not when they are read.
struct TerminalSize {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::uint16_t cell_width = 0;
  std::uint16_t cell_height = 0;

  bool operator==(const TerminalSize&) const = default;
  // "TerminalSize { cols: 80, rows: 24, cell_width: 9, cell_height: 18 }"
  std::string debug_string() const;
};

// The grid bounds of every terminal a host runs: 2 to 1000 columns, 2 to 500 rows, cells of
// 1 to 128 pixels each way.
bool valid_terminal_size(const TerminalSize& size);

// The largest grid and the most terminals a host accepts. The defaults are what a client assumes
// of a host that says nothing.
struct TerminalLimits {
  std::uint16_t max_cols = 240;
  std::uint16_t max_rows = 120;
  std::uint32_t max_terminals = 10000;

  bool operator==(const TerminalLimits&) const = default;
};

} // namespace core::terminal
