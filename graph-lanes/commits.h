#pragma once
// The history index's commit store: the walked commits in three flat lists (ids, 32-bit offsets,
// parents), with commits found later above them in a small list that is folded in once it grows.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "graph-lanes/layout.h"

namespace graph_lanes::index {

template <class Id> class Commits {
public:
  static constexpr std::size_t kTopLimit = 1024;

  struct Entry {
    Id id;
    std::vector<Id> parents;
  };

  std::uint64_t count() const { return top_.size() + ids_.size(); }

  Node<Id> node(std::uint64_t i) const {
    if (i < top_.size()) {
      const Entry& e = top_[top_.size() - 1 - i];
      return {e.id, e.parents};
    }
    const std::size_t k = static_cast<std::size_t>(i - top_.size());
    const std::size_t begin = starts_[k];
    const std::size_t end = k + 1 < starts_.size() ? starts_[k + 1] : parents_.size();
    return {ids_[k], std::span<const Id>(parents_).subspan(begin, end - begin)};
  }

  // Appends a walked commit below the last row.
  void push(const Id& id, std::span<const Id> parents) {
    ids_.push_back(id);
    starts_.push_back(static_cast<std::uint32_t>(parents_.size()));
    parents_.insert(parents_.end(), parents.begin(), parents.end());
  }

  // Puts `rows` (newest first) above row 0. The caller tells the layouts over these nodes with
  // Layout::put_on_top(rows.size()).
  void put_on_top(std::vector<Entry> rows) {
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) top_.push_back(std::move(*it));
    if (top_.size() <= kTopLimit) return;
    Commits folded;
    folded.reserve(count(), parents_.size());
    for (auto it = top_.rbegin(); it != top_.rend(); ++it) folded.push(it->id, it->parents);
    for (std::size_t k = 0; k < ids_.size(); ++k) {
      const Node<Id> n = node(top_.size() + k);
      folded.push(n.id, n.parents);
    }
    *this = std::move(folded);
  }

  void reserve(std::uint64_t commits, std::uint64_t parents) {
    ids_.reserve(commits);
    starts_.reserve(commits);
    parents_.reserve(parents);
  }

  // Bytes held by the flat lists, for reporting an index's size.
  std::uint64_t flat_bytes() const {
    return ids_.capacity() * sizeof(Id) + starts_.capacity() * sizeof(std::uint32_t) +
           parents_.capacity() * sizeof(Id);
  }

private:
  std::vector<Entry> top_;  // reverse row order: the last element is row 0
  std::vector<Id> ids_;
  std::vector<std::uint32_t> starts_;
  std::vector<Id> parents_;
};

} // namespace graph_lanes::index
