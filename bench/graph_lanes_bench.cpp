// Laying out the graph lanes of a long synthetic history: 100,000 commits on a handful of
// long-lived branches with frequent merges and short topic branches, with 20-byte ids as a
// SHA-1 repository has. Measured: a full layout from nothing (marks every 256 rows), replaying
// one page of 200 rows from its mark, and putting new commits on top of a laid-out history and
// laying it out again (the old marks are adopted): 50 on 100,000, and 10,000 on 1,000,000 as a
// refresh after a large fetch does.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "graph-lanes/commits.h"
#include "graph-lanes/layout.h"

namespace {

using namespace graph_lanes;

struct Oid {
  std::array<std::uint8_t, 20> bytes{};
  bool operator==(const Oid&) const = default;
};

Oid oid(std::uint64_t n) {
  Oid id;
  std::mt19937_64 mix(n);
  for (std::size_t i = 0; i < id.bytes.size(); i += 8) {
    const std::uint64_t v = mix();
    std::memcpy(id.bytes.data() + i, &v, std::min<std::size_t>(8, id.bytes.size() - i));
  }
  return id;
}

using Commits = index::Commits<Oid>;

// Row order, newest first: each commit's first parent is the previous commit of its branch;
// about one commit in eight merges another branch's recent commit.
Commits history(std::uint32_t count) {
  constexpr std::uint32_t kBranches = 12;
  std::mt19937 rng(42);
  std::vector<std::uint32_t> branch(count);
  for (auto& b : branch) b = rng() % kBranches;
  // The next older row on the same branch, found from the oldest row up.
  std::vector<std::int64_t> below(count, -1);
  std::vector<std::int64_t> last(kBranches, -1);
  for (std::int64_t i = count - 1; i >= 0; --i) {
    below[i] = last[branch[i]];
    last[branch[i]] = i;
  }
  Commits commits;
  commits.reserve(count, count + count / 4);
  std::vector<Oid> parents;
  for (std::uint32_t i = 0; i < count; ++i) {
    parents.clear();
    if (below[i] >= 0) parents.push_back(oid(below[i]));
    if (rng() % 8 == 0 && i + 30 < count) parents.push_back(oid(i + 1 + rng() % 30));
    commits.push(oid(i), parents);
  }
  return commits;
}

const Commits& long_history(std::uint32_t count = 100'000) {
  static std::map<std::uint32_t, Commits> made;
  auto found = made.find(count);
  if (found == made.end()) found = made.emplace(count, history(count)).first;
  return found->second;
}

void BM_LayoutWholeHistory(benchmark::State& state) {
  const Commits& commits = long_history();
  for (auto _ : state) {
    Layout<Oid> layout;
    layout.extend(commits, commits.count());
    benchmark::DoNotOptimize(layout.width);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(commits.count()));
}
BENCHMARK(BM_LayoutWholeHistory)->Unit(benchmark::kMillisecond);

void BM_ReplayOnePage(benchmark::State& state) {
  const Commits& commits = long_history();
  Layout<Oid> layout;
  layout.extend(commits, commits.count());
  std::uint64_t from = 12'345;
  for (auto _ : state) {
    std::uint64_t lanes = 0;
    replay(layout, commits, from, from + 200,
           [&](std::uint64_t, const Row& row) { lanes += row.width(); });
    benchmark::DoNotOptimize(lanes);
    from = (from + 7'919) % (commits.count() - 200);
  }
}
BENCHMARK(BM_ReplayOnePage)->Unit(benchmark::kMicrosecond);

// Timed by hand around the two calls only: copying the laid-out history for each round and
// freeing it afterwards are not part of the work measured.
void BM_PutOnTopAndLayOutAgain(benchmark::State& state) {
  const Commits& old = long_history(static_cast<std::uint32_t>(state.range(0)));
  const auto added = static_cast<std::uint64_t>(state.range(1));
  Layout<Oid> laid_out;
  laid_out.extend(old, old.count());
  for (auto _ : state) {
    Commits commits = old;
    Layout<Oid> layout = laid_out;
    std::vector<Commits::Entry> fresh;
    for (std::uint64_t i = 0; i < added; ++i) {
      fresh.push_back({oid(10'000'000 + i), {oid(i + 1 == added ? 0 : 10'000'000 + i + 1)}});
    }
    const auto start = std::chrono::steady_clock::now();
    commits.put_on_top(std::move(fresh));
    layout.put_on_top(added);
    layout.extend(commits, commits.count());
    const auto stop = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(layout.done);
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
}
BENCHMARK(BM_PutOnTopAndLayOutAgain)
    ->ArgNames({"commits", "added"})
    ->Args({100'000, 50})
    ->Args({1'000'000, 10'000})
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

} // namespace
