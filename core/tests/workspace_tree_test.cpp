// The tiling algebra of block trees: insertion keeps peers of a group equal, removal gives the
// freed space back in proportion, moves, projection, width shares and side splits.

#include <gtest/gtest.h>

#include <cmath>

#include "core/tests/support/tree_builders.h"

namespace core::workspace {
namespace {

using namespace testing;
using Kind = BlockKey::Kind;

// A, B, C, D and N are terminals 1, 2, 3, 4 and 9; T is terminal 5.
BlockLayout A() { return testing::T(1); }
BlockLayout B() { return testing::T(2); }
BlockLayout C() { return testing::T(3); }
BlockLayout D() { return testing::T(4); }
BlockLayout N() { return testing::T(9); }
BlockLayout Tt() { return testing::T(5); }

TEST(BlockTree, InsertBeside) {
  struct Case {
    const char* name;
    BlockLayout tree;
    PlaceSide side;
    BlockLayout expected;
  };
  // Equal peers in nested two-way splits need unequal ratios. With three in a row the first takes
  // 1/3 of the whole, and the inner split halves the remaining 2/3, so each one ends with 1/3.
  const float third = 1.0f / 3;
  const std::vector<Case> cases = {
      {"right of a lone leaf", Tt(), PlaceSide::Right, S(H, 0.5f, Tt(), N())},
      {"left of a lone leaf", Tt(), PlaceSide::Left, S(H, 0.5f, N(), Tt())},
      {"below a lone leaf", Tt(), PlaceSide::Below, S(V, 0.5f, Tt(), N())},
      {"above a lone leaf", Tt(), PlaceSide::Above, S(V, 0.5f, N(), Tt())},
      {"a third peer in a row", S(H, 0.5f, A(), Tt()), PlaceSide::Right,
       S(H, third, A(), S(H, 0.5f, Tt(), N()))},
      {"across a split of the other direction", S(H, 0.5f, A(), S(V, 0.5f, B(), Tt())),
       PlaceSide::Right, S(H, 0.5f, A(), S(V, 0.5f, B(), S(H, 0.5f, Tt(), N())))},
      {"into the column of a vertical split", S(H, 0.5f, A(), S(V, 0.5f, B(), Tt())),
       PlaceSide::Below, S(H, 0.5f, A(), S(V, third, B(), S(V, 0.5f, Tt(), N())))},
      {"target in the first half of the root", S(H, 0.5f, S(V, 0.5f, Tt(), B()), A()),
       PlaceSide::Right, S(H, 0.5f, S(V, 0.5f, S(H, 0.5f, Tt(), N()), B()), A())},
  };
  // The side picks the direction: Left and Right need a horizontal split, Above and Below a
  // vertical one. If the target already sits in a group of that direction, the new block joins as
  // a peer and the group's ratios change. Otherwise only the target's own cell is halved, and the
  // splits around it keep their ratios, as the 0.5 of the outer splits shows.
  for (const Case& c : cases) {
    BlockLayout tree = c.tree;
    EXPECT_TRUE(tree.insert_beside(term(5), N(), c.side)) << c.name;
    EXPECT_EQ(tree, c.expected) << c.name;
  }
  // Each of three equal peers has a third of the width.
  BlockLayout row = S(H, 0.5f, A(), Tt());
  row.insert_beside(term(5), N(), PlaceSide::Right);
  // The shares come from multiplying ratios down the tree, here 2/3 * 1/2 for terminals 5 and 9,
  // so rounding calls for a tolerance.
  for (const std::uint64_t id : {1, 5, 9})
    EXPECT_NEAR(*row.width_share(term(id)), 1.0 / 3, 1e-6) << id;
  // A missing target changes nothing.
  BlockLayout tree = S(H, 0.5f, A(), B());
  EXPECT_FALSE(tree.insert_beside(term(7), N(), PlaceSide::Right));
  EXPECT_EQ(tree, S(H, 0.5f, A(), B()));
}

TEST(BlockTree, WithoutBlock) {
  struct Case {
    const char* name;
    BlockLayout tree;
    BlockKey key;
    std::optional<BlockLayout> expected;
  };
  // In the last case the widths are A 0.2, B 0.8 * 0.5 = 0.4 and C 0.4. Without C, A and B keep
  // their proportion of 0.2 to 0.4, so the new ratio is 0.2 / 0.6, a third, and not an even half.
  // A split left with one child gives way to that child, which is how the C and D group comes to
  // stand directly beside A.
  const std::vector<Case> cases = {
      {"the only leaf", Tt(), term(5), std::nullopt},
      {"a key the tree does not hold", S(H, 0.3f, A(), B()), term(7), S(H, 0.3f, A(), B())},
      {"a third peer", S(H, 1.0f / 3, A(), S(H, 0.5f, Tt(), N())), term(9),
       S(H, 0.5f, A(), Tt())},
      {"the inner group joins the outer one",
       S(H, 0.5f, A(), S(V, 0.5f, B(), S(H, 0.5f, C(), D()))), term(2),
       S(H, 0.5f, A(), S(H, 0.5f, C(), D()))},
      {"space shared in proportion", S(H, 0.2f, A(), S(H, 0.5f, B(), C())), term(3),
       S(H, 0.2f / 0.6f, A(), B())},
  };
  for (const Case& c : cases) {
    const std::optional<BlockLayout> got = BlockLayout::without_block(c.tree, c.key);
    // Removing the only leaf leaves no tree at all, so an empty optional is a valid result and
    // must match before either side is read.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (got) {
      ASSERT_EQ(got->is_split(), c.expected->is_split()) << c.name;
      EXPECT_EQ(got->keys(), c.expected->keys()) << c.name;
      // Ratios are compared with a small tolerance because 0.2f / 0.6f may round differently from
      // the value worked out from the peers. This looks at the root's ratio; the lower levels are
      // compared through the order of their keys.
      if (const auto* s = std::get_if<BlockLayout::Split>(&got->kind)) {
        EXPECT_FLOAT_EQ(s->ratio, std::get<BlockLayout::Split>(c.expected->kind).ratio) << c.name;
      }
    }
  }
}

TEST(BlockTree, WeightedClampsAndFallsBack) {
  const auto ratio = [](double a, double b) {
    std::vector<AxisPeer> peers{{A(), a}, {B(), b}};
    return std::get<BlockLayout::Split>(BlockLayout::weighted(peers, H).kind).ratio;
  };
  // The ratio is the first weight over the sum, kept within 0.1 and 0.9 so that neither side
  // shrinks to nothing. Weights 1 and 3 give 1 / 4 = 0.25, so they need not add up to one. Two
  // zero weights would divide zero by zero, and an even split is used instead.
  EXPECT_EQ(ratio(0.05, 0.95), 0.1f);
  EXPECT_EQ(ratio(0.95, 0.05), 0.9f);
  EXPECT_EQ(ratio(0, 0), 0.5f);
  EXPECT_EQ(ratio(1, 3), 0.25f);
  // Five members split two and three.
  std::vector<AxisPeer> five;
  for (std::uint64_t id = 1; id <= 5; ++id)
    five.push_back({testing::T(id), 0.2});
  // Two of five equal weights go first, giving 2 / 5 = 0.4. The other three split one and two,
  // giving 1/3 and then 0.5, so every member still gets a fifth.
  const BlockLayout row = BlockLayout::weighted(five, V);
  EXPECT_EQ(row, S(V, 0.4f, S(V, 0.5f, A(), B()), S(V, 1.0f / 3, C(), S(V, 0.5f, D(), testing::T(5)))));
}

TEST(BlockTree, LookupAndShares) {
  const BlockLayout tree = S(V, 0.5f, S(H, 0.5f, testing::T(1), files_leaf()), testing::T(2));
  // Keys come depth first, with the first child of a split before the second, so the order follows
  // the screen and not the ids.
  EXPECT_EQ(tree.keys(), (std::vector<BlockKey>{term(1), key(Kind::Files), term(2)}));
  EXPECT_TRUE(tree.holds(key(Kind::Files)));
  EXPECT_FALSE(tree.holds(key(Kind::History)));
  EXPECT_EQ(*tree.block(term(2)), testing::T(2));
  EXPECT_EQ(tree.block(term(7)), nullptr);

  // A vertical split stacks its children, so both have its full width: terminal 5 has 0.75, not
  // 0.375.
  const BlockLayout shares = S(H, 0.25f, A(), S(V, 0.5f, B(), Tt()));
  EXPECT_DOUBLE_EQ(*shares.width_share(term(5)), 0.75);
  EXPECT_DOUBLE_EQ(*shares.width_share(term(1)), 0.25);
  EXPECT_FALSE(shares.width_share(term(7)).has_value());
  // A peer must share the group in the given direction. Terminal 5 lies inside the right half, but
  // its own group is vertical, so it has no horizontal peer.
  EXPECT_TRUE(shares.has_axis_peer(term(1), H));
  EXPECT_FALSE(shares.has_axis_peer(term(5), H));
  EXPECT_FALSE(shares.has_axis_peer(term(1), V));
}

TEST(BlockTree, MoveBeside) {
  BlockLayout tree = S(H, 0.5f, A(), S(H, 0.5f, B(), C()));
  // A block can't be its own target, and both keys must be in the tree. A refused move must not
  // leave the block taken out, which the comparison below checks.
  EXPECT_FALSE(tree.move_beside(term(1), term(1), PlaceSide::Right));
  EXPECT_FALSE(tree.move_beside(term(1), term(7), PlaceSide::Right));
  EXPECT_FALSE(tree.move_beside(term(7), term(1), PlaceSide::Right));
  EXPECT_EQ(tree, S(H, 0.5f, A(), S(H, 0.5f, B(), C())));
  // Taking A out leaves B and C at 0.5 each; A then halves C's cell, since no vertical group
  // exists there.
  EXPECT_TRUE(tree.move_beside(term(1), term(3), PlaceSide::Below));
  EXPECT_EQ(tree, S(H, 0.5f, B(), S(V, 0.5f, C(), A())));
}

TEST(BlockTree, ProjectionAndSideSplits) {
  // A projection keeps the terminals. A split that loses one child collapses into the other, and a
  // tree without terminals projects to nothing.
  EXPECT_EQ(S(H, 0.75f, Tt(), history_leaf()).projection(), Tt());
  EXPECT_FALSE(history_leaf().projection().has_value());
  EXPECT_EQ(S(H, 0.5f, S(V, 0.5f, A(), kamal_leaf()), B()).projection(), S(H, 0.5f, A(), B()));

  const auto ratio = [](const BlockLayout& s) { return std::get<BlockLayout::Split>(s.kind).ratio; };
  // The share belongs to the second block, so the ratio is one minus it: 0.3 gives 0.7, and 0.95
  // gives 0.05, which is raised to 0.1.
  EXPECT_EQ(ratio(BlockLayout::beside(Tt(), history_leaf(), 0.3f)), 0.7f);
  EXPECT_EQ(ratio(BlockLayout::beside(Tt(), history_leaf(), 0.95f)), 0.1f);
  // Here the block comes first, so its share is the ratio itself, under the same lower limit.
  const BlockLayout led = BlockLayout::led_by(Tt(), history_leaf(), 0.05f);
  EXPECT_EQ(led, S(H, 0.1f, history_leaf(), Tt()));
  // The limits don't replace a NaN share; it comes out as a NaN ratio.
  EXPECT_TRUE(std::isnan(ratio(BlockLayout::beside(Tt(), history_leaf(), NAN))));

  // Nested horizontal splits flatten into one list, while a vertical split stays whole as a single
  // peer. The axis is always horizontal, whatever the root is, so a vertical root gives one peer.
  const std::vector<BlockLayout> peers = BlockLayout::into_axis_peers(
      S(H, 0.3f, S(H, 0.5f, A(), B()), S(V, 0.5f, C(), D())));
  EXPECT_EQ(peers, (std::vector<BlockLayout>{A(), B(), S(V, 0.5f, C(), D())}));
  EXPECT_EQ(BlockLayout::into_axis_peers(S(V, 0.5f, S(H, 0.5f, A(), B()), C())).size(), 1u);
}

} // namespace
} // namespace core::workspace
