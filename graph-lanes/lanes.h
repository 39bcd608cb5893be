#pragma once
// Which lane each commit of a history sits on, and which lanes pass, end at or leave its row.
// Generic over the id type: anything copyable and comparable with ==.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace graph_lanes {

using LaneNumber = std::uint16_t;

// What one node's row looks like. The lists are ascending; `dashed` is a subset of `through`
// and `ins`.
struct Row {
  // Filled before the node and waiting for another id.
  std::vector<LaneNumber> through;
  // Filled before the node and waiting for this node: its children came down these lanes.
  std::vector<LaneNumber> ins;
  // One lane per distinct parent, leaving the node downwards.
  std::vector<LaneNumber> outs;
  // Lanes among `through` and `ins` whose edge entering the row is drawn dashed.
  std::vector<LaneNumber> dashed;
  LaneNumber lane = 0;

  // The lanes the row occupies: 1 + its rightmost lane.
  LaneNumber width() const {
    LaneNumber widest = lane;
    for (const auto* list : {&through, &ins, &outs}) {
      if (!list->empty()) widest = std::max(widest, list->back());
    }
    return static_cast<LaneNumber>(widest + 1);
  }

  bool operator==(const Row&) const = default;
};

// The lane state between two rows: a filled slot is an edge running down that lane towards the
// commit with that id.
template <class Id> struct Lanes {
  std::vector<std::optional<Id>> slots;
  // Parallel to `slots`: the edge in that lane is drawn dashed.
  std::vector<bool> dashed;

  bool operator==(const Lanes&) const = default;

  // Lays out one node on this state, fills `row` (reusing its storage) and moves the state on to
  // the next row. `dashed_edge` is the flag of the edge towards the first parent.
  void push_node(const Id& id, std::span<const Id> parents, bool dashed_edge, Row& row) {
    row.through.clear();
    row.ins.clear();
    row.outs.clear();
    row.dashed.clear();
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (!slots[i]) continue;
      (*slots[i] == id ? row.ins : row.through).push_back(static_cast<LaneNumber>(i));
      if (dashed[i]) row.dashed.push_back(static_cast<LaneNumber>(i));
    }

    // Children that all came down one lane keep the node on it; a tip takes the leftmost gap.
    const LaneNumber lane = row.ins.empty() ? free_slot() : row.ins.front();
    row.lane = lane;

    // The node's other `ins` lanes still hold its id here, so no later parent takes a lane that
    // is being freed in this very row.
    bool placed = false;
    for (std::size_t k = 0; k < parents.size(); ++k) {
      const Id& parent = parents[k];
      if (parent == id || std::find(parents.begin(), parents.begin() + k, parent) !=
                              parents.begin() + static_cast<std::ptrdiff_t>(k)) {
        continue;
      }
      LaneNumber out = lane;
      if (!placed) {
        // The first parent always continues straight down the node's own lane.
        placed = true;
        slots[lane] = parent;
        dashed[lane] = dashed_edge;
      } else if (const auto joined = waiting_for(parent)) {
        out = *joined;
      } else {
        out = free_slot();
        slots[out] = parent;
      }
      row.outs.push_back(out);
    }

    if (!placed) {
      slots[lane].reset();
      dashed[lane] = false;
    }
    for (const LaneNumber in : row.ins) {
      if (in == lane && placed) continue;
      slots[in].reset();
      dashed[in] = false;
    }
    while (!slots.empty() && !slots.back()) {
      slots.pop_back();
      dashed.pop_back();
    }
    std::sort(row.outs.begin(), row.outs.end());
    row.outs.erase(std::unique(row.outs.begin(), row.outs.end()), row.outs.end());
  }

private:
  // The lowest empty slot, or a new one at the right end. Empty slots never carry a dash.
  LaneNumber free_slot() {
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (!slots[i]) return static_cast<LaneNumber>(i);
    }
    slots.emplace_back();
    dashed.push_back(false);
    return static_cast<LaneNumber>(slots.size() - 1);
  }

  // The lowest solid lane already waiting for `parent`: a second parent joins it. A dashed lane
  // is never joined, so work in progress keeps its own edge.
  std::optional<LaneNumber> waiting_for(const Id& parent) const {
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (slots[i] && *slots[i] == parent && !dashed[i]) return static_cast<LaneNumber>(i);
    }
    return std::nullopt;
  }
};

} // namespace graph_lanes
