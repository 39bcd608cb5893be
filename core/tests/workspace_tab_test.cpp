// A tab's three layers: the full tree it shows, how a new tree is taken apart or kept as the
// arrangement, the cut-down arrangement for older clients, and putting, moving, closing and
// pinning blocks. Every refusal leaves the tab equal to its copy.

#include <gtest/gtest.h>

#include "core/tests/support/tree_builders.h"

namespace core::workspace {
namespace {

using namespace testing;
using Kind = BlockKey::Kind;

const BlockKey kChanges = BlockKey::of(Kind::Changes);
const BlockKey kHistory = BlockKey::of(Kind::History);
const BlockKey kFiles = BlockKey::of(Kind::Files);

TabLayout tab_of(std::optional<BlockLayout> panes, std::optional<float> changes = std::nullopt,
                 std::optional<float> history = std::nullopt) {
  TabLayout tab;
  tab.id = 1;
  tab.panes = std::move(panes);
  if (changes) tab.changes = ChangesBlock{"/repo", *changes};
  if (history) tab.history = HistoryBlock{"/repo", *history, {}, std::nullopt, {}};
  return tab;
}

float ratio_of(const BlockLayout& tree) { return std::get<BlockLayout::Split>(tree.kind).ratio; }

TEST(TabTree, BuiltTree) {
  EXPECT_EQ(tab_of(T(1), std::nullopt, 0.3f).tree(), S(H, 0.7f, T(1), history_leaf()));
  EXPECT_EQ(tab_of(T(1), 0.25f, 0.3f).tree(),
            S(H, 0.7f, S(H, 0.75f, T(1), changes_leaf()), history_leaf()));
  EXPECT_EQ(tab_of(std::nullopt, 0.25f).tree(), changes_leaf());
  EXPECT_FALSE(tab_of(std::nullopt).tree().has_value());
  // A stale arrangement counts only when the tab holds nothing else.
  TabLayout stale = tab_of(T(1));
  stale.arrangement = S(H, 0.5f, T(2), files_leaf());
  EXPECT_EQ(stale.tree(), T(1));
  stale.panes.reset();
  EXPECT_EQ(stale.tree(), S(H, 0.5f, T(2), files_leaf()));
}

TEST(TabTree, SetTree) {
  struct Case {
    const char* name;
    TabLayout tab;
    BlockLayout tree;
    bool accepted;
    std::optional<BlockLayout> panes;
    std::optional<float> changes;
    std::optional<float> history;
    bool arrangement; // the tree is kept whole as the arrangement
  };
  const std::vector<Case> cases = {
      {"built form taken apart", tab_of(T(1), 0.5f, 0.5f),
       S(H, 0.6f, S(H, 0.8f, T(1), changes_leaf()), history_leaf()), true, T(1), 0.2f, 0.4f,
       false},
      {"share clamped, not 0.05", tab_of(T(1), 0.5f, 0.5f),
       S(H, 0.95f, S(H, 0.8f, T(1), changes_leaf()), history_leaf()), true, T(1), 0.2f, 0.15f,
       false},
      {"History on the left", tab_of(T(1), std::nullopt, 0.5f), S(H, 0.3f, history_leaf(), T(1)),
       true, T(1), std::nullopt, 0.3f, true},
      {"opening History by a tree", tab_of(T(1)), S(H, 0.5f, T(1), history_leaf()), false, T(1),
       std::nullopt, std::nullopt, false},
      {"closing Changes by a tree", tab_of(T(1), 0.5f), T(1), false, T(1), 0.5f, std::nullopt,
       false},
      {"terminals only", tab_of(T(1)), S(V, 0.5f, T(1), T(2)), true, S(V, 0.5f, T(1), T(2)),
       std::nullopt, std::nullopt, false},
      {"another kind kept as arrangement", tab_of(T(1)), S(H, 0.5f, T(1), files_leaf()), true,
       T(1), std::nullopt, std::nullopt, true},
  };
  for (const Case& c : cases) {
    TabLayout tab = c.tab;
    EXPECT_EQ(tab.set_tree(c.tree), c.accepted) << c.name;
    if (!c.accepted) {
      EXPECT_EQ(tab, c.tab) << c.name;
      continue;
    }
    EXPECT_EQ(tab.panes, c.panes) << c.name;
    if (c.changes) EXPECT_FLOAT_EQ(tab.changes->share, *c.changes) << c.name;
    if (c.history) EXPECT_FLOAT_EQ(tab.history->share, *c.history) << c.name;
    EXPECT_EQ(tab.arrangement.has_value(), c.arrangement) << c.name;
    if (c.arrangement) EXPECT_EQ(*tab.arrangement, c.tree) << c.name;
    // Taken apart, the tab shows the tree its settings build, as a tab made with them would.
    EXPECT_EQ(tab.tree(), c.arrangement ? std::optional<BlockLayout>(c.tree)
                                        : tab_of(c.panes, c.changes, c.history).tree())
        << c.name;
  }
}

TEST(TabTree, OlderArrangement) {
  TabLayout files = tab_of(T(1));
  ASSERT_TRUE(files.set_tree(S(H, 0.5f, T(1), files_leaf())));
  EXPECT_FALSE(files.older_arrangement().has_value()); // T1 alone says the same

  TabLayout history = tab_of(T(1), std::nullopt, 0.5f);
  history.arrangement = S(H, 0.5f, S(H, 0.5f, history_leaf(), T(1)), files_leaf());
  EXPECT_EQ(history.older_arrangement(), S(H, 0.5f, history_leaf(), T(1)));

  TabLayout only_files = tab_of(std::nullopt);
  only_files.arrangement = files_leaf();
  EXPECT_FALSE(only_files.older_arrangement().has_value());
}

TEST(TabTree, CloseAndPin) {
  TabLayout alone = tab_of(std::nullopt, 0.5f);
  const TabLayout before = alone;
  EXPECT_FALSE(alone.close_changes()); // a tab's last block stays
  EXPECT_EQ(alone, before);

  TabLayout tab = tab_of(T(1), 0.5f, 0.4f);
  EXPECT_TRUE(tab.pin_block(kChanges, true));
  EXPECT_FALSE(tab.pin_block(kChanges, true)); // already pinned: one entry
  EXPECT_EQ(tab.pinned_blocks->size(), 1u);
  EXPECT_FALSE(tab.close_block(kHistory)); // the settings stay, so the tree is refused
  EXPECT_TRUE(tab.close_changes());
  EXPECT_FALSE(tab.changes.has_value());
  EXPECT_FALSE(tab.block_pinned(kChanges));
  EXPECT_TRUE(tab.pinned_blocks->empty());

  EXPECT_FALSE(tab.pin_block(BlockKey{Kind::Unknown, 7}, true));
  EXPECT_FALSE(tab.pin_block(term(9), true));

  TabLayout with_files = tab_of(T(1));
  ASSERT_TRUE(with_files.set_tree(S(H, 0.5f, T(1), files_leaf())));
  ASSERT_TRUE(with_files.pin_block(kFiles, true));
  EXPECT_TRUE(with_files.close_block(kFiles));
  EXPECT_EQ(with_files.tree(), T(1));
  EXPECT_FALSE(with_files.arrangement.has_value());
  EXPECT_FALSE(with_files.block_pinned(kFiles));
}

TEST(TabTree, Put) {
  const auto carried = [](BlockLayout block, bool pinned = false) {
    Carried c;
    c.block = std::move(block);
    c.pinned = pinned;
    return c;
  };
  {
    TabLayout tab = tab_of(T(1));
    EXPECT_TRUE(tab.put(carried(T(2)), std::nullopt));
    EXPECT_EQ(tab.tree(), S(H, 0.6f, T(2), T(1)));
  }
  {
    TabLayout tab = tab_of(T(1));
    EXPECT_TRUE(tab.put(carried(files_leaf(), true), std::nullopt));
    EXPECT_EQ(tab.tree(), S(H, 0.5f, T(1), files_leaf()));
    ASSERT_TRUE(tab.pinned_blocks.has_value()); // created for the pinned block
    EXPECT_TRUE(tab.block_pinned(kFiles));
  }
  {
    TabLayout tab = tab_of(T(1));
    const TabLayout before = tab;
    EXPECT_FALSE(tab.put(carried(unknown_leaf(), true), std::nullopt));
    EXPECT_EQ(tab, before);
    EXPECT_TRUE(tab.put(carried(unknown_leaf(), true), Target{term(1), PlaceSide::Right}));
    EXPECT_FALSE(tab.pinned_blocks.has_value()); // an unknown kind is never pinned
  }
  {
    TabLayout tab = tab_of(T(1), std::nullopt, 0.3f);
    const TabLayout before = tab;
    Carried history = carried(history_leaf());
    history.history = HistoryBlock{"/other", 0.5f, {}, std::nullopt, {}};
    EXPECT_FALSE(tab.put(history, std::nullopt)); // it shows one already
    EXPECT_EQ(tab, before);
    Carried changes = carried(changes_leaf());
    changes.changes = ChangesBlock{"/other", 0.5f};
    EXPECT_FALSE(tab.put(changes, Target{term(7), PlaceSide::Right})); // no such target
    EXPECT_EQ(tab, before); // its own settings stay
  }
  {
    // History put beside an agreeing arrangement: the arrangement grows, the share follows it.
    TabLayout tab = tab_of(T(1));
    ASSERT_TRUE(tab.set_tree(S(H, 0.5f, T(1), files_leaf())));
    Carried history = carried(history_leaf());
    history.history = HistoryBlock{"/repo", 0.25f, {}, std::nullopt, {}};
    EXPECT_TRUE(tab.put(history, std::nullopt));
    EXPECT_EQ(tab.arrangement, S(H, 0.6f, S(H, 0.5f, T(1), files_leaf()), history_leaf()));
    EXPECT_NEAR(tab.history->share, 0.4f, 1e-6);
  }
}

TEST(TabTree, MoveBlock) {
  TabLayout tab = tab_of(S(H, 0.5f, T(1), T(2)), std::nullopt, 0.3f);
  EXPECT_TRUE(tab.move_block(term(1), term(2), PlaceSide::Below));
  EXPECT_EQ(tab.panes, S(V, 0.5f, T(2), T(1)));
  EXPECT_FLOAT_EQ(tab.history->share, 0.3f); // History stays at the right edge
  const TabLayout before = tab;
  EXPECT_FALSE(tab.move_block(term(1), term(1), PlaceSide::Right));
  EXPECT_EQ(tab, before);
  // Moving History beside a terminal keeps the tree as an arrangement.
  EXPECT_TRUE(tab.move_block(kHistory, term(2), PlaceSide::Below));
  ASSERT_TRUE(tab.arrangement.has_value());
  EXPECT_TRUE(tab.agrees(*tab.arrangement));
  EXPECT_FLOAT_EQ(ratio_of(*tab.arrangement), 1.0f / 3); // T2, History and T1 as equal peers
}

TEST(TabTree, ForBuilds) {
  TabLayout tab = tab_of(T(1));
  ASSERT_TRUE(tab.set_tree(S(H, 0.5f, T(1), kamal_leaf())));
  tab.pinned_blocks = PinSet{term(1), BlockKey::of(Kind::Kamal)};
  EXPECT_EQ(tab.for_builds(true, true), tab);
  const std::optional<TabLayout> older = tab.for_builds(false, true);
  ASSERT_TRUE(older.has_value());
  EXPECT_FALSE(older->arrangement.has_value());
  EXPECT_EQ(older->pinned_blocks, (PinSet{term(1)}));

  TabLayout browser_only = tab_of(std::nullopt);
  browser_only.arrangement = browser_leaf();
  browser_only.pinned_blocks = PinSet{BlockKey::of(Kind::Browser)};
  EXPECT_FALSE(browser_only.for_builds(true, false).has_value());
  const std::optional<TabLayout> cut = browser_only.for_builds(false, true);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->pinned_blocks, PinSet{}); // an empty set, not none
}

} // namespace
} // namespace core::workspace
