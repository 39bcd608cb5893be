// The incremental layout: marks, replays from them, rows put on top and the commit store.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "graph-lanes/commits.h"
#include "graph-lanes/layout.h"

namespace graph_lanes {
namespace {

using Id = std::uint32_t;
using Commits = index::Commits<Id>;

// A random history in row order: node i's parents are older nodes (larger rows), mostly the
// next one, sometimes a merge of two or three, sometimes a root; ids are unique per history.
std::vector<Commits::Entry> random_history(std::uint32_t count, std::uint32_t seed,
                                           Id first_id = 1) {
  std::mt19937 rng(seed);
  std::vector<Commits::Entry> rows;
  for (std::uint32_t i = 0; i < count; ++i) {
    Commits::Entry e{first_id + i, {}};
    const std::uint32_t older = count - 1 - i;
    if (older > 0 && rng() % 40 != 0) {
      const std::uint32_t parents = rng() % 6 == 0 ? 2 + rng() % 2 : 1;
      for (std::uint32_t p = 0; p < parents; ++p) {
        const std::uint32_t reach = std::min<std::uint32_t>(older, p == 0 ? 3 : 60);
        e.parents.push_back(first_id + i + 1 + rng() % reach);
      }
    }
    rows.push_back(std::move(e));
  }
  return rows;
}

Commits store_of(const std::vector<Commits::Entry>& rows) {
  Commits commits;
  for (const auto& e : rows) commits.push(e.id, e.parents);
  return commits;
}

// Every row laid out from empty lanes in one pass.
std::vector<Row> full_replay(const Commits& commits) {
  std::vector<Row> rows;
  Lanes<Id> lanes;
  Row row;
  for (std::uint64_t i = 0; i < commits.count(); ++i) {
    const Node<Id> n = commits.node(i);
    lanes.push_node(n.id, n.parents, false, row);
    rows.push_back(row);
  }
  return rows;
}

// Counts the nodes a layout asks for, to tell a replay of the whole history from a short one.
struct Counted {
  const Commits& commits;
  mutable std::uint64_t asked = 0;
  std::uint64_t count() const { return commits.count(); }
  Node<Id> node(std::uint64_t i) const {
    ++asked;
    return commits.node(i);
  }
};

TEST(Layout, EmptySequenceKeepsTheFirstMark) {
  Layout<Id> layout;
  layout.extend(Commits{}, 1000);
  ASSERT_EQ(layout.marks.size(), 1u);
  EXPECT_EQ(layout.marks[0], Mark<Id>{});
  EXPECT_EQ(layout.done, 0u);
  EXPECT_EQ(layout.width, 0);
}

TEST(Layout, ReplayFromAnyMarkEqualsAFullReplay) {
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    const Commits commits = store_of(random_history(3000, seed));
    const std::vector<Row> full = full_replay(commits);
    Layout<Id> layout(64);
    // Extending in uneven steps must give the same marks as one step would.
    for (std::uint64_t upto : {1u, 100u, 257u, 1999u, 5000u}) layout.extend(commits, upto);
    EXPECT_EQ(layout.done, 3000u);
    for (std::size_t m = 0; m < layout.marks.size(); ++m) {
      EXPECT_EQ(layout.marks[m].row, m * 64) << "marks fall every interval";
    }
    LaneNumber widest = 0;
    for (const Row& r : full) widest = std::max(widest, r.width());
    EXPECT_EQ(layout.width, widest);

    std::mt19937 rng(seed);
    for (int probe = 0; probe < 40; ++probe) {
      const std::uint64_t from = rng() % 3000;
      const std::uint64_t to = std::min<std::uint64_t>(3000, from + 1 + rng() % 200);
      replay(layout, commits, from, to, [&](std::uint64_t i, const Row& row) {
        ASSERT_EQ(row, full[i]) << "row " << i;
      });
    }
  }
}

TEST(Layout, PutOnTopThenExtendAdoptsTheOldMarks) {
  const auto old_rows = random_history(4000, 7, 100);
  Commits commits = store_of(old_rows);
  Counted counted{commits};
  Layout<Id> layout;
  layout.extend(counted, 4000);
  const std::vector<Mark<Id>> old_marks = layout.marks;

  // Three new commits on top of the old newest one: a fork and its merge.
  const Id old_top = old_rows.front().id;
  commits.put_on_top({{1, {2, 3}}, {2, {old_top}}, {3, {old_top}}});
  layout.put_on_top(3);
  layout.put_on_top(0);
  ASSERT_EQ(layout.done, 0u);
  ASSERT_EQ(layout.unproven.size(), 1u);

  counted.asked = 0;
  layout.extend(counted, 1'000'000);
  EXPECT_EQ(layout.done, 4003u) << "the old extent plus the new rows";
  EXPECT_LT(counted.asked, 600u) << "the old history below a matching mark is not replayed";
  EXPECT_TRUE(layout.unproven.empty());
  // The adopted marks are the old ones moved down by three rows.
  ASSERT_GE(layout.marks.size(), old_marks.size() - 2);
  EXPECT_EQ(layout.marks.back().row, old_marks.back().row + 3);
  EXPECT_EQ(layout.marks.back().lanes, old_marks.back().lanes);

  const std::vector<Row> full = full_replay(commits);
  replay(layout, commits, 0, 4003,
         [&](std::uint64_t i, const Row& row) { ASSERT_EQ(row, full[i]) << "row " << i; });
}

TEST(Layout, ChangedLanesBelowTheNewRowsAreNotAdopted) {
  // A new tip whose parent is the old root keeps a lane open through the whole linear old
  // history: no old mark matches, so everything is laid out again and still replays correctly.
  std::vector<Commits::Entry> old_rows;
  for (Id i = 100; i < 1100; ++i) old_rows.push_back({i, i + 1 < 1100 ? std::vector<Id>{i + 1} : std::vector<Id>{}});
  Commits commits = store_of(old_rows);
  Layout<Id> layout;
  layout.extend(commits, 1000);
  commits.put_on_top({{1, {old_rows.back().id}}});
  layout.put_on_top(1);
  layout.extend(commits, 1001);
  EXPECT_EQ(layout.done, 1001u);
  EXPECT_TRUE(layout.unproven.empty());
  for (std::size_t m = 0; m < layout.marks.size(); ++m) EXPECT_EQ(layout.marks[m].row, m * 256);
  const std::vector<Row> full = full_replay(commits);
  replay(layout, commits, 0, 1001,
         [&](std::uint64_t i, const Row& row) { ASSERT_EQ(row, full[i]) << "row " << i; });
}

// Nodes with a dashed flag: `dashed` of them on top (work in progress), then the commits.
struct WithDashed {
  const std::vector<Commits::Entry>& top;
  const Commits& commits;
  std::uint64_t count() const { return top.size() + commits.count(); }
  Node<Id> node(std::uint64_t i) const {
    if (i < top.size()) return {top[i].id, top[i].parents, true};
    return commits.node(i - top.size());
  }
};

TEST(Layout, ANodeOnTopKeepsItsDashedEdgeThroughMarksAndAdoptedRows) {
  // Commits: a merge (1) of a side commit (2) and the worktree's head (3), both on the root (4),
  // then a long line below. The dashed node hangs from 3.
  std::vector<Commits::Entry> rows{{1, {2, 3}}, {2, {4}}, {3, {4}}, {4, {5}}};
  for (Id i = 5; i < 40; ++i) rows.push_back({i, {i + 1}});
  rows.push_back({40, {}});
  const Commits commits = store_of(rows);
  const std::vector<Commits::Entry> top{{1000, {3}}};
  const WithDashed nodes{top, commits};

  // Laid out as the view with work in progress is: the plain layout's marks put under the new
  // row and adopted once the lanes agree again.
  Layout<Id> layout(4);
  layout.extend(commits, commits.count());
  layout.put_on_top(top.size());
  layout.extend(nodes, nodes.count());
  EXPECT_EQ(layout.done, nodes.count());

  std::vector<Row> full;
  Lanes<Id> lanes;
  Row row;
  for (std::uint64_t i = 0; i < nodes.count(); ++i) {
    const Node<Id> n = nodes.node(i);
    lanes.push_node(n.id, n.parents, n.dashed, row);
    full.push_back(row);
  }
  // The merge does not join the dashed lane: its second parent gets a lane of its own, and the
  // head's row takes both edges, the dashed one marked.
  EXPECT_EQ(full[0].outs, std::vector<LaneNumber>{0});
  EXPECT_EQ(full[1].outs, (std::vector<LaneNumber>{1, 2}));
  EXPECT_EQ(full[1].dashed, std::vector<LaneNumber>{0});
  EXPECT_EQ(full[3].ins, (std::vector<LaneNumber>{0, 2}));
  EXPECT_EQ(full[3].dashed, std::vector<LaneNumber>{0});
  EXPECT_TRUE(full[4].dashed.empty());
  EXPECT_EQ(layout.width, 3);
  for (std::uint64_t from = 0; from < nodes.count(); ++from) {
    replay(layout, nodes, from, nodes.count(), [&](std::uint64_t i, const Row& laid) {
      ASSERT_EQ(laid, full[i]) << "from " << from << ", row " << i;
    });
  }
}

TEST(Commits, RowsOnTopComeFirstAndWalkedRowsBelowWhateverTheBatches) {
  // Batches of uneven sizes, merged or kept apart by their lengths, with walked rows added below
  // between them.
  std::vector<Commits::Entry> below = random_history(50, 11, 500'000);
  Commits commits = store_of(below);
  std::vector<Commits::Entry> expected;
  Id next_id = 1'000;
  std::uint32_t seed = 20;
  for (const std::uint32_t size : {400u, 1u, 3u, 2000u, 7u, 7u, 7u, 900u, 1u, 5000u}) {
    std::vector<Commits::Entry> rows = random_history(size, seed++, next_id);
    next_id += size;
    rows.back().parents = {expected.empty() ? below.front().id : expected.front().id};
    expected.insert(expected.begin(), rows.begin(), rows.end());
    commits.put_on_top(rows);
    const auto below_seed = seed++;
    for (const auto& e : random_history(30, below_seed, 600'000 + 30 * seed)) {
      commits.push(e.id, e.parents);
      below.push_back(e);
    }
    ASSERT_EQ(commits.count(), expected.size() + below.size());
    for (std::size_t i = 0; i < commits.count(); ++i) {
      const Commits::Entry& e = i < expected.size() ? expected[i] : below[i - expected.size()];
      const Node<Id> n = commits.node(i);
      ASSERT_EQ(n.id, e.id) << "batch of " << size << ", row " << i;
      ASSERT_EQ(std::vector<Id>(n.parents.begin(), n.parents.end()), e.parents) << i;
    }
  }
}

TEST(Layout, RowsPutOnTopOfALargeStoreLayOutAsAFullRebuildDoes) {
  for (std::uint32_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::vector<Commits::Entry> all = random_history(20'000, seed, 1'000'000);
    Commits commits = store_of(all);
    Layout<Id> layout;
    layout.extend(commits, commits.count());
    Id next_id = 1;
    for (int round = 0; round < 8; ++round) {
      // New commits whose oldest ones hang from rows near the old top, some from deeper ones,
      // and sometimes a new root: lanes may or may not settle below the new rows.
      const std::uint32_t size = 1 + rng() % (round % 2 == 0 ? 40 : 3000);
      std::vector<Commits::Entry> rows = random_history(size, 100 * seed + round, next_id);
      next_id += size;
      for (std::size_t k = rows.size() - std::min<std::size_t>(rows.size(), 3); k < rows.size();
           ++k) {
        if (rng() % 5 == 0) continue;
        const std::size_t reach = rng() % 4 == 0 ? all.size() : std::min<std::size_t>(all.size(), 20);
        rows[k].parents.push_back(all[rng() % reach].id);
      }
      all.insert(all.begin(), rows.begin(), rows.end());
      commits.put_on_top(rows);
      layout.put_on_top(size);
      // Laid out in two steps, as pages are asked for.
      layout.extend(commits, size + rng() % 500);
      layout.extend(commits, commits.count());

      const Commits rebuilt = store_of(all);
      ASSERT_EQ(commits.count(), rebuilt.count());
      for (std::uint64_t i = 0; i < rebuilt.count(); ++i) {
        const Node<Id> a = commits.node(i);
        const Node<Id> b = rebuilt.node(i);
        ASSERT_EQ(a.id, b.id) << "round " << round << ", row " << i;
        ASSERT_TRUE(std::equal(a.parents.begin(), a.parents.end(), b.parents.begin(), b.parents.end()));
      }
      EXPECT_EQ(layout.done, rebuilt.count());
      EXPECT_TRUE(layout.unproven.empty());
      // Every mark, made afresh or adopted, holds the lanes a full replay has before its row.
      Lanes<Id> lanes;
      Row row;
      std::size_t m = 0;
      for (std::uint64_t i = 0; i < rebuilt.count() && m < layout.marks.size(); ++i) {
        if (layout.marks[m].row == i) {
          ASSERT_EQ(layout.marks[m].lanes, lanes) << "round " << round << ", mark at " << i;
          ++m;
        }
        const Node<Id> n = rebuilt.node(i);
        lanes.push_node(n.id, n.parents, false, row);
      }
      EXPECT_EQ(m, layout.marks.size());
      const std::vector<Row> full = full_replay(rebuilt);
      replay(layout, commits, 0, commits.count(), [&](std::uint64_t i, const Row& laid) {
        ASSERT_EQ(laid, full[i]) << "round " << round << ", row " << i;
      });
    }
  }
}

} // namespace
} // namespace graph_lanes
