#pragma once
// The settings a tab keeps for its Changes block and its History block.

#include <optional>
#include <string>
#include <vector>

#include "core/json/reader.h"
#include "core/json/writer.h"

namespace core::workspace {

struct ChangesBlock {
  std::string worktree; // absolute folder of the worktree shown
  float share = 0;      // the block's share, a fraction

  bool operator==(const ChangesBlock&) const = default;
};

// The widths given to the History block's columns; absent: never set.
struct HistoryColumns {
  std::optional<float> graph;
  std::optional<float> date;
  std::optional<float> author;
  std::optional<float> commit;

  bool operator==(const HistoryColumns&) const = default;
  bool empty() const { return !graph && !date && !author && !commit; }
};

enum class DetailsSide { Below, Right };

struct HistoryBlock {
  std::string worktree;
  float share = 0;
  HistoryColumns columns;
  std::optional<DetailsSide> details;
  std::vector<std::string> scope; // ref names the history is limited to, in stored order

  bool operator==(const HistoryBlock&) const = default;
};

bool read_json(json::Reader& r, ChangesBlock& v);
void write_json(json::Writer& w, const ChangesBlock& v);
bool read_json(json::Reader& r, HistoryColumns& v);
void write_json(json::Writer& w, const HistoryColumns& v);
bool read_json(json::Reader& r, DetailsSide& v);
void write_json(json::Writer& w, DetailsSide v);
bool read_json(json::Reader& r, HistoryBlock& v);
void write_json(json::Writer& w, const HistoryBlock& v);

} // namespace core::workspace
