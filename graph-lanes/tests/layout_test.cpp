// The incremental layout: marks, replays from them, rows put on top and the commit store.

#include <gtest/gtest.h>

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

TEST(Commits, RowsOnTopComeFirstAndFoldIntoTheFlatStore) {
  const auto old_rows = random_history(50, 11, 5000);
  Commits commits = store_of(old_rows);
  std::vector<Commits::Entry> expected;
  for (int batch = 0; batch < 3; ++batch) {
    // 400 new rows a batch: the third pushes the list on top past its limit.
    std::vector<Commits::Entry> rows = random_history(400, 20 + batch, 1000 * (batch + 1));
    rows.back().parents = {expected.empty() ? old_rows.front().id : expected.front().id};
    expected.insert(expected.begin(), rows.begin(), rows.end());
    commits.put_on_top(std::move(rows));
    ASSERT_EQ(commits.count(), expected.size() + old_rows.size());
    for (std::size_t i = 0; i < commits.count(); ++i) {
      const Commits::Entry& e = i < expected.size() ? expected[i] : old_rows[i - expected.size()];
      const Node<Id> n = commits.node(i);
      ASSERT_EQ(n.id, e.id) << "batch " << batch << " row " << i;
      ASSERT_EQ(std::vector<Id>(n.parents.begin(), n.parents.end()), e.parents) << i;
    }
  }
}

} // namespace
} // namespace graph_lanes
