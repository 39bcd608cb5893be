/*
 * Turns pointer events from client windows into text selections, one per view key. record_frame
 * notes what each revision showed, and resolve() uses that to map a pixel to a cell, so a frame
 * must be recorded before events naming its revision arrive. A press opens a view's gesture, drags
 * and the release extend it, and store() keeps the result as tracked references that snapshot()
 * turns back into points and text. reset() forgets both frames and views.
 */
#include "terminal-engine/terminal_selection.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace terminal_engine::terminal_selection {

namespace {

using core::terminal::SelectionClear;
using core::terminal::SelectionDrag;
using core::terminal::SelectionPointer;
using core::terminal::SelectionPress;
using core::terminal::SelectionRelease;
using core::terminal::TerminalSelection;

// Gives none once the tracked cell can no longer be found, which callers treat as a lost position.
std::optional<std::uint32_t> screen_row(const vt::Terminal& terminal, const vt::TrackedRef& ref) {
  const auto cell = terminal.grid_ref(ref);
  if (!cell) return std::nullopt;
  const auto point = terminal.point(*cell, vt::PointSpace::screen);
  if (!point) return std::nullopt;
  return point->y;
}

// The cell under a pixel position: floor(v / cell), within [0, count).
std::uint16_t cell_index(double v, std::uint32_t cell, std::uint16_t count) {
  // With cells 10 wide, 25 gives 2; in 80 columns, 900 gives 90 and is held to 79. The negated
  // test sends negative positions, and NaN too, to 0.
  const double index = std::floor(v / static_cast<double>(cell));
  if (!(index > 0)) return 0;
  return static_cast<std::uint16_t>(std::min<double>(index, count - 1));
}

vt::GestureGeometry geometry(const core::terminal::TerminalSize& size,
                             const SelectionPointer& pointer) {
  // Multiplied in 64 bits and then capped, so a huge cell height cannot wrap to a small one.
  const std::uint64_t height = static_cast<std::uint64_t>(pointer.cell_height) * size.rows;
  return {size.cols, pointer.cell_width, 0,
          static_cast<std::uint32_t>(
              std::min<std::uint64_t>(height, std::numeric_limits<std::uint32_t>::max()))};
}

} // namespace

void Selections::record_frame(vt::Terminal& terminal, std::uint64_t revision,
                              const core::terminal::TerminalSize& size) {
  // A repeated revision keeps its first record.
  if (!frames_.empty() && frames_.back().revision == revision) return;
  Frame frame;
  // The anchor is the active area's top-left cell at this moment. Being tracked, it still leads to
  // that row when later output has scrolled it up.
  if (const auto top = terminal.grid_ref(vt::Point{vt::PointSpace::active, 0, 0}))
    frame.anchor = terminal.track(*top);
  frame.revision = revision;
  frame.size = size;
  frame.screen = terminal.active_screen();
  frames_.push_back(std::move(frame));
  // Once a frame is dropped, pointers that name its revision no longer resolve.
  while (frames_.size() > kMaxFrames)
    frames_.pop_front();
}

