// The tiling algebra of a tab's tree: lookup, axis groups, balanced rebuilding, insertion,
// removal, moves and projection onto the terminal blocks.

#include <algorithm>
#include <cassert>
#include <cmath>
#include <span>

#include "core/workspace/block_layout.h"

namespace core::workspace {
namespace {

// Limits for the ratios set while building a tree. Two peers weighing 1 and 19 get 0.1 rather than
// 0.05, so very uneven weights are not kept exactly.
constexpr float kMinRatio = 0.1f;
constexpr float kMaxRatio = 0.9f;

// Null for a leaf, so it also serves as the test for one.
const BlockLayout::Split* split_of(const BlockLayout& node) {
  return std::get_if<BlockLayout::Split>(&node.kind);
}

// Appends the members of the axis group in order, first children by recursion and second children
// by the loop. `weight` is the share of the node at hand: A at 0.5 beside a nested split of B and
// C at 0.4 gives 0.5, 0.2 and 0.3. A split of the other direction ends the run and is copied whole
// as one member.
void collect(const BlockLayout& node, SplitDirection direction, double weight,
             std::vector<AxisPeer>& out) {
  const BlockLayout* n = &node;
  while (const auto* s = split_of(*n)) {
    if (s->direction != direction) break;
    const double ratio = s->ratio;
    collect(*s->first, direction, weight * ratio, out);
    weight *= 1.0 - ratio;
    n = &*s->second;
  }
  out.push_back({*n, weight});
}

// The same walk, taking the members out of a tree that is being consumed.
void collect_owned(BlockLayout&& node, SplitDirection direction, double weight,
                   std::vector<AxisPeer>& out) {
  if (auto* s = std::get_if<BlockLayout::Split>(&node.kind); s && s->direction == direction) {
    const double ratio = s->ratio;
    collect_owned(std::move(*s->first), direction, weight * ratio, out);
    collect_owned(std::move(*s->second), direction, weight * (1.0 - ratio), out);
    return;
  }
  out.push_back({std::move(node), weight});
}

// Halves the list by count, not by weight, which keeps the tree shallow. Weights 1, 1, 1 give a
// ratio of 1/3 over a right half split at 0.5, so each member ends with a third. The members are
// moved out, and the list must not be empty.
BlockLayout build(std::span<AxisPeer> members, SplitDirection direction) {
  if (members.size() == 1) return std::move(members.front().member);
  const std::size_t left = members.size() / 2;
  double l = 0;
  double r = 0;
  for (std::size_t i = 0; i < members.size(); ++i)
    (i < left ? l : r) += members[i].weight;
  // Weights that add up to zero give 0/0; that case falls back to an even split, since clamping
  // does not repair a value that is not a number.
  float ratio = static_cast<float>(l / (l + r));
  ratio = std::isfinite(ratio) ? std::clamp(ratio, kMinRatio, kMaxRatio) : 0.5f;
  BlockLayout::Split split;
  split.direction = direction;
  split.ratio = ratio;
  split.first = build(members.first(left), direction);
  split.second = build(members.subspan(left), direction);
  return BlockLayout{std::move(split)};
}

// Uses the ratio as given; the callers clamp it first.
BlockLayout split_of_two(BlockLayout first, BlockLayout second, float ratio) {
  BlockLayout::Split split;
  split.direction = SplitDirection::Horizontal;
  split.ratio = ratio;
  split.first = std::move(first);
  split.second = std::move(second);
  return BlockLayout{std::move(split)};
}

// Clamps to the ratio limits; a ratio that is not a number stays one, for validation to refuse.
float clamp_ratio(float ratio) {
  if (std::isnan(ratio)) return ratio;
  return std::clamp(ratio, kMinRatio, kMaxRatio);
}

} // namespace

// Apart from terminals and unknown blocks, leaves of one kind share one key, so a lookup cannot
// tell two Browser leaves apart.
BlockKey BlockLayout::key() const {
  return std::visit(
      [](const auto& b) -> BlockKey {
        using B = std::decay_t<decltype(b)>;
        using K = BlockKey::Kind;
        if constexpr (std::is_same_v<B, Terminal>) return BlockKey::terminal(b.terminal_id);
        else if constexpr (std::is_same_v<B, Changes>) return BlockKey::of(K::Changes);
        else if constexpr (std::is_same_v<B, History>) return BlockKey::of(K::History);
        else if constexpr (std::is_same_v<B, Browser>) return BlockKey::of(K::Browser);
        else if constexpr (std::is_same_v<B, Files>) return BlockKey::of(K::Files);
        else if constexpr (std::is_same_v<B, Workflows>) return BlockKey::of(K::Workflows);
        else if constexpr (std::is_same_v<B, Kamal>) return BlockKey::of(K::Kamal);
        else if constexpr (std::is_same_v<B, Terraform>) return BlockKey::of(K::Terraform);
        else if constexpr (std::is_same_v<B, Unknown>) return {K::Unknown, b.key};
        else {
          // With assertions off, a split would answer with the key of terminal 0, so callers test
          // for a split first.
          assert(!"a split has no key");
          return {};
        }
      },
      kind);
}

bool BlockLayout::holds(BlockKey k) const { return block(k) != nullptr; }

// The pointer leads into this tree and is good only until the tree is changed.
const BlockLayout* BlockLayout::block(BlockKey k) const {
  if (const auto* s = split_of(*this)) {
    if (const BlockLayout* found = s->first->block(k)) return found;
    return s->second->block(k);
  }
  return key() == k ? this : nullptr;
}

std::vector<BlockKey> BlockLayout::keys() const {
  std::vector<BlockKey> out;
  // The lambda is handed to itself as `self` because it cannot name itself in its own body.
  const auto walk = [&out](const auto& self, const BlockLayout& node) -> void {
    if (const auto* s = split_of(node)) {
      self(self, *s->first);
      self(self, *s->second);
    } else {
      out.push_back(node.key());
    }
  };
  walk(walk, *this);
  return out;
}

// Multiplies the shares along the path to the leaf. Only horizontal splits count, as both children
// of a vertical one have its full width: a leaf in a vertical split that is the second child of a
// horizontal split at 0.6 has 0.4.
std::optional<double> BlockLayout::width_share(BlockKey k) const {
  const auto* s = split_of(*this);
  if (!s) return key() == k ? std::optional<double>(1.0) : std::nullopt;
  const bool in_first = s->first->holds(k);
  const std::optional<double> share = (in_first ? *s->first : *s->second).width_share(k);
  if (!share || s->direction == SplitDirection::Vertical) return share;
  const double ratio = s->ratio;
  return (in_first ? ratio : 1.0 - ratio) * *share;
}

// A lone leaf counts as its own peer in both directions. A leaf behind a split of the other
// direction is not a peer, even if it lies in the tree.
bool BlockLayout::has_axis_peer(BlockKey k, SplitDirection direction) const {
  const BlockLayout* n = this;
  while (const auto* s = split_of(*n)) {
    if (s->direction != direction) return false;
    if (s->first->has_axis_peer(k, direction)) return true;
    n = &*s->second;
  }
  return n->key() == k;
}

std::vector<AxisPeer> BlockLayout::axis_peers(SplitDirection direction, double weight) const {
  std::vector<AxisPeer> out;
  collect(*this, direction, weight, out);
  return out;
}

BlockLayout BlockLayout::weighted(std::vector<AxisPeer> members, SplitDirection direction) {
  assert(!members.empty());
  return build(members, direction);
}

// Finds the group the target belongs to, adds the block as one more peer and rebuilds only that
// group. Nothing is written until the target is found, so a failed search leaves the tree as it
// was.
bool BlockLayout::insert_beside(BlockKey target, const BlockLayout& block, PlaceSide side) {
  const SplitDirection direction = direction_of(side);
  // The group root: the highest node whose axis group holds the target as a direct member.
  BlockLayout* root = this;
  // Each node is tested before its children, so a row is rebuilt from its top and not from a split
  // nested inside it.
  if (!root->has_axis_peer(target, direction)) {
    for (;;) {
      auto* s = std::get_if<Split>(&root->kind);
      if (!s) return false;
      // The first child is searched by recursion, the second by moving `root` down to it.
      if (s->first->insert_beside(target, block, side)) return true;
      root = &*s->second;
      if (root->has_axis_peer(target, direction)) break;
    }
  }
  // These are copies, so the tree stays intact until the assignment to *root.
  std::vector<AxisPeer> members = root->axis_peers(direction);
  const auto at = std::find_if(members.begin(), members.end(), [&](const AxisPeer& p) {
    return !p.member.is_split() && p.member.key() == target;
  });
  assert(at != members.end() && "target is a peer in this tiling group");
  double sum = 0;
  for (const AxisPeer& p : members)
    sum += p.weight;
  // The new block gets the average weight. Peers at 0.75 and 0.25 are joined by one at 0.5, which
  // gives shares of 1/2, 1/6 and 1/3: the old pair stays at three to one.
  const double mean = sum / static_cast<double>(members.size());
  members.insert(is_after(side) ? at + 1 : at, AxisPeer{block, mean});
  *root = weighted(std::move(members), direction);
  return true;
}

// Removes each leaf with this key, not just the first. The freed space goes to the remaining peers
// in proportion to their weights.
std::optional<BlockLayout> BlockLayout::without_block(BlockLayout tree, BlockKey k) {
  const auto* s = split_of(tree);
  if (!s) {
    if (tree.key() == k) return std::nullopt;
    return tree;
  }
  // A tree without the key is returned as it is, which spares its shape and ratios a rebuild.
  if (!tree.holds(k)) return tree;
  // Copied now, because `s` points into the tree that is moved from two lines below.
  const SplitDirection direction = s->direction;
  std::vector<AxisPeer> members;
  collect_owned(std::move(tree), direction, 1.0, members);
  std::vector<AxisPeer> kept;
  for (AxisPeer& p : members) {
    if (!p.member.holds(k)) {
      kept.push_back(std::move(p));
      continue;
    }
    std::optional<BlockLayout> rest = without_block(std::move(p.member), k);
    // Nothing is left of this member, so it drops out of the group.
    if (!rest) continue;
    // A split of the group's own direction left behind joins the outer group.
    const std::size_t from = kept.size();
    // Take A beside a column of B over the row C, D, with all ratios 0.5. Removing B leaves the
    // row, and its members join A's: the weights 0.5 and 0.5, scaled by the column's 0.5, become
    // 0.25 each.
    collect_owned(std::move(*rest), direction, 1.0, kept);
    for (std::size_t i = from; i < kept.size(); ++i)
      kept[i].weight *= p.weight;
  }
  if (kept.empty()) return std::nullopt;
  // A single remaining member comes back as it is, so no split with one child arises.
  return weighted(std::move(kept), direction);
}

// Works on a copy and replaces the tree only at the end, so a false result means that nothing has
// changed.
bool BlockLayout::move_beside(BlockKey moving, BlockKey target, PlaceSide side) {
  if (moving == target || !holds(target)) return false;
  const BlockLayout* found = block(moving);
  if (!found) return false;
  // The leaf is copied out with its contents, because the tree built next no longer has it.
  const BlockLayout carried = *found;
  std::optional<BlockLayout> rest = without_block(*this, moving);
  if (!rest || !rest->insert_beside(target, carried, side)) return false;
  *this = std::move(*rest);
  return true;
}

// The keys come from this tree, which stays unchanged, while the copy shrinks. A repeated key does
// no harm: its leaves are gone after the first removal, and the second returns the tree as it is.
std::optional<BlockLayout> BlockLayout::projection() const {
  std::optional<BlockLayout> tree = *this;
  for (const BlockKey k : keys()) {
    if (k.kind == BlockKey::Kind::Terminal) continue;
    tree = without_block(std::move(*tree), k);
    if (!tree) return std::nullopt;
  }
  return tree;
}

// The ratio is the share of the first child, here `tree`, hence 1 - share: a share of 0.3 gives
// 0.7. A share of 0.95 is cut to 0.9 by the clamp.
BlockLayout BlockLayout::beside(BlockLayout tree, BlockLayout block, float share) {
  return split_of_two(std::move(tree), std::move(block), clamp_ratio(1.0f - share));
}

// Here the block is the first child, so its share is the ratio itself.
BlockLayout BlockLayout::led_by(BlockLayout tree, BlockLayout block, float share) {
  return split_of_two(std::move(block), std::move(tree), clamp_ratio(share));
}

// The weights are dropped. A leaf or a vertical split comes back as the only element.
std::vector<BlockLayout> BlockLayout::into_axis_peers(BlockLayout tree) {
  std::vector<AxisPeer> members;
  collect_owned(std::move(tree), SplitDirection::Horizontal, 1.0, members);
  std::vector<BlockLayout> out;
  out.reserve(members.size());
  for (AxisPeer& p : members)
    out.push_back(std::move(p.member));
  return out;
}

} // namespace core::workspace
