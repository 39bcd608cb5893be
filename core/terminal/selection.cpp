/*
 * Screens a selection gesture before it is applied: the active alternative is found with
 * std::get_if, a press has its click count tested before its pointer, drags and releases go
 * straight to the same pointer check, and a clear falls through to success.
 */
#include "core/terminal/selection.h"

#include <cmath>

namespace core::terminal {

namespace {

Status check_pointer(const SelectionPointer& p) {
  if (p.revision == 0 || !valid_terminal_size(p.size)) return Error("invalid selection frame");
  if (p.cell_width < 1 || p.cell_width > 16384 || p.cell_height < 1 || p.cell_height > 16384) {
    return Error("invalid selection geometry");
  }
  // Bounds are inclusive and negative values pass, so a pointer left of or above the grid is
  // accepted; NaN and infinities are not.
  const auto in_range = [](double v) { return std::isfinite(v) && v >= -1e9 && v <= 1e9; };
  if (!in_range(p.x) || !in_range(p.y)) return Error("invalid selection position");
  return ok();
}

} // namespace

Status check_selection_event(const SelectionEvent& event) {
  if (const auto* press = std::get_if<SelectionPress>(&event)) {
    if (press->click_count < 1 || press->click_count > 3) {
      return Error("invalid selection click count");
    }
    return check_pointer(press->pointer);
  }
  if (const auto* drag = std::get_if<SelectionDrag>(&event)) return check_pointer(drag->pointer);
  if (const auto* release = std::get_if<SelectionRelease>(&event)) {
    return check_pointer(release->pointer);
  }
  return ok();
}

} // namespace core::terminal
