#pragma once
// A copy of a terminal's visible screen for work that is too costly for the terminal's thread
// (a dump of its largest screen): taken on that thread at the cost of copying each cell's few
// bytes and resolving each style it uses once, then turned into a snapshot's cell grid on any
// thread. The copy no longer depends on the emulator; later output leaves it as it was.
//
// A large screen is copied a slice of rows at a time (ScreenCopier), so that the copy never holds
// the thread, and the other terminals it serves, for long.

#include <cstdint>
#include <string>
#include <vector>

#include "core/shared/dump.h"
#include "core/terminal/snapshot.h"
#include "terminal-engine/vt/cell.h"

namespace terminal_engine {

class Emulator;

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

// A snapshot's cell made of a look and a VT cell with its grapheme tail (null when none):
// returned, or written over `out` (every field), which keeps the text's buffer.
core::terminal::Cell cell_of(const CellLook &look, vt::Cell cell, const char32_t *tail,
                             std::size_t tail_length);
void assign_cell(core::terminal::Cell &out, const CellLook &look, vt::Cell cell,
                 const char32_t *tail, std::size_t tail_length);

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

  // The copy's rows as a dump reads them: each row made into a snapshot's cells only as it is
  // read, so that a dump of the largest screen never holds the cells of the whole screen.
  class Rows final : public core::shared::dump::ScreenRows {
  public:
    explicit Rows(const ScreenCopy& copy) : copy_(copy) {}
    std::size_t rows() const override { return copy_.size_.rows; }
    std::span<const core::terminal::Cell> cells(std::size_t row) override;
    bool wraps(std::size_t row) const override;

  private:
    const ScreenCopy& copy_;
    std::vector<core::terminal::Cell> row_;
    // The copy's cell each of `row_`'s was last made from: one made again from the same cell
    // (the blanks of a screen's right side, a screen of one letter) is left as it is.
    std::vector<vt::Cell> made_from_;
  };

private:
  friend class ScreenCopier;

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

// Copies an emulator's screen a slice of whole rows at a time. Between two slices the emulator
// must not change (nothing fed, resized or scrolled); if its size or its output changed all the
// same, the copy starts again, so that it never mixes two moments.
//
//   ScreenCopier copier(emulator);
//   while (!copier.copy_slice(emulator, kCells)) ... let others run ...
//   ScreenCopy copy = std::move(copier).take();
class ScreenCopier {
public:
  explicit ScreenCopier(const Emulator& emulator);

  // Copies whole rows, at least one, until `cells` cells or more were copied in this slice; true
  // once the whole screen is copied.
  bool copy_slice(const Emulator& emulator, std::size_t cells);
  // The copy, once copy_slice said it is whole.
  ScreenCopy take() &&;

private:
  void begin(const Emulator& emulator);

  ScreenCopy copy_;
  // A style's index in the copy's looks, kUnseen while no copied cell used it.
  std::vector<std::uint16_t> look_of_;
  std::uint16_t next_row_ = 0;
  std::uint64_t generation_ = 0;
};

} // namespace terminal_engine
