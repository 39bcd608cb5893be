#pragma once
// The tiling tree of a tab's blocks. A leaf is a block of a known kind; a Split shares its space
// between two children. A block of a kind this host does not know is kept as the JSON value it
// was read from and written back as it was.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/reader.h"
#include "core/json/value.h"
#include "core/json/writer.h"
#include "core/error/result.h"
#include "core/workspace/block_key.h"
#include "core/workspace/box.h"
#include "core/workspace/file_panes.h"

namespace core::workspace {

// Horizontal: side by side, the width divided; Vertical: one above the other.
enum class SplitDirection { Horizontal, Vertical };

// Where a block goes relative to a target block. The value is 2 x direction + (1 when after).
enum class PlaceSide : std::uint8_t { Left = 0, Right = 1, Above = 2, Below = 3 };

inline SplitDirection direction_of(PlaceSide side) {
  return static_cast<std::uint8_t>(side) < 2 ? SplitDirection::Horizontal
                                             : SplitDirection::Vertical;
}
inline bool is_after(PlaceSide side) { return (static_cast<std::uint8_t>(side) & 1) != 0; }
// The side that puts a block after its target along `direction`: Right or Below.
inline PlaceSide after_side(SplitDirection direction) {
  return direction == SplitDirection::Horizontal ? PlaceSide::Right : PlaceSide::Below;
}
enum class WorkflowDirection { TopToBottom, LeftToRight };

bool read_json(json::Reader& r, SplitDirection& v);
void write_json(json::Writer& w, SplitDirection v);
bool read_json(json::Reader& r, WorkflowDirection& v);
void write_json(json::Writer& w, WorkflowDirection v);

// A block of an unknown kind: the bare string or the one-key object that named it, with its
// content as read, and a key that names the block among others.
struct UnknownBlock {
  json::Value value;
  // The 64-bit FNV-1a hash of the compact text of `value`.
  std::uint64_t key = 0;

  // Keeps `value` and computes its key.
  static UnknownBlock from_value(json::Value value);

  bool operator==(const UnknownBlock& other) const {
    return key == other.key && value == other.value;
  }
};

struct BlockLayout;
struct AxisPeer;

// The kinds of block, as BlockLayout holds them (named BlockLayout::Terminal and so on). They
// stand outside BlockLayout so that each is complete, and default-constructible, before it.
namespace blocks {
struct Terminal {
  std::uint64_t terminal_id = 0;
  bool operator==(const Terminal&) const = default;
};
// The tab keeps the settings of its Changes and History blocks (TabLayout::changes, ::history).
struct Changes {
  bool operator==(const Changes&) const = default;
};
struct History {
  bool operator==(const History&) const = default;
};
struct Split {
  SplitDirection direction = SplitDirection::Horizontal;
  float ratio = 0.5f; // the share of `first` along the direction
  Box<BlockLayout> first;
  Box<BlockLayout> second;
  bool operator==(const Split&) const;
};
struct Browser {
  std::string address;
  bool operator==(const Browser&) const = default;
};
struct Files {
  std::string folder;
  std::string file; // relative to `folder`; empty: none
  std::vector<std::string> tabs;
  std::string preview;
  std::optional<FilePaneLayout> panes;
  std::optional<file_links::FileLocation> location;
  bool operator==(const Files&) const = default;
};
struct Workflows {
  std::string root;
  std::optional<std::string> workflow;
  std::optional<WorkflowDirection> direction;
  bool operator==(const Workflows&) const = default;
};
struct Kamal {
  std::string root;
  std::optional<std::string> destination;
  bool hide_deploys = false;
  bool service_cards = false;
  bool accessory_list = false;
  bool topology = false;
  bool operator==(const Kamal&) const = default;
};
struct Terraform {
  std::string root;
  std::string module; // relative to `root`; may be empty
  bool list = false;
  bool operator==(const Terraform&) const = default;
};
} // namespace blocks

struct BlockLayout {
  using Terminal = blocks::Terminal;
  using Changes = blocks::Changes;
  using History = blocks::History;
  using Split = blocks::Split;
  using Browser = blocks::Browser;
  using Files = blocks::Files;
  using Workflows = blocks::Workflows;
  using Kamal = blocks::Kamal;
  using Terraform = blocks::Terraform;
  using Unknown = UnknownBlock;

  std::variant<Terminal, Changes, History, Split, Browser, Files, Workflows, Kamal, Terraform,
               Unknown>
      kind;

  bool operator==(const BlockLayout&) const = default;

  // --- the tiling algebra. A tiling group is a maximal run of nested splits of one direction,
  // treated as a row (or column) of weighted peers and rebuilt balanced after every insertion
  // and removal, so peers keep their relative sizes.

  bool is_split() const { return std::holds_alternative<Split>(kind); }
  // The key of a leaf (a split has none; asking one is a programming error).
  BlockKey key() const;
  bool holds(BlockKey key) const;
  // The first leaf with this key, depth first.
  const BlockLayout* block(BlockKey key) const;
  // The keys of all leaves, left to right and top to bottom; repeats kept.
  std::vector<BlockKey> keys() const;
  // The share of the tree's width that the leaf's column has.
  std::optional<double> width_share(BlockKey key) const;
  // Whether the leaf is reachable from here through splits of `direction` only.
  bool has_axis_peer(BlockKey key, SplitDirection direction) const;
  // This node's axis group for `direction` as copied members with their weights, in order.
  std::vector<AxisPeer> axis_peers(SplitDirection direction, double weight = 1.0) const;
  // A balanced tree of the members whose ratios keep their weights (clamped to 0.1..0.9).
  static BlockLayout weighted(std::vector<AxisPeer> members, SplitDirection direction);
  // Puts `block` beside the leaf `target`; false (tree unchanged) when the target is missing.
  bool insert_beside(BlockKey target, const BlockLayout& block, PlaceSide side);
  // The tree without the leaf; none when nothing is left.
  static std::optional<BlockLayout> without_block(BlockLayout tree, BlockKey key);
  bool move_beside(BlockKey moving, BlockKey target, PlaceSide side);
  // The tree with its terminal blocks only; none when it holds no terminal.
  std::optional<BlockLayout> projection() const;
  // A horizontal split: `tree` on the left, `block` on the right with `share` of the width.
  static BlockLayout beside(BlockLayout tree, BlockLayout block, float share);
  // A horizontal split: `block` on the left with `share` of the width, `tree` on the right.
  static BlockLayout led_by(BlockLayout tree, BlockLayout block, float share);
  // The members of the tree's Horizontal axis group as separate trees.
  static std::vector<BlockLayout> into_axis_peers(BlockLayout tree);

  // Checks the tree from a node at `depth` (0 for a tab's tree) against the stored limits.
  Status validate(int depth = 0) const;
  // How many JSON arrays and objects the tree's written form opens at its deepest point.
  int json_nesting() const;
};

struct AxisPeer {
  BlockLayout member;
  double weight = 0;
};

bool read_json(json::Reader& r, BlockLayout& v);
void write_json(json::Writer& w, const BlockLayout& v);

} // namespace core::workspace
