#pragma once
// Selection by pointer: a press, drags and a release over cells of a terminal. A single, double
// or triple click selects by cell, word or line (or as the caller's behaviours say); dragging
// extends the selection in the same unit from the pressed cell. The pressed cell is tracked, so
// output that scrolls it into the scrollback between two events does not move the selection.

#include <cstdint>
#include <optional>
#include <string>

#include "terminal-engine/vt/terminal.h"

namespace vt {

enum class ClickBehavior : uint8_t { cell, word, line };

struct GestureBehaviors {
  ClickBehavior single_click = ClickBehavior::cell;
  ClickBehavior double_click = ClickBehavior::word;
  ClickBehavior triple_click = ClickBehavior::line;
};

// The pointer's surroundings while dragging, in pixels.
struct GestureGeometry {
  uint16_t columns = 0;
  uint32_t cell_width = 1;
  uint32_t padding_left = 0;
  uint32_t screen_height = 0;
};

class SelectionGesture {
 public:
  // A press on `cell` at pointer position (x, y) in pixels; `click_count` 1, 2 or 3 (and more)
  // picks the behaviour. Returns the selection a word or line press makes at once.
  std::optional<Selection> press(Terminal& terminal, const GridRef& cell, double x, double y,
                                 const GestureBehaviors& behaviors = {},
                                 unsigned click_count = 1);
  // The pointer moved to `cell` with the button held. Returns the selection from the pressed
  // cell to there, or nullopt when nothing is selected (still on the pressed cell, or no press).
  std::optional<Selection> drag(Terminal& terminal, const GridRef& cell, double x, double y,
                                const GestureGeometry& geometry);
  // Ends the gesture; returns the selection it made, if any.
  std::optional<Selection> release(Terminal& terminal, const GridRef& cell);
  void reset();
  bool pressed() const { return static_cast<bool>(anchor_); }

 private:
  TrackedRef anchor_;
  ClickBehavior behavior_ = ClickBehavior::cell;
  double press_x_ = 0;
  std::optional<Selection> last_;
};

// The cells of the word (a run of letters, of blanks or of one separator) or of the logical
// line (rows joined where they soft-wrap) holding a cell; nullopt for an invalid reference.
std::optional<Selection> word_at(const Terminal& terminal, const GridRef& cell);
std::optional<Selection> line_at(const Terminal& terminal, const GridRef& cell);

struct PlainTextOptions {
  bool unwrap = true;  // join soft-wrapped rows into one line
  bool trim = true;    // drop trailing blanks of each line and blank lines at the end
};

// The selected text as plain UTF-8 (a rectangle takes the same columns of every row). Empty
// when the selection's cells are not valid in this terminal.
std::string format_selection(const Terminal& terminal, const Selection& selection,
                             const PlainTextOptions& options = {});

}  // namespace vt