// Finds the cell the user saw under the pointer, not the one there now. Anchor row 500 less a
// scrollback offset of 40 puts the view's top at 460; y = 35 with cells 20 high is row 1, so the
// cell is in row 461.
std::optional<Selections::Resolved> Selections::resolve(const vt::Terminal& terminal,
                                                        const core::terminal::TerminalSize& size,
                                                        const SelectionPointer& p) const {
  // Runs before cell_index, which divides by the cell size.
  if (!std::isfinite(p.x) || !std::isfinite(p.y) || p.cell_width == 0 || p.cell_height == 0)
    return std::nullopt;
  // Searched from the newest, where the wanted frame most likely is; if a revision occurs twice,
  // the later record wins.
  const auto frame = std::find_if(frames_.rbegin(), frames_.rend(),
                                  [&](const Frame& f) { return f.revision == p.revision; });
  if (frame == frames_.rend()) return std::nullopt;
  // Pointer, frame and terminal must agree on columns and rows: after a resize the same pixel may
  // mean other text.
  if (frame->size.cols != p.size.cols || frame->size.rows != p.size.rows ||
      frame->size.cols != size.cols || frame->size.rows != size.rows)
    return std::nullopt;
  if (terminal.active_screen() != frame->screen) return std::nullopt;
  const auto anchor = screen_row(terminal, frame->anchor);
  if (!anchor) return std::nullopt;
  if (p.scrollback_offset >= (1ull << 32) || p.scrollback_offset > *anchor) return std::nullopt;
  const auto top = static_cast<std::uint32_t>(*anchor - p.scrollback_offset);
  const std::uint16_t col = cell_index(p.x, p.cell_width, size.cols);
  const std::uint16_t row = cell_index(p.y, p.cell_height, size.rows);
  if (top > std::numeric_limits<std::uint32_t>::max() - row) return std::nullopt;
  const auto cell = terminal.grid_ref(vt::Point{vt::PointSpace::screen, col, top + row});
  if (!cell) return std::nullopt;
  return Resolved{*cell, top};
}

// Returns the key's view or a new empty one, and null only when the table is full and every view
// in it is being dragged.
View* Selections::make_room_for(std::string_view key) {
  if (auto it = views_.find(key); it != views_.end()) return &it->second;
  if (views_.size() >= kMaxViews) {
    // Windows that went away without a Clear must not block new ones: the least recently used
    // view that is not being dragged gives way.
    auto oldest = views_.end();
    for (auto it = views_.begin(); it != views_.end(); ++it) {
      if (!it->second.pressed &&
          (oldest == views_.end() || it->second.last_used < oldest->second.last_used))
        oldest = it;
    }
    if (oldest == views_.end()) return nullptr;
    views_.erase(oldest);
  }
  return &views_.try_emplace(std::string(key)).first->second;
}

// Builds the range aside and assigns it last, so if an end cannot be found or tracked the view
// keeps its earlier range.
void Selections::store(vt::Terminal& terminal, View& view, const vt::Selection& selection,
                       std::uint32_t viewport_top) {
  if (!terminal.point(selection.start, vt::PointSpace::screen) ||
      !terminal.point(selection.end, vt::PointSpace::screen))
    return;
  const auto top = terminal.grid_ref(vt::Point{vt::PointSpace::screen, 0, viewport_top});
  Range range;
  range.start = terminal.track(selection.start);
  range.end = terminal.track(selection.end);
  // The top may be missing; snapshot() then puts another row in its place.
  if (top) range.viewport_top = terminal.track(*top);
  if (!range.start || !range.end) return;
  range.screen = terminal.active_screen();
  range.rectangle = selection.rectangle;
  view.range = std::move(range);
}

core::Status Selections::press(vt::Terminal& terminal, const core::terminal::TerminalSize& size,
                               std::string_view key, const SelectionPress& press) {
  const auto resolved = resolve(terminal, size, press.pointer);
  // A press on an outdated frame is ignored without error and leaves the view's selection as it
  // was.
  if (!resolved) return core::ok();
  View* view = make_room_for(key);
  if (!view) return core::Error("too many terminal selection views");
  // A running count rather than a clock orders the views for make_room_for.
  view->last_used = ++uses_;
  view->gesture.reset();
  // Cleared before the gesture runs, so a press that selects nothing still removes the old
  // selection.
  view->range.reset();
  view->pressed = true;
  view->press_screen = terminal.active_screen();
  vt::GestureBehaviors behaviors;
  // Counts of 0 and 1 select by cell, 2 by word, 3 and above by line.
  behaviors.single_click = press.click_count <= 1   ? vt::ClickBehavior::cell
                           : press.click_count == 2 ? vt::ClickBehavior::word
                                                    : vt::ClickBehavior::line;
  behaviors.double_click = vt::ClickBehavior::cell;
  behaviors.triple_click = vt::ClickBehavior::cell;
  // Each press starts the gesture afresh: the click count lives in the behaviour.
  if (const auto selection = view->gesture.press(terminal, resolved->cell, press.pointer.x,
                                                 press.pointer.y, behaviors, 1))
    store(terminal, *view, *selection, resolved->viewport_top);
  return core::ok();
}

