// Laying out small histories row by row: each rule of lane choice shown by the rows it gives.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph-lanes/lanes.h"

namespace graph_lanes {
namespace {

// One node to push. Each character of `parents` is one parent id, in order, so "ab" is a merge
// whose first parent is a, and an empty string is a root.
struct Step {
  char id;
  std::string parents;
  // Applies to the edge towards the first parent only, and shows from the next row on: w sets it
  // on lane 0, its own row lists no dash, and the row of h lists {0}.
  bool dashed = false;
};

// The expected row, written compactly: lane, through, ins, outs, dashed, width.
struct Expected {
  LaneNumber lane;
  // Compared element by element, so each list has to be written in ascending order, as push_node
  // leaves it.
  std::vector<LaneNumber> through, ins, outs, dashed;
  LaneNumber width;
};

struct Sequence {
  const char* name;
  std::vector<Step> steps;
  std::vector<Expected> rows;
};

// Pushes each history through one lane state and checks every row as it comes out. In the case of
// the freed lane, q arrives on lanes 0 and 1; p continues down 0, lane 1 still holds q while r is
// placed, so r opens lane 2 and the row is 3 wide.
TEST(Lanes, EachRowOfSmallHistories) {
  const std::vector<Sequence> sequences = {
      {"linear",
       {{'a', "b"}, {'b', "c"}, {'c', ""}},
       {{0, {}, {}, {0}, {}, 1}, {0, {}, {0}, {0}, {}, 1}, {0, {}, {0}, {}, {}, 1}}},
      {"two tips on one parent",
       {{'a', "c"}, {'b', "c"}, {'c', ""}},
       {{0, {}, {}, {0}, {}, 1}, {1, {0}, {}, {1}, {}, 2}, {0, {}, {0, 1}, {}, {}, 2}}},
      {"merge of two branches",
       {{'m', "ab"}, {'a', "r"}, {'b', "r"}, {'r', ""}},
       {{0, {}, {}, {0, 1}, {}, 2},
        {0, {1}, {0}, {0}, {}, 2},
        {1, {0}, {1}, {1}, {}, 2},
        {0, {}, {0, 1}, {}, {}, 2}}},
      {"octopus onto three roots",
       {{'o', "abc"}, {'a', ""}, {'b', ""}, {'c', ""}},
       {{0, {}, {}, {0, 1, 2}, {}, 3},
        {0, {1, 2}, {0}, {}, {}, 3},
        {1, {2}, {1}, {}, {}, 3},
        {2, {}, {2}, {}, {}, 3}}},
      {"second parent joins the lane waiting for it",
       {{'x', "y"}, {'m', "zy"}, {'y', "z"}, {'z', ""}},
       {{0, {}, {}, {0}, {}, 1},
        {1, {0}, {}, {0, 1}, {}, 2},
        {0, {1}, {0}, {0}, {}, 2},
        {0, {}, {0, 1}, {}, {}, 2}}},
      {"second parent never takes a lane freed in the same row",
       {{'a', "q"}, {'b', "q"}, {'q', "pr"}, {'p', ""}, {'r', ""}},
       {{0, {}, {}, {0}, {}, 1},
        {1, {0}, {}, {1}, {}, 2},
        {0, {}, {0, 1}, {0, 2}, {}, 3},
        {0, {2}, {0}, {}, {}, 3},
        {2, {}, {2}, {}, {}, 3}}},
      {"repeated parent and self-parent make no edge",
       {{'d', "ddee"}, {'e', "f"}, {'f', "f"}},
       {{0, {}, {}, {0}, {}, 1}, {0, {}, {0}, {0}, {}, 1}, {0, {}, {0}, {}, {}, 1}}},
      {"dashed edge of work in progress ends at its commit",
       {{'w', "h", true}, {'h', "r"}, {'r', ""}},
       {{0, {}, {}, {0}, {}, 1}, {0, {}, {0}, {0}, {0}, 1}, {0, {}, {0}, {}, {}, 1}}},
      {"a merge does not join a dashed lane",
       {{'w', "h", true}, {'m', "xh"}, {'h', ""}, {'x', ""}},
       {{0, {}, {}, {0}, {}, 1},
        {1, {0}, {}, {1, 2}, {0}, 3},
        {0, {1}, {0, 2}, {}, {0}, 3},
        {1, {}, {1}, {}, {}, 2}}},
      {"a passing lane widens the row",
       {{'a', "z"}, {'b', "z"}, {'c', ""}, {'z', ""}},
       {{0, {}, {}, {0}, {}, 1},
        {1, {0}, {}, {1}, {}, 2},
        {2, {0, 1}, {}, {}, {}, 3},
        {0, {}, {0, 1}, {}, {}, 2}}},
  };

  for (const Sequence& seq : sequences) {
    SCOPED_TRACE(seq.name);
    // The loop below indexes `rows` by step, so a length mismatch has to end the test here.
    ASSERT_EQ(seq.steps.size(), seq.rows.size());
    Lanes<char> lanes;
    // Shared by all steps of a history, so lists left over from the previous row would show up as
    // a mismatch.
    Row row;
    for (std::size_t i = 0; i < seq.steps.size(); ++i) {
      SCOPED_TRACE(std::string("row of ") + seq.steps[i].id);
      const Step& s = seq.steps[i];
      // The span only views the step's string, which outlives the call; the lanes keep copies of
      // the ids.
      lanes.push_node(s.id, std::span<const char>(s.parents.data(), s.parents.size()), s.dashed,
                      row);
      const Expected& e = seq.rows[i];
      EXPECT_EQ(row.lane, e.lane);
      EXPECT_EQ(row.through, e.through);
      EXPECT_EQ(row.ins, e.ins);
      EXPECT_EQ(row.outs, e.outs);
      EXPECT_EQ(row.dashed, e.dashed);
      EXPECT_EQ(row.width(), e.width);
      // push_node uses one index for both vectors, so they must grow and shrink together.
      EXPECT_EQ(lanes.slots.size(), lanes.dashed.size());
    }
    // Every history here ends in its roots: nothing waits any more and no slot is left over.
    EXPECT_TRUE(lanes.slots.empty());
  }
}

} // namespace
} // namespace graph_lanes
