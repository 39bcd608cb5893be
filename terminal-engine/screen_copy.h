#pragma once
// A copy of a terminal's visible screen for work that is too costly for the terminal's thread
// (a dump of its largest screen): taken on that thread at the cost of copying each cell's few
// bytes and resolving each style it uses once, then turned into a snapshot's cell grid on any
// thread. The copy no longer depends on the emulator; later output leaves it as it was.

#include <cstdint>
#include <string>
#include <vector>

#include "core/terminal/snapshot.h"
#include "terminal-engine/vt/cell.h"

namespace terminal_engine {

// A style as a snapshot's cell shows it: colours resolved against the terminal's palette and
// defaults, and the attributes a client draws.
struct CellLook {
  core::terminal::Rgb fg;
  core::terminal::Rgb bg;
  std::uint8_t default_colors = 0;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool strikethrough = false;
  bool invisible = false;
};

// A snapshot's cell made of a look and a VT cell with its grapheme tail (null when none).
core::terminal::Cell cell_of(const CellLook &look, vt::Cell cell, const char32_t *tail,
                             std::size_t tail_length);

class ScreenCopy {
public:
  // A snapshot holding only what a dump reads: the size, the cells and the wrapped rows.
  core::terminal::TerminalSnapshot snapshot() const;

  const core::terminal::TerminalSize &size() const { return size_; }

  // The cells a dump shows (the spacer after a wide character is none) and their runs in one
  // style row by row (colours and the drawn attributes alike), as the snapshot's cells would
  // give them: counted from the copy's compact cells, far quicker than the snapshot is built,
  // so that a dump can tell it is too large before it builds anything.
  struct Runs {
    std::size_t cells = 0;
    std::size_t runs = 0;
  };
  Runs runs() const;

private:
  friend class Emulator;

  // A cell's grapheme tail: `length` code points from `at` in `tail_points_`.
  struct Tail {
    std::uint32_t cell;
    std::uint32_t at;
    std::uint32_t length;
  };

  core::terminal::TerminalSize size_;
  // Row by row; each cell's style field holds the index of its look in `looks_`.
  std::vector<vt::Cell> cells_;
  std::vector<CellLook> looks_;
  std::vector<std::uint16_t> wrapped_rows_;
  // In cell order.
  std::vector<Tail> tails_;
  std::u32string tail_points_;
};

} // namespace terminal_engine
