#pragma once
// What a block move carries: what moves (a whole tab, or one block of a tab) and where it goes
// (a new tab of a session, or an existing tab, optionally beside a named block).

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/error/result.h"

#include "core/json/reader.h"
#include "core/json/writer.h"
#include "core/workspace/block_layout.h"
#include "core/workspace/tab_layout.h"

namespace core::workspace {

namespace moving {
struct Tab {
  std::uint64_t tab = 0;
  bool operator==(const Tab&) const = default;
};
struct Block {
  std::uint64_t tab = 0;
  BlockKey block;
  bool operator==(const Block&) const = default;
};
} // namespace moving

// What moves: a whole tab, or one block of a tab.
struct Moving {
  using Tab = moving::Tab;
  using Block = moving::Block;
  std::variant<Tab, Block> what;
  bool operator==(const Moving&) const = default;
};

// The block that a moved one is put next to, and the direction of the split they then share.
struct Beside {
  BlockKey block;
  SplitDirection direction = SplitDirection::Horizontal;
  bool operator==(const Beside&) const = default;
};

namespace move_to {
struct NewTab {
  std::uint64_t session = 0;
  std::optional<std::uint64_t> position; // among the session's tabs; none: after the last
  bool operator==(const NewTab&) const = default;
};
struct IntoTab {
  std::uint64_t tab = 0;
  std::optional<Beside> beside;
  bool operator==(const IntoTab&) const = default;
};
} // namespace move_to

// Where it goes: a new tab of a session, or an existing tab.
struct MoveTo {
  using NewTab = move_to::NewTab;
  using IntoTab = move_to::IntoTab;
  std::variant<NewTab, IntoTab> to;
  bool operator==(const MoveTo&) const = default;
};

// Where a moved tab or block landed.
struct Landing {
  std::uint64_t session = 0;              // the session that holds it now
  std::uint64_t tab = 0;                  // the tab that holds it now
  std::size_t index = 0;                  // that tab's place in the session's list
  std::optional<std::uint64_t> closed;    // the session the move emptied and removed
  std::vector<std::uint64_t> terminals;   // the terminals that changed session
};

namespace moves {
// A session holds at most this many tabs.
inline constexpr std::size_t kMaxTabs = 64;
// The block's name in messages: "block 7", "History block", "browser", ...
std::string named(BlockKey key);
// Puts the tab at `position` (none: last), then pinned tabs first, stably.
Status insert_tab(SessionLayout& session, TabLayout tab, std::optional<std::uint64_t> position);
} // namespace moves

bool read_json(json::Reader& r, Moving& v);
void write_json(json::Writer& w, const Moving& v);
bool read_json(json::Reader& r, Beside& v);
void write_json(json::Writer& w, const Beside& v);
bool read_json(json::Reader& r, MoveTo& v);
void write_json(json::Writer& w, const MoveTo& v);

} // namespace core::workspace
