#pragma once
// Per-view selections: every window that shows a terminal keeps a selection of its own, made by
// its pointer gestures (by cell, word or line with the click count, extended by dragging). A
// gesture is measured in pixels on the snapshot the window was showing; recorded frames map it
// to the cells that snapshot showed. Every position is a tracked reference, so a selection stays
// on its text while output scrolls it into the scrollback.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/result.h"
#include "core/terminal/selection.h"
#include "core/terminal/size.h"
#include "terminal-engine/vt/selection_gesture.h"
#include "terminal-engine/vt/terminal.h"

namespace terminal_engine::terminal_selection {

inline constexpr std::size_t kMaxFrames = 64;
inline constexpr std::size_t kMaxViews = 256;

// One published snapshot revision: where the live screen's top stood then.
struct Frame {
  vt::TrackedRef anchor;
  std::uint64_t revision = 0;
  core::terminal::TerminalSize size;
  vt::ScreenKind screen = vt::ScreenKind::primary;
};

struct Range {
  vt::TrackedRef start;
  vt::TrackedRef end;
  vt::TrackedRef viewport_top; // column 0 of the window's top row when it was made
  vt::ScreenKind screen = vt::ScreenKind::primary;
  bool rectangle = false;
};

// One window's selection state.
struct View {
  std::optional<Range> range;
  vt::SelectionGesture gesture;
  bool pressed = false;
  vt::ScreenKind press_screen = vt::ScreenKind::primary;
  std::uint64_t last_used = 0;
};

class Selections {
public:
  // Records the frame of a snapshot revision (nothing when the newest frame has it already).
  void record_frame(vt::Terminal& terminal, std::uint64_t revision,
                    const core::terminal::TerminalSize& size);
  // Applies one gesture of a view. Gestures that do not fit the terminal are dropped; a press
  // of a new view when every one of the 256 views is being dragged fails with "too many
  // terminal selection views".
  core::Status event(vt::Terminal& terminal, const core::terminal::TerminalSize& size,
                     std::string_view view, const core::terminal::SelectionEvent& event);
  // The selection of every view on the active screen, with its text.
  core::Result<std::map<std::string, core::terminal::TerminalSelection>>
  snapshot(const vt::Terminal& terminal) const;
  // Forgets every view and frame.
  void reset();
  // Forgets the frames (the grid changed size: old pointers no longer map to cells).
  void drop_frames() { frames_.clear(); }

  std::size_t view_count() const { return views_.size(); }

private:
  struct Resolved {
    vt::GridRef cell;
    std::uint32_t viewport_top = 0;
  };
  std::optional<Resolved> resolve(const vt::Terminal& terminal,
                                  const core::terminal::TerminalSize& size,
                                  const core::terminal::SelectionPointer& pointer) const;
  core::Status press(vt::Terminal& terminal, const core::terminal::TerminalSize& size,
                     std::string_view key, const core::terminal::SelectionPress& press);
  void store(vt::Terminal& terminal, View& view, const vt::Selection& selection,
             std::uint32_t viewport_top);
  View* make_room_for(std::string_view key);

  std::deque<Frame> frames_;
  std::map<std::string, View, std::less<>> views_;
  std::uint64_t uses_ = 0;
};

} // namespace terminal_engine::terminal_selection
