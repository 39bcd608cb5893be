#pragma once
// Addressing cells of a terminal: points in three coordinate spaces, grid references (a cell as
// it is now) and tracked references (a cell that is followed as output scrolls it into the
// scrollback, as the oldest rows are pruned and as the screen reflows).
//
// Rows of a screen carry an absolute number: the rows ever pruned from its oldest end plus the
// row's index from the oldest row still held. Scrolling rows into the scrollback does not change
// that number, so a tracked reference needs no update until a reflow renumbers the rows.

#include <cstdint>
#include <memory>

namespace vt {

enum class ScreenKind : uint8_t { primary = 0, alternate = 1 };

// Coordinate spaces of a point:
//   active   — row 0 is the top of the live screen (the grid a program writes to);
//   viewport — row 0 is the top row on display, which may lie in the scrollback;
//   screen   — row 0 is the oldest row the screen still holds, scrollback included.
enum class PointSpace : uint8_t { active, viewport, screen };

struct Point {
  PointSpace space = PointSpace::active;
  uint16_t x = 0;
  uint32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// One cell as the terminal holds it now. Valid until the terminal changes next; keep a
// TrackedRef to follow a cell across changes.
struct GridRef {
  uint64_t terminal = 0;  // Terminal::id() of the terminal it belongs to
  ScreenKind screen = ScreenKind::primary;
  uint64_t row = 0;  // absolute row number (see above)
  uint16_t x = 0;
  friend bool operator==(const GridRef&, const GridRef&) = default;
};

// A range between two cells of one screen, both included: `start` comes first in reading order.
// A rectangle takes the same columns of every row between them.
struct Selection {
  GridRef start;
  GridRef end;
  bool rectangle = false;
  friend bool operator==(const Selection&, const Selection&) = default;
};

namespace detail {
struct TrackedCell {
  uint64_t terminal = 0;
  ScreenKind screen = ScreenKind::primary;
  uint64_t row = 0;
  uint16_t x = 0;
  bool gone = false;  // the row was pruned or cut away; never comes back
};
}  // namespace detail

// A cell followed by its terminal. Dropping the handle releases it; it may outlive the
// terminal.
class TrackedRef {
 public:
  TrackedRef() = default;
  TrackedRef(TrackedRef&&) noexcept = default;
  TrackedRef& operator=(TrackedRef&&) noexcept = default;
  TrackedRef(const TrackedRef&) = delete;
  TrackedRef& operator=(const TrackedRef&) = delete;

  explicit operator bool() const { return cell_ != nullptr; }
  // The terminal that follows it (0 for an empty handle).
  uint64_t terminal() const { return cell_ ? cell_->terminal : 0; }
  ScreenKind screen() const { return cell_ ? cell_->screen : ScreenKind::primary; }
  void reset() { cell_.reset(); }

 private:
  friend class Terminal;
  explicit TrackedRef(std::shared_ptr<detail::TrackedCell> cell) : cell_(std::move(cell)) {}
  std::shared_ptr<detail::TrackedCell> cell_;
};

}  // namespace vt
