// A tab's full tree over its three layers: reading it, replacing it, cutting it down for older
// clients, and putting, moving, closing and pinning blocks in it.

#include <algorithm>
#include <cmath>

#include "core/workspace/tab_layout.h"

namespace core::workspace {
namespace {

using Kind = BlockKey::Kind;

constexpr float kMinShare = 0.15f;
constexpr float kMaxShare = 0.85f;
constexpr float kTerminalShare = 0.6f; // a terminal put into a tab without a target
constexpr float kBlockShare = 0.5f;    // another block put without a target
constexpr float kSideShare = 0.4f;     // Changes or History put beside an agreeing arrangement

// NaN is returned before std::clamp, which needs ordered values. Otherwise 0.9 becomes 0.85 and
// 0.05 becomes 0.15.
float clamp_share(double share) {
  const auto f = static_cast<float>(share);
  if (std::isnan(f)) return f;
  return std::clamp(f, kMinShare, kMaxShare);
}

// Any kind but Changes yields a History leaf, so callers must pass one of these two.
BlockLayout leaf(Kind kind) {
  if (kind == Kind::Changes) return BlockLayout{BlockLayout::Changes{}};
  return BlockLayout{BlockLayout::History{}};
}

// The share peeled off a built tree's right edge: `r` must be a horizontal split whose second
// child is the leaf of `kind`; then `r` moves to its first child.
std::optional<float> peel(const BlockLayout*& r, Kind kind) {
  const auto* s = std::get_if<BlockLayout::Split>(&r->kind);
  if (!s || s->direction != SplitDirection::Horizontal || s->second->is_split() ||
      s->second->key() != BlockKey::of(kind)) {
    return std::nullopt;
  }
  r = &*s->first;
  // The ratio belongs to the first child, so a split at 0.7 gives the peeled block 0.3.
  return 1.0f - s->ratio;
}

bool known_to_older_builds(BlockKey key) {
  return key.kind == Kind::Terminal || key.kind == Kind::Changes || key.kind == Kind::History;
}

} // namespace

// Changes is set beside the terminals first and History beside the result, so the History share is
// of the whole width and the Changes share is of what remains. With Changes at 0.4 and History at
// 0.3, History takes 0.3, Changes 0.4 of 0.7, or 0.28, and the terminals 0.42.
std::optional<BlockLayout> TabLayout::built_tree() const {
  std::optional<BlockLayout> t = panes;
  if (changes) {
    t = t ? BlockLayout::beside(std::move(*t), leaf(Kind::Changes), changes->share)
          : leaf(Kind::Changes);
  }
  if (history) {
    t = t ? BlockLayout::beside(std::move(*t), leaf(Kind::History), history->share)
          : leaf(Kind::History);
  }
  return t;
}

std::optional<BlockLayout> TabLayout::tree() const {
  if (has_agreeing_arrangement()) return arrangement;
  if (std::optional<BlockLayout> built = built_tree()) return built;
  return arrangement;
}

// The terminal part must be equal and both side blocks must be present or absent alike. Their
// shares are not compared, so an arrangement can agree while its widths differ from the settings.
bool TabLayout::agrees(const BlockLayout& t) const {
  return t.projection() == panes && t.holds(BlockKey::of(Kind::Changes)) == changes.has_value() &&
         t.holds(BlockKey::of(Kind::History)) == history.has_value();
}

bool TabLayout::set_tree(BlockLayout t) {
  std::size_t changes_keys = 0;
  std::size_t history_keys = 0;
  for (const BlockKey k : t.keys()) {
    changes_keys += k.kind == Kind::Changes;
    history_keys += k.kind == Kind::History;
  }
  // Counting, unlike holds(), catches duplicates: two Changes leaves give 2, which matches neither
  // 1 nor 0. Nothing has been changed yet, so a refusal leaves the tab as it was.
  if (changes_keys != (changes ? 1u : 0u) || history_keys != (history ? 1u : 0u)) return false;
  std::optional<BlockLayout> terminals = t.projection();

  // A tree in exactly the built form is taken apart into its terminal tree and shares.
  if (panes && !has_agreeing_arrangement()) {
    // Peels from the root in the reverse order of built_tree: History, then Changes. A root ratio
    // of 0.7 over an inner ratio of 0.6 gives h = 0.3 and c = 0.4.
    const BlockLayout* r = &t;
    std::optional<float> h;
    std::optional<float> c;
    bool built = true;
    if (history) built = (h = peel(r, Kind::History)).has_value();
    if (built && changes) built = (c = peel(r, Kind::Changes)).has_value();
    if (built) {
      // What remains must equal its own projection, meaning terminals alone. A block of another
      // kind in there would be lost from panes, so such a tree goes on to be kept as an
      // arrangement.
      if (std::optional<BlockLayout> rp = r->projection(); rp && *rp == *r) {
        panes = std::move(*rp);
        if (h) history->share = clamp_share(*h);
        if (c) changes->share = clamp_share(*c);
        arrangement.reset();
        return true;
      }
    }
  }

  const std::optional<double> history_width = t.width_share(BlockKey::of(Kind::History));
  if (history) history->share = clamp_share(*history_width);
  if (changes) {
    // The Changes share is taken of the width left by History, as built_tree applies it: 0.28 of
    // the whole beside a History of 0.3 gives 0.28 / 0.7 = 0.4.
    const double left = history_width ? 1.0 - *history_width : 1.0;
    changes->share = clamp_share(*t.width_share(BlockKey::of(Kind::Changes)) / left);
  }
  // A tree of terminals alone is fully told by panes, so no arrangement is kept. The comparison
  // has to come before t is moved from.
  if (terminals && *terminals == t) {
    arrangement.reset();
  } else {
    arrangement = std::move(t);
  }
  panes = std::move(terminals);
  return true;
}

std::optional<BlockLayout> TabLayout::older_arrangement() const {
  if (!arrangement) return std::nullopt;
  std::optional<BlockLayout> t = *arrangement;
  for (const BlockKey k : arrangement->keys()) {
    if (known_to_older_builds(k)) continue;
    t = BlockLayout::without_block(std::move(*t), k);
    // Taking out the last block leaves nothing, so a tab showing just newer kinds has no older
    // arrangement.
    if (!t) return std::nullopt;
  }
  // Agreement was not tested before the cutting, so this also turns away a stale arrangement.
  if (!agrees(*t)) return std::nullopt;
  const std::optional<BlockLayout> terminals = t->projection();
  if (terminals && *terminals == *t) return std::nullopt; // the built tree says the same
  return t;
}

bool TabLayout::close_side(Kind kind) {
  const BlockKey key = BlockKey::of(kind);
  std::optional<BlockLayout> full = tree();
  if (!full || !full->holds(key)) return false;
  std::optional<BlockLayout> rest = BlockLayout::without_block(std::move(*full), key);
  if (!rest) return false; // a tab's last block is not closed here
  // Taken before the setting is cleared, because an arrangement that still holds the block stops
  // agreeing once its setting is gone.
  const bool agreeing = has_agreeing_arrangement();
  if (pinned_blocks) pinned_blocks->erase(key);
  if (kind == Kind::Changes) {
    changes.reset();
  } else {
    history.reset();
  }
  // set_tree must run after the reset, as it refuses a tree that lacks a block whose setting is
  // present. Without an agreeing arrangement the reset is enough, since built_tree then leaves the
  // block out.
  return agreeing ? set_tree(std::move(*rest)) : true;
}

bool TabLayout::close_changes() { return close_side(Kind::Changes); }
bool TabLayout::close_history() { return close_side(Kind::History); }

bool TabLayout::close_block(BlockKey key) {
  std::optional<BlockLayout> full = tree();
  if (!full || !full->holds(key)) return false;
  std::optional<BlockLayout> rest = BlockLayout::without_block(std::move(*full), key);
  // While its setting is present, a Changes or History block is refused here by set_tree;
  // close_side clears the setting first. The pin goes last, so a refusal keeps it.
  if (!rest || !set_tree(std::move(*rest))) return false;
  if (pinned_blocks) pinned_blocks->erase(key);
  return true;
}

bool TabLayout::move_block(BlockKey moving, BlockKey target, PlaceSide side) {
  if (moving.kind == Kind::Terminal && target.kind == Kind::Terminal && panes &&
      !has_agreeing_arrangement()) {
    // Without an agreeing arrangement the full tree is built from panes, so moving the terminal
    // there is enough and the side settings stay untouched.
    return panes->move_beside(moving, target, side);
  }
  std::optional<BlockLayout> full = tree();
  if (!full || !full->move_beside(moving, target, side)) return false;
  return set_tree(std::move(*full));
}

bool TabLayout::pin_block(BlockKey key, bool pin) {
  if (key.kind == Kind::Unknown) return false;
  const std::optional<BlockLayout> full = tree();
  if (!full || !full->holds(key) || block_pinned(key) == pin) return false;
  // An unpin gets this far only when the key is in the set, so a new set is created just for
  // pinning.
  if (!pinned_blocks) pinned_blocks.emplace();
  if (pin) {
    pinned_blocks->insert(key);
  } else {
    pinned_blocks->erase(key);
  }
  return true;
}

bool TabLayout::put(Carried carried, std::optional<Target> target) {
  if (carried.block.is_split()) return false; // a carried block is a single block
  const BlockKey key = carried.key();
  std::optional<BlockLayout> full = tree();
  if (!full || full->holds(key)) return false;
  // Settings or panes may already be changed when a later step refuses, so refuse() puts this copy
  // back. The returns above come before any change and need no copy.
  TabLayout before = *this;
  const auto refuse = [&] {
    *this = std::move(before);
    return false;
  };

  if (target) {
    if (key.kind == Kind::Terminal && target->block.kind == Kind::Terminal && panes &&
        !has_agreeing_arrangement()) {
      if (!panes->insert_beside(target->block, carried.block, target->side)) return refuse();
    } else {
      // The settings go in before set_tree, which refuses a tree holding a Changes or History leaf
      // without its setting. A carried side block that brings none is therefore refused.
      if (carried.changes) changes = std::move(carried.changes);
      if (carried.history) history = std::move(carried.history);
      if (!full->insert_beside(target->block, carried.block, target->side) ||
          !set_tree(std::move(*full))) {
        return refuse();
      }
    }
  } else {
    switch (key.kind) {
    case Kind::Terminal:
      if (!set_tree(BlockLayout::led_by(std::move(*full), std::move(carried.block),
                                        kTerminalShare))) {
        return refuse();
      }
      break;
    case Kind::Changes:
    case Kind::History: {
      const bool is_changes = key.kind == Kind::Changes;
      if (is_changes ? !carried.changes : !carried.history) return refuse();
      // Asked before the new setting is stored: after that, an arrangement lacking the block would
      // no longer agree.
      const bool agreeing = has_agreeing_arrangement();
      if (is_changes) {
        changes = std::move(carried.changes);
      } else {
        history = std::move(carried.history);
      }
      // Without an agreeing arrangement the built tree now shows the block with its share.
      if (agreeing) set_tree(BlockLayout::beside(std::move(*full), leaf(key.kind), kSideShare));
      break;
    }
    case Kind::Unknown:
      return refuse(); // only beside a named block
    default:
      // The remaining kinds have no settings to store, so the tree alone records them, each new
      // one taking half the width.
      if (!set_tree(BlockLayout::beside(std::move(*full), std::move(carried.block), kBlockShare))) {
        return refuse();
      }
    }
  }

  if (carried.pinned && key.kind != Kind::Unknown && !block_pinned(key)) {
    // The tree is asked again after the change, so a pin is added just for a block the tab now
    // shows.
    if (const std::optional<BlockLayout> now = tree(); now && now->holds(key)) {
      if (!pinned_blocks) pinned_blocks.emplace();
      pinned_blocks->insert(key);
    }
  }
  return true;
}

std::optional<TabLayout> TabLayout::for_builds(bool unknown_blocks, bool tabs) const {
  // Comes before the unknown_blocks test, so a client without tabs is not shown a tab without
  // terminals even if it knows the newer kinds.
  if (!tabs && !panes) return std::nullopt;
  if (unknown_blocks) return *this;
  TabLayout copy = *this;
  copy.arrangement = older_arrangement();
  if (pinned_blocks) {
    PinSet kept;
    for (const BlockKey k : *pinned_blocks) {
      if (known_to_older_builds(k)) kept.insert(k);
    }
    // The set stays present even when the filter empties it, so pins of newer kinds alone turn
    // into an empty set, not into none.
    copy.pinned_blocks = std::move(kept);
  }
  return copy;
}

} // namespace core::workspace