core::Status Selections::event(vt::Terminal& terminal, const core::terminal::TerminalSize& size,
                               std::string_view key, const core::terminal::SelectionEvent& event) {
  if (std::holds_alternative<SelectionClear>(event)) {
    if (auto it = views_.find(key); it != views_.end()) views_.erase(it);
    return core::ok();
  }
  if (const auto* p = std::get_if<SelectionPress>(&event)) return press(terminal, size, key, *p);

  const auto it = views_.find(key);
  // Without an earlier press there is nothing to extend; the view may also have given way to
  // another.
  if (it == views_.end()) return core::ok();
  View& view = it->second;
  // A gesture belongs to the screen it began on, so a switch to or from the alternate screen
  // suspends it.
  if (!view.pressed || view.press_screen != terminal.active_screen()) return core::ok();
  view.last_used = ++uses_;
  const bool release = std::holds_alternative<SelectionRelease>(event);
  const SelectionPointer& pointer =
      release ? std::get<SelectionRelease>(event).pointer : std::get<SelectionDrag>(event).pointer;
  const auto resolved = resolve(terminal, size, pointer);
  // A release that cannot be placed still ends the drag and keeps the last stored range; a drag
  // that cannot be placed is skipped, and the next may go on.
  if (!resolved) {
    if (release) {
      view.pressed = false;
      view.gesture.reset();
    }
    return core::ok();
  }
  // Runs for the release as well, so the final position counts even without a drag before it.
  const auto selection =
      view.gesture.drag(terminal, resolved->cell, pointer.x, pointer.y, geometry(size, pointer));
  if (selection) store(terminal, view, *selection, resolved->viewport_top);
  if (release) {
    (void)view.gesture.release(terminal, resolved->cell);
    view.pressed = false;
    view.gesture.reset();
  }
  return core::ok();
}

core::Result<std::map<std::string, TerminalSelection>>
Selections::snapshot(const vt::Terminal& terminal) const {
  std::map<std::string, TerminalSelection> out;
  const vt::ScreenKind active = terminal.active_screen();
  for (const auto& [key, view] : views_) {
    // Selections on the other screen are left out but kept, and show again when that screen
    // returns.
    if (!view.range || view.range->screen != active) continue;
    const Range& range = *view.range;
    // A reference into another terminal is an error, whereas one whose cell is gone merely skips
    // its view below.
    if ((range.start && range.start.terminal() != terminal.id()) ||
        (range.end && range.end.terminal() != terminal.id()))
      return core::Error("a selection refers to another terminal");
    const auto start = terminal.grid_ref(range.start);
    const auto end = terminal.grid_ref(range.end);
    if (!start || !end) continue;
    const auto start_point = terminal.point(*start, vt::PointSpace::screen);
    const auto end_point = terminal.point(*end, vt::PointSpace::screen);
    if (!start_point || !end_point) continue;
    TerminalSelection selection;
    selection.start = {start_point->x, start_point->y};
    selection.end = {end_point->x, end_point->y};
    selection.rectangle = range.rectangle;
    selection.alternate_screen = active == vt::ScreenKind::alternate;
    // Without a tracked top, the upper end of the selection takes its place.
    selection.viewport_top =
        screen_row(terminal, range.viewport_top).value_or(std::min(start_point->y, end_point->y));
    // Read from the terminal at each snapshot, so the text follows the current content of the
    // cells.
    selection.text = vt::format_selection(terminal, vt::Selection{*start, *end, range.rectangle});
    out.emplace(key, std::move(selection));
  }
  return out;
}

// Dropping the frames as well makes pointers sent for earlier revisions resolve to nothing.
void Selections::reset() {
  views_.clear();
  frames_.clear();
}

} // namespace terminal_engine::terminal_selection
