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
#include "core/workspace/box.h"
#include "core/workspace/file_panes.h"

namespace core::workspace {

enum class SplitDirection { Horizontal, Vertical };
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
};

bool read_json(json::Reader& r, BlockLayout& v);
void write_json(json::Writer& w, const BlockLayout& v);

} // namespace core::workspace
