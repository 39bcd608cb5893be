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

// Names one block of a tab. Keys sort by kind, in this order, then by their number.
struct BlockKey {
  enum class Kind : std::uint8_t {
    Terminal,
    Changes,
    History,
    Browser,
    Files,
    Workflows,
    Kamal,
    Terraform,
    Unknown, // a block of an unknown kind, by its UnknownBlock::key; never read or written
  };
  Kind kind = Kind::Terminal;
  std::uint64_t id = 0; // the terminal identifier, or the unknown block's key; 0 otherwise

  static BlockKey terminal(std::uint64_t terminal_id) { return {Kind::Terminal, terminal_id}; }
  static BlockKey of(Kind kind) { return {kind, 0}; }

  auto operator<=>(const BlockKey&) const = default;
};

// The strict reader, for a key that stands alone (a block named in a move): the bare name of a
// kind without data, {"Terminal": id}, or {"Name": null}.
bool read_json(json::Reader& r, BlockKey& v);
// Fails for an Unknown key ("the enum variant BlockKey::Unknown cannot be serialized").
void write_json(json::Writer& w, const BlockKey& v);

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
};

bool read_json(json::Reader& r, TabLayout& v);
void write_json(json::Writer& w, const TabLayout& v);

struct SessionLayout {
  shared::SessionGroup group;
  std::vector<TabLayout> tabs;

  bool operator==(const SessionLayout&) const = default;
};

bool read_json(json::Reader& r, SessionLayout& v);
void write_json(json::Writer& w, const SessionLayout& v);

// The document's `sessions`: session identifier to layout, in ascending order. Read and written
// by the kit's map rules.
using Sessions = std::map<std::uint64_t, SessionLayout>;

} // namespace core::workspace
