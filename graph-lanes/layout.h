#pragma once
// The incremental lane layout of one node sequence (row 0 is the newest). Rows are never
// stored: a copy of the lane state every `interval` rows (a mark) lets any row be recomputed by
// replaying fewer than `interval` rows. When rows are put on top, the old marks wait as unproven;
// the first of them whose lane state the new replay reproduces is proof that nothing below it
// changed, and all of them are taken over without replaying the rest.

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "graph-lanes/lanes.h"

namespace graph_lanes {

// One node: its id, its parents in the order the commit lists them, and whether the edge to its
// first parent is drawn dashed (work in progress hanging from its commit; no merge joins it).
template <class Id> struct Node {
  const Id& id;
  std::span<const Id> parents;
  bool dashed = false;
};

// What a layout asks of its caller: how many nodes there are, and node i for i < count. The same
// i gives the same node until rows are inserted on top (and the layout is told so).
template <class N, class Id>
concept Nodes = requires(const N& nodes, std::uint64_t i) {
  { nodes.count() } -> std::convertible_to<std::uint64_t>;
  { nodes.node(i) } -> std::convertible_to<Node<Id>>;
};

// The lane state before row `row` is laid out.
template <class Id> struct Mark {
  std::uint64_t row = 0;
  Lanes<Id> lanes;

  bool operator==(const Mark&) const = default;
};

// Marks of an earlier layout of rows that now lie below rows put on top.
template <class Id> struct Unproven {
  // Ascending by row; those before `next` have been passed.
  std::vector<Mark<Id>> marks;
  std::size_t next = 0;
  // The rows that had been laid out when these marks were made; no mark lies at or after it.
  std::uint64_t until = 0;
};

template <class Id> class Layout {
public:
  static constexpr std::uint64_t kInterval = 256;

  explicit Layout(std::uint64_t interval = kInterval) : interval(interval) {
    marks.push_back(Mark<Id>{});
  }

  // Ascending by row; the first is always row 0 with empty lanes.
  std::vector<Mark<Id>> marks;
  // Newest first.
  std::deque<Unproven<Id>> unproven;
  // Scratch row reused by every step.
  Row row;
  std::uint64_t interval;
  // Leading rows already laid out; marks exist for all of them.
  std::uint64_t done = 0;
  // The widest row seen; only grows.
  LaneNumber width = 0;

  // Makes sure rows 0 .. min(count, upto) - 1 are laid out.
  template <Nodes<Id> N> void extend(const N& nodes, std::uint64_t upto) {
    const std::uint64_t end = std::min<std::uint64_t>(nodes.count(), upto);
    if (done >= end) return;
    Lanes<Id> lanes = marks.back().lanes;
    std::uint64_t last_mark = marks.back().row;
    std::uint64_t i = last_mark;
    while (i < end) {
      // Rows before `done` are replayed only to rebuild the lane state.
      if (i >= done) {
        done = i;
        if (meets_unproven(i, lanes)) {
          if (done >= end) return;
          lanes = marks.back().lanes;
          i = last_mark = marks.back().row;
          continue;
        }
        if (i - last_mark >= interval) {
          marks.push_back(Mark<Id>{i, lanes});
          last_mark = i;
        }
      }
      const Node<Id> node = nodes.node(i);
      lanes.push_node(node.id, node.parents, node.dashed, row);
      width = std::max(width, row.width());
      ++i;
    }
    done = std::max(done, end);
  }

  // Declares that n rows were inserted above row 0: the current marks become unproven.
  void put_on_top(std::uint64_t n) {
    if (n == 0) return;
    for (Unproven<Id>& entry : unproven) {
      for (Mark<Id>& mark : entry.marks) mark.row += n;
      entry.until += n;
    }
    for (Mark<Id>& mark : marks) mark.row += n;
    unproven.push_front(Unproven<Id>{std::move(marks), 0, done + n});
    marks.assign(1, Mark<Id>{});
    done = 0;
  }

  // Compares the lane state reached before row r with the front-most unproven entry still
  // covering r, and takes its marks over when they agree. Older entries wait until the newer
  // ones are used up or passed.
  bool meets_unproven(std::uint64_t r, const Lanes<Id>& lanes) {
    while (!unproven.empty()) {
      Unproven<Id>& entry = unproven.front();
      const auto from = entry.marks.begin() + static_cast<std::ptrdiff_t>(entry.next);
      entry.next = static_cast<std::size_t>(
          std::lower_bound(from, entry.marks.end(), r,
                           [](const Mark<Id>& m, std::uint64_t row) { return m.row < row; }) -
          entry.marks.begin());
      if (entry.next == entry.marks.size() || r >= entry.until) {
        unproven.pop_front();
        continue;
      }
      Mark<Id>& first = entry.marks[entry.next];
      if (first.row != r) return false;
      if (!(first.lanes == lanes)) {
        ++entry.next;
        return false;
      }
      Unproven<Id> taken = std::move(entry);
      unproven.pop_front();
      if (marks.back().row == r) marks.pop_back();
      marks.insert(marks.end(), std::make_move_iterator(taken.marks.begin() + taken.next),
                   std::make_move_iterator(taken.marks.end()));
      done = taken.until;
      return true;
    }
    return false;
  }

  // The last mark at or above row r (r must be laid out or be `done`).
  const Mark<Id>& mark_for(std::uint64_t r) const {
    auto after = std::upper_bound(marks.begin(), marks.end(), r,
                                  [](std::uint64_t row, const Mark<Id>& m) { return row < m.row; });
    return *(after - 1);
  }
};

// Recomputes rows [from, to) of a layout already extended to `to`, replaying from the nearest
// mark, and hands each to `each(row number, row)`.
template <class Id, Nodes<Id> N, class F>
void replay(const Layout<Id>& layout, const N& nodes, std::uint64_t from, std::uint64_t to,
            F&& each) {
  const Mark<Id>& mark = layout.mark_for(from);
  Lanes<Id> lanes = mark.lanes;
  Row row;
  for (std::uint64_t i = mark.row; i < to; ++i) {
    const Node<Id> node = nodes.node(i);
    lanes.push_node(node.id, node.parents, node.dashed, row);
    if (i >= from) each(i, row);
  }
}

} // namespace graph_lanes
