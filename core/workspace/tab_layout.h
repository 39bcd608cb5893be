#pragma once
// Sessions and their tabs: each tab a tree of blocks with its Changes and History settings, its
// own pin and the blocks pinned inside it.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/shared/catalog.h"
#include "core/workspace/block_layout.h"
#include "core/workspace/side_blocks.h"

namespace core::workspace {

// The blocks pinned inside a tab, in key order. It never holds a key of an unknown kind: such a
// block cannot be pinned, so writing a tab never fails on one.
class PinSet {
public:
  PinSet() = default;
  PinSet(std::initializer_list<BlockKey> keys) {
    for (const BlockKey& k : keys)
      insert(k);
  }
  // False (and nothing kept) for an Unknown key.
  bool insert(BlockKey key);
  bool erase(BlockKey key) { return keys_.erase(key) != 0; }
  bool contains(BlockKey key) const { return keys_.contains(key); }
  bool empty() const { return keys_.empty(); }
  std::size_t size() const { return keys_.size(); }
  auto begin() const { return keys_.begin(); }
  auto end() const { return keys_.end(); }
  bool operator==(const PinSet&) const = default;

private:
  std::set<BlockKey> keys_;
};

// The tolerant reader of a tab's pinned blocks: null is none; an array keeps the elements that
// name a block that can be pinned and drops every other well-formed element without a word.
bool readable_pins(json::Reader& r, std::optional<PinSet>& out);
void write_json(json::Writer& w, const PinSet& v);

// A single block on its way from one tab to another, with the Changes or History settings it
// brings and whether it was pinned where it came from.
struct Carried {
  BlockLayout block; // a leaf
  std::optional<ChangesBlock> changes;
  std::optional<HistoryBlock> history;
  bool pinned = false;

  BlockKey key() const { return block.key(); }
};

// A block named as the place for another: the new block goes on `side` of `block`.
struct Target {
  BlockKey block;
  PlaceSide side = PlaceSide::Right;
};

// A tab keeps three layers: the terminal tree (`panes`, terminals only), the Changes and History
// settings (present exactly while those blocks are open) and an optional arrangement, the full
// tree, which counts only while it agrees with the other two. Operations that refuse answer false
// and leave the tab as it was.
struct TabLayout {
  std::uint64_t id = 0; // 0: not given yet
  std::optional<std::string> name;
  std::optional<BlockLayout> panes; // the tree of the tab's terminal blocks
  bool pinned = false;
  std::optional<PinSet> pinned_blocks;
  std::optional<ChangesBlock> changes;
  std::optional<HistoryBlock> history;
  std::optional<BlockLayout> arrangement; // the whole tree, other blocks included

  bool operator==(const TabLayout&) const = default;

  bool holds_terminal(std::uint64_t terminal_id) const {
    return panes && panes->holds(BlockKey::terminal(terminal_id));
  }
  // The full tree: the agreeing arrangement, or the tree built from the terminal tree with the
  // Changes and History blocks at the right edge, or else a stale arrangement. None only for a
  // tab that holds no block at all, which validation never lets into a stored workspace.
  std::optional<BlockLayout> tree() const;
  bool agrees(const BlockLayout& tree) const;
  bool has_agreeing_arrangement() const { return arrangement && agrees(*arrangement); }
  // Makes the tab describe `tree`; refused when the tree would open or close the Changes or
  // History block, or hold one twice. Shares are kept within 0.15..0.85.
  bool set_tree(BlockLayout tree);
  // The arrangement without blocks of the kinds older clients do not know, when it still says
  // more than the built tree.
  std::optional<BlockLayout> older_arrangement() const;
  bool put(Carried carried, std::optional<Target> target);
  bool move_block(BlockKey moving, BlockKey target, PlaceSide side);
  bool close_block(BlockKey key);
  bool close_changes();
  bool close_history();
  // Whether the pin state changed; blocks of an unknown kind are never pinned.
  bool pin_block(BlockKey key, bool pinned);
  bool block_pinned(BlockKey key) const { return pinned_blocks && pinned_blocks->contains(key); }
  // The tab as a client of an older build is to see it; none when it is not to see it.
  std::optional<TabLayout> for_builds(bool unknown_blocks, bool tabs) const;

private:
  std::optional<BlockLayout> built_tree() const;
  bool close_side(BlockKey::Kind kind);
};

bool read_json(json::Reader& r, TabLayout& v);
void write_json(json::Writer& w, const TabLayout& v);

struct SessionLayout {
  shared::SessionGroup group;
  std::vector<TabLayout> tabs;

  bool operator==(const SessionLayout&) const = default;

  // Whether a tab's terminal tree holds the terminal.
  bool contains(std::uint64_t terminal_id) const;
  // The terminals of the tabs' terminal trees, tab by tab, in tree order; repeats kept.
  std::vector<std::uint64_t> terminals() const;
  // Puts the terminal at the left of the tab with 0.6 of its width; false when the session
  // already holds it, the tab is missing or refuses.
  bool add_terminal(std::uint64_t tab_id, std::uint64_t terminal_id);
  // Moves a placed terminal after `target` along `direction`, keeping its pin.
  bool split_terminal(std::uint64_t target, std::uint64_t terminal_id, SplitDirection direction);
  // Takes the terminal out of the first tab that holds it; a tab left without blocks goes.
  bool remove_terminal(std::uint64_t terminal_id);
  // The index of the tab in `tabs` that stands for `tab`: the same id, or else the first that
  // holds one of its terminals.
  static std::optional<std::size_t> counterpart(const std::vector<TabLayout>& tabs,
                                                const TabLayout& tab);

  // Carrying what a client could not see from the stored layout into the one it saved.
  void keep_arrangements(const SessionLayout& stored, bool unknown_blocks, bool tabs);
  void reattach_ids(const SessionLayout& stored);
  void keep_block_pins(const SessionLayout& stored);
  // Pinned tabs first; a stable order otherwise.
  static void keep_pinned_first(std::vector<TabLayout>& tabs);
};

bool read_json(json::Reader& r, SessionLayout& v);
void write_json(json::Writer& w, const SessionLayout& v);

// The document's `sessions`: session identifier to layout, in ascending order. Read and written
// by the kit's map rules.
using Sessions = std::map<std::uint64_t, SessionLayout>;

} // namespace core::workspace
