#pragma once
// A repository's commit-graph: the file git writes beside the objects (or a split chain of
// them) with every commit's parents, commit time and generation, read in place from read-only
// mappings so that a walk touches only the commits it reaches. Outside input: every offset and
// position is checked, and a file that does not add up is not used at all. Blocking.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "apps/server/terminal_host/git/object_id.h"

namespace terminal_host::git {

class CommitGraph {
public:
  // Positions number the commits of all layers, the base layer first.
  using Position = std::uint32_t;

  struct Entry {
    std::int64_t time = 0;
    // Topological level: 1 for a root, more than every parent's otherwise; 0 when the file
    // does not give one.
    std::uint32_t generation = 0;
  };

  // The commit-graph of the objects folder: "info/commit-graph", else the chain listed in
  // "info/commit-graphs/commit-graph-chain". None when there is none, or one that cannot be
  // used (unreadable, damaged, another hash than SHA-1).
  static std::optional<CommitGraph> open(const std::filesystem::path& objects);

  std::uint32_t count() const;
  std::optional<Position> find(const ObjectId& id) const;
  ObjectId id(Position pos) const;
  // The entry and its parents' positions (appended to `parents`, in the commit's order); false
  // when the entry points outside the graph.
  bool read(Position pos, Entry& entry, std::vector<Position>& parents) const;

  struct Layer;

private:
  const Layer& layer_of(Position pos) const;
  std::vector<std::shared_ptr<const Layer>> layers_;  // base first
};

} // namespace terminal_host::git
