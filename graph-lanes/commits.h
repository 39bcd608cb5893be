#pragma once
// The history index's commit store: commits in flat lists (ids, 32-bit offsets, parents). The
// walked commits form the base, which grows downwards; commits found later are put above it as
// segments of the same form. A segment at least half as long as the one below it is merged into
// that one, so the segments above the base stay few (each at most half the next) and putting rows
// on top copies each row a logarithmic number of times and never the base.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "graph-lanes/layout.h"

namespace graph_lanes::index {

template <class Id> class Commits {
public:
  struct Entry {
    Id id;
    std::vector<Id> parents;
  };

  std::uint64_t count() const { return top_count_ + base_.count(); }

  Node<Id> node(std::uint64_t i) const {
    if (i >= top_count_) return base_.node(static_cast<std::size_t>(i - top_count_));
    for (auto it = tops_.rbegin();; ++it) {
      if (i < it->count()) return it->node(static_cast<std::size_t>(i));
      i -= it->count();
    }
  }

  // Appends a walked commit below the last row.
  void push(const Id& id, std::span<const Id> parents) { base_.push(id, parents); }

  // Puts `rows` (newest first) above row 0. The caller tells the layouts over these nodes with
  // Layout::put_on_top(rows.size()).
  void put_on_top(const std::vector<Entry>& rows) {
    if (rows.empty()) return;
    Flat made;
    std::size_t parents = 0;
    for (const Entry& e : rows) parents += e.parents.size();
    made.reserve(rows.size(), parents);
    for (const Entry& e : rows) made.push(e.id, e.parents);
    top_count_ += rows.size();
    tops_.push_back(std::move(made));
    while (tops_.size() >= 2 && 2 * tops_.back().count() >= tops_[tops_.size() - 2].count()) {
      Flat& below = tops_[tops_.size() - 2];
      below.put_above(tops_.back());
      tops_.pop_back();
    }
  }

  void reserve(std::uint64_t commits, std::uint64_t parents) { base_.reserve(commits, parents); }

  // Bytes held by the flat lists, for reporting an index's size.
  std::uint64_t flat_bytes() const {
    std::uint64_t out = base_.bytes();
    for (const Flat& top : tops_) out += top.bytes();
    return out;
  }

private:
  // Rows in order in three flat lists.
  struct Flat {
    std::vector<Id> ids;
    std::vector<std::uint32_t> starts;
    std::vector<Id> parents;

    std::size_t count() const { return ids.size(); }
    Node<Id> node(std::size_t k) const {
      const std::size_t begin = starts[k];
      const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : parents.size();
      return {ids[k], std::span<const Id>(parents).subspan(begin, end - begin)};
    }
    void push(const Id& id, std::span<const Id> of) {
      ids.push_back(id);
      starts.push_back(static_cast<std::uint32_t>(parents.size()));
      parents.insert(parents.end(), of.begin(), of.end());
    }
    void reserve(std::uint64_t commits, std::uint64_t more_parents) {
      ids.reserve(commits);
      starts.reserve(commits);
      parents.reserve(more_parents);
    }
    // Puts `above`'s rows before these.
    void put_above(const Flat& above) {
      const auto shift = static_cast<std::uint32_t>(above.parents.size());
      for (std::uint32_t& start : starts) start += shift;
      ids.insert(ids.begin(), above.ids.begin(), above.ids.end());
      starts.insert(starts.begin(), above.starts.begin(), above.starts.end());
      parents.insert(parents.begin(), above.parents.begin(), above.parents.end());
    }
    std::uint64_t bytes() const {
      return ids.capacity() * sizeof(Id) + starts.capacity() * sizeof(std::uint32_t) +
             parents.capacity() * sizeof(Id);
    }
  };

  Flat base_;
  std::vector<Flat> tops_; // above the base, the newest (holding row 0) last
  std::uint64_t top_count_ = 0;
};

} // namespace graph_lanes::index
