// The emulator's side of per-view selections, and the selection restored from a host in a replica.
#include "terminal-engine/emulator.h"

namespace terminal_engine {

void Emulator::record_selection_frame(std::uint64_t revision) {
  selections_.record_frame(*terminal_, revision, size_);
}

core::Status Emulator::selection_event(std::string_view view, const SelectionEvent& event) {
  postpone_maintenance();
  return selections_.event(*terminal_, size_, view, event);
}

core::Status Emulator::restore_selection(const std::optional<TerminalSelection>& selection) {
  postpone_maintenance();
  // Cleared before anything is checked, so every early return below leaves the terminal showing no
  // selection.
  terminal_->clear_selection();
  if (!selection) {
    restored_selection_text_.reset();
    return core::ok();
  }
  // Rows count from the top of the screen space, and the same coordinates name different cells on
  // the primary and the alternate screen, so the active screen has to match too.
  const bool alternate = terminal_->active_screen() == vt::ScreenKind::alternate;
  const auto start = terminal_->grid_ref(
      vt::Point{vt::PointSpace::screen, selection->start.x, selection->start.y});
  const auto end =
      terminal_->grid_ref(vt::Point{vt::PointSpace::screen, selection->end.x, selection->end.y});
  // A selection that no longer fits this terminal is dropped and still counts as success. Its text
  // goes with it, so no text is kept for a selection that is not shown.
  if (selection->alternate_screen != alternate || !start || !end) {
    restored_selection_text_.reset();
    return core::ok();
  }
  if (!terminal_->set_selection(*start, *end, selection->rectangle))
    return core::Error("the terminal refused a restored selection");
  restored_selection_text_ = selection->text;
  return core::ok();
}

} // namespace terminal_engine
