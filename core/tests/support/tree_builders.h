/*
 * Builds layout trees by value, so nested calls describe a whole tree in one expression, as in
 * S(H, 0.5f, T(1), changes_leaf()). The printers stand in the layouts' own namespace rather than
 * in testing, because GoogleTest finds PrintTo by argument-dependent lookup.
 */
#pragma once
// Short builders for block trees in tests, and a printer so failures show the tree as JSON.

#include <ostream>

#include "core/json/json.h"
#include "core/workspace/block_layout.h"
#include "core/workspace/tab_layout.h"

namespace core::workspace {

inline void PrintTo(const BlockLayout& tree, std::ostream* os) {
  // Writing can fail, so the result is tested before it is dereferenced and a fixed text stands in
  // for the tree.
  auto text = json::to_string(tree);
  *os << (text.ok() ? *text : "<unwritable tree>");
}
inline void PrintTo(const TabLayout& tab, std::ostream* os) {
  auto text = json::to_string(tab);
  *os << (text.ok() ? *text : "<unwritable tab>");
}

namespace testing {

constexpr SplitDirection H = SplitDirection::Horizontal;
constexpr SplitDirection V = SplitDirection::Vertical;

inline BlockLayout T(std::uint64_t id) { return BlockLayout{BlockLayout::Terminal{id}}; }
inline BlockLayout changes_leaf() { return BlockLayout{BlockLayout::Changes{}}; }
inline BlockLayout history_leaf() { return BlockLayout{BlockLayout::History{}}; }
inline BlockLayout files_leaf(std::string folder = "/srv") {
  BlockLayout::Files f;
  f.folder = std::move(folder);
  return BlockLayout{std::move(f)};
}
inline BlockLayout kamal_leaf() {
  BlockLayout::Kamal k;
  k.root = "/srv/app";
  return BlockLayout{std::move(k)};
}
inline BlockLayout browser_leaf() { return BlockLayout{BlockLayout::Browser{"http://localhost"}}; }
// Wraps an object with a single member, {"Notes":1} by default, so a different name gives a block
// that differs only in its key.
inline BlockLayout unknown_leaf(std::string name = "Notes") {
  json::Value value{json::Value::Object{}};
  value.set(std::move(name), json::Value(std::uint64_t{1}));
  return BlockLayout{UnknownBlock::from_value(std::move(value))};
}
// Takes both children by value and moves them in, so a subtree passed as a temporary is handed on.
inline BlockLayout S(SplitDirection d, float ratio, BlockLayout first, BlockLayout second) {
  BlockLayout::Split s;
  s.direction = d;
  s.ratio = ratio;
  s.first = std::move(first);
  s.second = std::move(second);
  return BlockLayout{std::move(s)};
}

inline BlockKey term(std::uint64_t id) { return BlockKey::terminal(id); }
inline BlockKey key(BlockKey::Kind kind) { return BlockKey::of(kind); }

} // namespace testing
} // namespace core::workspace
