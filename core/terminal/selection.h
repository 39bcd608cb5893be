#pragma once
// A terminal's text selection as a window sees it, the pointer gestures that change it, and the
// clipboard a program writes to.

#include <cstdint>
#include <string>
#include <variant>

#include "core/error/result.h"
#include "core/terminal/size.h"

namespace core::terminal {

// A cell in screen numbering: rows of scrollback and visible area counted together from the
// oldest row kept (row 0).
struct SelectionPoint {
  std::uint16_t x = 0;
  std::uint32_t y = 0;

  bool operator==(const SelectionPoint&) const = default;
};

struct TerminalSelection {
  // The anchored end; `end` may lie before it (a selection dragged backwards).
  SelectionPoint start;
  SelectionPoint end;
  bool rectangle = false;
  bool alternate_screen = false;
  // The screen row at the top of the view when the last gesture was applied.
  std::uint32_t viewport_top = 0;
  std::string text;

  bool operator==(const TerminalSelection&) const = default;
};

// Where the pointer was, in which view of the terminal.
struct SelectionPointer {
  // Revision and size of the snapshot the window was showing.
  std::uint64_t revision = 0;
  TerminalSize size;
  std::uint64_t scrollback_offset = 0;
  // Pointer position from the grid's top-left corner, in the units of cell_width / cell_height.
  double x = 0;
  double y = 0;
  std::uint32_t cell_width = 0;
  std::uint32_t cell_height = 0;

  bool operator==(const SelectionPointer&) const = default;
};

struct SelectionClear {
  bool operator==(const SelectionClear&) const = default;
};
struct SelectionPress {
  SelectionPointer pointer;
  // 1 by cell, 2 by word, 3 by line.
  std::uint8_t click_count = 1;
  bool operator==(const SelectionPress&) const = default;
};
struct SelectionDrag {
  SelectionPointer pointer;
  bool operator==(const SelectionDrag&) const = default;
};
struct SelectionRelease {
  SelectionPointer pointer;
  bool operator==(const SelectionRelease&) const = default;
};

// One gesture.
using SelectionEvent = std::variant<SelectionClear, SelectionPress, SelectionDrag, SelectionRelease>;

// The host's check of a gesture before it is applied: "invalid selection click count",
// "invalid selection frame", "invalid selection geometry" or "invalid selection position".
// A Clear always passes.
Status check_selection_event(const SelectionEvent& event);

enum class ClipboardLocation { Standard, Primary, Selection };

} // namespace core::terminal
