#pragma once
// Reading the commits of a history that its commit-graph does not hold (every commit, when there
// is none): each commit's parents and committer time, before a walk hands out its first commit.
// Commit texts are outside input: one that names a parent that is not an id fails the reading.
// Blocking.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "apps/server/terminal_host/git/object_id.h"
#include "apps/server/terminal_host/git/packed_commits.h"
#include "core/error/result.h"

namespace terminal_host::git {

// Zeroed flat arrays, whose pages the system hands out only when first touched: a walk sized
// for every slot of a big repository but reading few commits costs little.
template <class T> class Zeroed {
  static_assert(std::is_trivial_v<T>);

public:
  Zeroed() = default;
  explicit Zeroed(std::size_t count)
      : data_(count ? static_cast<T *>(std::calloc(count, sizeof(T))) : nullptr) {
    if (count && !data_) throw std::bad_alloc();
  }
  T &operator[](std::size_t i) { return data_.get()[i]; }
  const T &operator[](std::size_t i) const { return data_.get()[i]; }

private:
  struct Free {
    void operator()(T *p) const { std::free(p); }
  };
  std::unique_ptr<T, Free> data_;
};

// The commits read by `read_outside_graph`. A commit a pack's index names is numbered by its
// slot; any other after the slots, in the order found. What is known of a commit lies in flat
// arrays under its number, so the reading threads share no table of ids.
struct OutsideGraph {
  // A parent is the number of a commit read, or with `kKnown` added, an index into the reading
  // thread's `known` (commits of the commit-graph).
  static constexpr std::uint32_t kKnown = std::uint32_t{1} << 31;
  // In `marks`: the commit is a start. The rest counts the commit's children read.
  static constexpr std::uint32_t kStart = std::uint32_t{1} << 31;
  struct Commit {
    std::int64_t time;
    // The commit's parents: in `parents[thread]` from `first` on.
    std::uint32_t first;
    std::uint16_t count;
    std::uint16_t thread;
  };

  std::shared_ptr<const PackedCommits> packed;
  std::uint32_t slots = 0;
  // By slot; a slot's mark is not 0 once its commit is found, and its commit set once read.
  Zeroed<std::uint32_t> marks;
  Zeroed<Commit> packed_commits;
  // Commits outside the packs, from number `slots` on.
  std::vector<ObjectId> other_ids;
  std::vector<Commit> other_commits;
  std::vector<std::uint32_t> other_marks;
  boost::unordered_flat_map<ObjectId, std::uint32_t, ObjectIdHash> other_numbers;
  // Of each reading thread.
  std::vector<std::vector<std::uint32_t>> parents;
  std::vector<std::vector<ObjectId>> known;

  std::uint32_t numbers() const { return slots + static_cast<std::uint32_t>(other_ids.size()); }
  const Commit &commit(std::uint32_t n) const {
    return n < slots ? packed_commits[n] : other_commits[n - slots];
  }
  std::uint32_t children(std::uint32_t n) const {
    return (n < slots ? marks[n] : other_marks[n - slots]) & ~kStart;
  }
  ObjectId id(std::uint32_t n) const { return n < slots ? packed->id(n) : other_ids[n - slots]; }
  std::span<const std::uint32_t> parents_of(std::uint32_t n) const {
    const Commit &c = commit(n);
    return std::span<const std::uint32_t>(parents[c.thread]).subspan(c.first, c.count);
  }
  // The number of a commit read.
  bool number_of(const ObjectId &id, std::uint32_t &n) const {
    if (packed && packed->locate(id, n) && marks[n] != 0) return true;
    const auto it = other_numbers.find(id);
    if (it == other_numbers.end()) return false;
    n = it->second;
    return true;
  }
};

// Reads every commit reachable from `starts` without passing through one that `known` claims
// (the commit-graph's), on up to `threads` threads, each following a line of first parents and
// handing other parents to threads that wait. `known` is called from every thread.
core::Result<OutsideGraph> read_outside_graph(const std::filesystem::path &objects,
                                              std::span<const ObjectId> starts,
                                              const std::function<bool(const ObjectId &)> &known,
                                              unsigned threads);

} // namespace terminal_host::git
