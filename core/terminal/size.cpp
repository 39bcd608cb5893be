/*
 * Formats a terminal size as text and tests one against fixed inclusive bounds, which a
 * default-constructed size fails because its members are zero.
 */
#include "core/terminal/size.h"

#include <fmt/format.h>

namespace core::terminal {

std::string TerminalSize::debug_string() const {
  // Doubled braces are fmt's escape for literal ones.
  return fmt::format("TerminalSize {{ cols: {}, rows: {}, cell_width: {}, cell_height: {} }}", cols,
                     rows, cell_width, cell_height);
}

bool valid_terminal_size(const TerminalSize& size) {
  return size.cols >= 2 && size.cols <= 1000 && size.rows >= 2 && size.rows <= 500 &&
         size.cell_width >= 1 && size.cell_width <= 128 && size.cell_height >= 1 &&
         size.cell_height <= 128;
}

} // namespace core::terminal
