#pragma once
// Turning a laid-out row into the record a window receives: only lanes 0 to 31 are sent (the
// rest are counted as hidden) and at most 32 refs (the rest are counted).

#include <cstdint>
#include <span>
#include <string>

#include "apps/server/terminal_host/git/object_id.h"
#include "core/history/records.h"
#include "graph-lanes/lanes.h"

namespace terminal_host::git::index {

inline constexpr std::uint16_t kSentLanes = 32;
inline constexpr std::size_t kSentRefs = 32;
inline constexpr std::size_t kSummaryBytes = 512;

// A commit's texts as a window shows them, already fitted.
struct Text {
  std::string summary;
  std::string author;
  std::int64_t time = 0;

  bool operator==(const Text&) const = default;
};

// Only the lane fields: `lane` unchanged, the four lists without lanes of 32 or more, and
// `hidden` the number of distinct such lanes in `through`, `ins` and `outs`.
core::history::HistoryRow lanes(const graph_lanes::Row& row);

// A commit's row: its id in hexadecimal, its texts, the first 32 of its valid refs in their
// order (the other valid ones counted in `more_refs`) and its lanes.
core::history::HistoryRow history_row(const ObjectId& id, const graph_lanes::Row& row,
                                      const Text& text,
                                      std::span<const core::history::CommitRef> refs);

} // namespace terminal_host::git::index
