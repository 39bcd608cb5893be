/*
 * Reads a version 1 document and turns each session's single block tree into separate tabs. The
 * text is parsed into the old shapes first; the caller then passes the sessions one by one to
 * migrate, which consumes them and appends to a shared list of warnings. The result carries no tab
 * ids, so they have to be assigned before the workspace is validated.
 */
#include "core/workspace/v1.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/json/json.h"
#include "core/shared/shared_json.h"

namespace core::workspace::v1 {

bool read_json(json::Reader& r, SessionLayout& v) {
  return r.read_struct("SessionLayout", {
                                            json::field("group", v.group),
                                            json::field("tabs", v.tabs),
                                            json::field("panes", v.panes),
                                        });
}

bool read_json(json::Reader& r, WorkspaceState& v) {
  return r.read_struct("WorkspaceState", {
                                             json::field("revision", v.revision),
                                             json::field("next_terminal_id", v.next_terminal_id),
                                             json::field("terminals", v.terminals),
                                             json::field("sessions", v.sessions),
                                             json::field("views", v.views).defaulted(),
                                         });
}

Result<WorkspaceState> read_workspace_state(std::string_view text) {
  WorkspaceState state;
  if (Status s = json::parse_into(text, state); !s.ok()) {
    return std::move(s).error().context("read version 1 workspace");
  }
  return state;
}

} // namespace core::workspace::v1

namespace core::workspace::v1 {

workspace::SessionLayout migrate(SessionLayout old, std::vector<std::string>& warnings) {
  struct Ordered {
    std::size_t position;
    TabLayout tab;
  };
  std::vector<Ordered> cut;
  for (BlockLayout& peer : BlockLayout::into_axis_peers(std::move(old.panes))) {
    // Optional because removing the last block of a piece leaves no tree at all.
    std::optional<BlockLayout> tree = std::move(peer);
    // The key list is taken once, before the body starts replacing the tree it came from.
    for (const BlockKey k : tree->keys()) {
      if (k.kind != BlockKey::Kind::Changes && k.kind != BlockKey::Kind::History) continue;
      warnings.push_back(fmt::format("version 1 session {} had a {} block without settings; it "
                                     "is left out",
                                     old.group.id,
                                     k.kind == BlockKey::Kind::Changes ? "Changes" : "History"));
      tree = BlockLayout::without_block(std::move(*tree), k);
      // Nothing is left to remove from, and another pass would dereference the empty optional.
      if (!tree) break;
    }
    if (!tree) continue;
    // A piece with no terminal in the old list keeps this largest value and so sorts behind the
    // listed ones.
    std::size_t position = std::numeric_limits<std::size_t>::max();
    for (const BlockKey k : tree->keys()) {
      if (k.kind != BlockKey::Kind::Terminal) continue;
      // The earliest listed terminal decides. With tabs {7, 3, 9}, a piece holding 9 and 3 gets
      // min(2, 1) = 1 and comes after the piece holding 7.
      const auto at = std::find(old.tabs.begin(), old.tabs.end(), k.id);
      if (at != old.tabs.end()) {
        position = std::min(position, static_cast<std::size_t>(at - old.tabs.begin()));
      }
    }
    TabLayout tab;
    tab.set_tree(std::move(*tree)); // a tab without settings takes any tree
    cut.push_back({position, std::move(tab)});
  }
  // Stable, so pieces with equal positions, such as several without a listed terminal, keep their
  // order from the tree.
  std::stable_sort(cut.begin(), cut.end(),
                   [](const Ordered& a, const Ordered& b) { return a.position < b.position; });
  workspace::SessionLayout session;
  session.group = std::move(old.group);
  for (Ordered& o : cut)
    session.tabs.push_back(std::move(o.tab));
  return session;
}

} // namespace core::workspace::v1
