#pragma once
// The colours a window applies to the terminals it shows.

#include <array>

#include "core/terminal/cell.h"

namespace core::terminal {

// 16 palette colours, then the default foreground, background and cursor colour. Two themes are
// the same when all 57 bytes are equal.
struct TerminalTheme {
  std::array<Rgb, 16> palette{};
  Rgb foreground = kDefaultForeground;
  Rgb background = kDefaultBackground;
  Rgb cursor = kDefaultForeground;

  bool operator==(const TerminalTheme&) const = default;
};

} // namespace core::terminal
