/*
 * Bounds a cell's fields; absent colour bits pass.
 */
#include "core/terminal/cell.h"

namespace core::terminal {

bool Cell::valid() const {
  return text.size() <= 1024 && width <= 2 && (!default_colors || *default_colors <= 3);
}

} // namespace core::terminal
