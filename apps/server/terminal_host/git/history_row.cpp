/*
 * Builds a row in two steps: the layout's lanes are cut down first, then the commit's id, texts
 * and refs are filled into the same record.
 */
#include "apps/server/terminal_host/git/history_row.h"

#include <algorithm>
#include <vector>

namespace terminal_host::git::index {

namespace {

std::vector<std::uint16_t> sent(const std::vector<std::uint16_t>& lanes) {
  std::vector<std::uint16_t> out;
  for (const std::uint16_t lane : lanes) {
    if (lane < kSentLanes) out.push_back(lane);
  }
  return out;
}

} // namespace

core::history::HistoryRow lanes(const graph_lanes::Row& row) {
  core::history::HistoryRow out;
  out.lane = row.lane;
  out.through = sent(row.through);
  out.ins = sent(row.ins);
  out.outs = sent(row.outs);
  out.dashed = sent(row.dashed);
  // A lane can stand in several lists, so they are pooled before counting: through {3, 33}, ins
  // {33} and outs {40} pool 33, 33, 40 and give 2.
  std::vector<std::uint16_t> hidden;
  for (const auto* list : {&row.through, &row.ins, &row.outs}) {
    for (const std::uint16_t lane : *list) {
      if (lane >= kSentLanes) hidden.push_back(lane);
    }
  }
  // std::unique drops only neighbouring equals, so the sort must come first.
  std::sort(hidden.begin(), hidden.end());
  out.hidden = static_cast<std::uint16_t>(std::unique(hidden.begin(), hidden.end()) - hidden.begin());
  return out;
}

core::history::HistoryRow history_row(const ObjectId& id, const graph_lanes::Row& row,
                                      const Text& text,
                                      std::span<const core::history::CommitRef> refs) {
  core::history::HistoryRow out = lanes(row);
  out.id = id.hex();
  out.summary = text.summary;
  out.author = text.author;
  out.time = text.time;
  for (const core::history::CommitRef& ref : refs) {
    // Skipped before the limit is checked, so an invalid ref takes no place: 40 refs with 3
    // invalid give 32 sent and more_refs 5.
    if (!ref.is_valid()) continue;
    if (out.refs.size() < kSentRefs) {
      out.refs.push_back(ref);
    } else {
      ++out.more_refs;
    }
  }
  return out;
}

} // namespace terminal_host::git::index
