// One block move request on the document: a whole tab to a place in a session, or one block into
// a new tab or an existing one. It works on a copy and puts it in place only at its end, so a
// failed move leaves the document exactly as it was.

#include <algorithm>

#include <fmt/format.h>

#include "core/workspace/workspace_state.h"

namespace core::workspace {
namespace {

using Kind = BlockKey::Kind;

// A tab's session and its index in that session's list. The index holds only until a tab is
// inserted or erased there.
struct Place {
  std::uint64_t session = 0;
  std::size_t index = 0;
};

// Searches every session, as a request names a tab by id alone. The first match wins, so ids have
// to be unique across sessions, not just within one.
std::optional<Place> find_tab(const WorkspaceState& ws, std::uint64_t tab_id) {
  for (const auto& [id, session] : ws.sessions) {
    for (std::size_t i = 0; i < session.tabs.size(); ++i) {
      if (session.tabs[i].id == tab_id) return Place{id, i};
    }
  }
  return std::nullopt;
}

// The pointer leads into the session's vector; an insert or erase in that list can invalidate it.
TabLayout* tab_by_id(SessionLayout& session, std::uint64_t tab_id) {
  for (TabLayout& t : session.tabs) {
    if (t.id == tab_id) return &t;
  }
  return nullptr;
}

// Looks in the full tree, not just `panes`, so blocks other than terminals are found too. A tab
// without a tree holds nothing.
bool holds(const TabLayout& tab, BlockKey key) {
  const std::optional<BlockLayout> full = tab.tree();
  return full && full->holds(key);
}

// The same block for a move beside itself: the same kind, and for terminals the same one.
bool same_block(BlockKey a, BlockKey b) {
  // Terminals 7 and 8 differ, but two Files keys match whatever their ids, as a tab holds one
  // block of each such kind.
  return a.kind == b.kind && (a.kind != Kind::Terminal || a.id == b.id);
}

bool session_has_tab(const WorkspaceState& ws, std::uint64_t session, std::uint64_t tab_id) {
  const auto it = ws.sessions.find(session);
  return it != ws.sessions.end() &&
         std::any_of(it->second.tabs.begin(), it->second.tabs.end(),
                     [&](const TabLayout& t) { return t.id == tab_id; });
}

// False for a session that does not exist, like session_has_tab, so view entries for a vanished
// session count as stale.
bool session_shows(const WorkspaceState& ws, std::uint64_t session, std::uint64_t terminal) {
  const auto it = ws.sessions.find(session);
  return it != ws.sessions.end() && it->second.contains(terminal);
}

// Checks the request, moves the tab or block by one of three branches, then repairs what depends
// on places: terminal groups, views and an emptied session. It can fail after `ws` has been
// changed in part, so it must be given a copy that the caller drops on error.
Result<Landing> move_on(WorkspaceState& ws, const Moving& what, const MoveTo& to) {
  const auto* whole = std::get_if<Moving::Tab>(&what.what);
  const auto* one = std::get_if<Moving::Block>(&what.what);
  const std::uint64_t source_tab = whole ? whole->tab : one->tab;
  const std::optional<Place> source = find_tab(ws, source_tab);
  if (!source) return make_error("no tab {} on this host", source_tab);

  const auto* new_tab = std::get_if<MoveTo::NewTab>(&to.to);
  const auto* into = std::get_if<MoveTo::IntoTab>(&to.to);
  std::uint64_t target_session = 0;
  if (new_tab) {
    if (!ws.sessions.contains(new_tab->session)) {
      return make_error("no session {} on this host", new_tab->session);
    }
    target_session = new_tab->session;
  } else {
    const std::optional<Place> receiving = find_tab(ws, into->tab);
    if (!receiving) return make_error("no tab {} on this host", into->tab);
    target_session = receiving->session;
  }

  // Stays valid while tabs are erased below, since that changes the session's vector and not the
  // session itself. It must not be used once remove_session has run.
  SessionLayout& from = ws.sessions.at(source->session);
  Landing landing;
  landing.session = target_session;
  // The terminals being moved, gathered before the move because the source tab is moved from or
  // cut down afterwards.
  std::vector<std::uint64_t> listed;
  if (one) {
    if (!holds(from.tabs[source->index], one->block)) {
      return make_error("tab {} has no {}", source_tab, moves::named(one->block));
    }
    if (one->block.kind == Kind::Terminal) listed.push_back(one->block.id);
  } else {
    const TabLayout& tab = from.tabs[source->index];
    if (tab.panes) {
      for (const BlockKey k : tab.panes->keys()) {
        if (k.kind == Kind::Terminal) listed.push_back(k.id);
      }
    }
    // Refused here so that the whole-tab branch below can use `new_tab` without a null check.
    if (into) {
      return Error("a whole tab moves to a session; move its blocks into another tab one by one");
    }
  }

  if (whole) {
    TabLayout tab = std::move(from.tabs[source->index]);
    // Erased before the insert, so a position within the same session counts the other tabs only.
    // With tabs A, B, C, moving A to position 2 leaves B, C, and A goes in at the end; position 3
    // would be refused.
    from.tabs.erase(from.tabs.begin() + static_cast<std::ptrdiff_t>(source->index));
    landing.tab = tab.id;
    TRY(moves::insert_tab(ws.sessions.at(target_session), std::move(tab), new_tab->position));
  } else if (into && into->tab == source_tab) {
    // A move within one tab only rearranges its tree, so nothing is carried and the block must be
    // given a neighbour; without one the request would change nothing.
    TabLayout& tab = from.tabs[source->index];
    if (!into->beside) {
      return make_error("tab {} holds {} already; name a block to put it beside", source_tab,
                        moves::named(one->block));
    }
    const Beside& beside = *into->beside;
    if (!holds(tab, beside.block)) {
      return make_error("tab {} has no {}", source_tab, moves::named(beside.block));
    }
    if (same_block(beside.block, one->block)) return Error("a block cannot be put beside itself");
    if (!tab.move_block(one->block, beside.block, after_side(beside.direction))) {
      return make_error("could not move {} in tab {}", moves::named(one->block), source_tab);
    }
    landing.tab = source_tab;
  } else {
    const BlockKey key = one->block;
    TabLayout& tab = from.tabs[source->index];
    std::optional<BlockLayout> full = tab.tree();
    // Points into `full`, so the block has to be copied into `carried` before `full` is moved into
    // without_block.
    const BlockLayout* found = full->block(key);
    if (!found) return Error("block missing");
    Carried carried;
    carried.block = *found;
    // Changes and History have state on the tab beside their place in the tree. It is copied now,
    // as closing the block or erasing the tab would lose it.
    if (key.kind == Kind::Changes) carried.changes = tab.changes;
    if (key.kind == Kind::History) carried.history = tab.history;
    carried.pinned = tab.block_pinned(key);

    const std::string name = moves::named(key);
    // Only a test of whether other blocks remain; the reduced tree is thrown away. If none remain
    // the whole tab goes, and `tab` dangles from then on, so later steps use `key`, `name` and
    // `carried` alone. Otherwise the block is taken out of the real tab by the call for its kind.
    if (!BlockLayout::without_block(std::move(*full), key)) {
      from.tabs.erase(from.tabs.begin() + static_cast<std::ptrdiff_t>(source->index));
    } else {
      bool taken = false;
      switch (key.kind) {
      case Kind::Terminal:
        taken = from.remove_terminal(key.id);
        break;
      case Kind::Changes:
        taken = tab.close_changes();
        break;
      case Kind::History:
        taken = tab.close_history();
        break;
      default:
        taken = tab.close_block(key);
      }
      if (!taken) return make_error("could not take {} out", name);
    }

    SessionLayout& target = ws.sessions.at(target_session);
    if (into) {
      // Looked up by id again, because erasing the source tab may have shifted the receiving one
      // in the same list.
      TabLayout* receiving = tab_by_id(target, into->tab);
      if (!receiving) return Error("tab missing");
      std::optional<Target> place;
      if (into->beside) {
        if (!holds(*receiving, into->beside->block)) {
          return make_error("tab {} has no {}", into->tab, moves::named(into->beside->block));
        }
        place = Target{into->beside->block, after_side(into->beside->direction)};
      }
      // Terminals are exempt: a tab can hold several, told apart by id.
      if (key.kind != Kind::Terminal && holds(*receiving, key)) {
        return make_error("tab {} already has a {}; a tab holds one of each kind", into->tab, name);
      }
      if (!receiving->put(std::move(carried), place)) {
        return make_error("could not put {} in tab {}", name, into->tab);
      }
      landing.tab = into->tab;
    } else {
      TabLayout tab;
      // The id is drawn from the copy's counter, so a move that fails later does not use it up.
      tab.id = ws.next_tab_id++;
      tab.changes = std::move(carried.changes);
      tab.history = std::move(carried.history);
      if (!tab.set_tree(std::move(carried.block))) return Error("a block makes a tab of its own");
      if (carried.pinned && key.kind != Kind::Unknown) tab.pin_block(key, true);
      landing.tab = tab.id;
      TRY(moves::insert_tab(target, std::move(tab), new_tab->position));
    }
  }

  // Terminals that change session take the new session's group.
  if (source->session == target_session) listed.clear();
  // Must precede remove_session, which deletes the records of terminals whose group is the removed
  // session; terminals just moved out of it would be lost.
  const shared::SessionGroup group = ws.sessions.at(target_session).group;
  for (const std::uint64_t id : listed) {
    const auto it = ws.terminals.find(id);
    if (it == ws.terminals.end()) return Error("terminal record missing");
    it->second.group = group;
  }

  const auto is_listed = [&](std::uint64_t id) {
    return std::find(listed.begin(), listed.end(), id) != listed.end();
  };
  // A view remembers a terminal and a tab per session. An entry goes when its session no longer
  // shows the moved terminal or no longer has the tab. Being alive somewhere is not enough, which
  // is why forget_missing_tabs, which looks across all sessions, could not do this.
  for (auto& [key, view] : ws.views) {
    std::erase_if(view.remembered, [&](const auto& e) {
      return is_listed(e.second) && !session_shows(ws, e.first, e.second);
    });
    std::erase_if(view.remembered_tabs,
                  [&](const auto& e) { return !session_has_tab(ws, e.first, e.second); });
    if (!view.active_session) continue;
    const std::uint64_t active = *view.active_session;
    if (view.active_tab && !session_has_tab(ws, active, *view.active_tab)) view.active_tab.reset();
    if (view.active_terminal && is_listed(*view.active_terminal) &&
        !session_shows(ws, active, *view.active_terminal)) {
      view.active_terminal.reset();
    }
  }

  // Only a move to another session can close the source. A lone tab moved within its session is
  // back in the list by now.
  if (source->session != target_session && ws.sessions.at(source->session).tabs.empty()) {
    ws.remove_session(source->session);
    landing.closed = source->session;
  }

  // The index is read last because pinned tabs are sorted first after the insert, so it can differ
  // from the requested position.
  const std::vector<TabLayout>& tabs = ws.sessions.at(target_session).tabs;
  const auto at = std::find_if(tabs.begin(), tabs.end(),
                               [&](const TabLayout& t) { return t.id == landing.tab; });
  if (at == tabs.end()) return Error("the moved tab is missing");
  landing.index = static_cast<std::size_t>(at - tabs.begin());
  landing.terminals = std::move(listed);
  return landing;
}

} // namespace

// Only terminals show an id. A kind that no case returns for, Unknown included, gets the text at
// the end.
std::string moves::named(BlockKey key) {
  switch (key.kind) {
  case Kind::Terminal:
    return fmt::format("block {}", key.id);
  case Kind::Changes:
    return "Changes block";
  case Kind::History:
    return "History block";
  case Kind::Browser:
    return "browser";
  case Kind::Files:
    return "Files block";
  case Kind::Workflows:
    return "Workflows block";
  case Kind::Kamal:
    return "Kamal block";
  case Kind::Terraform:
    return "Terraform block";
  case Kind::Unknown:
    break;
  }
  return "block of a kind this host does not know";
}

Status moves::insert_tab(SessionLayout& session, TabLayout tab,
                         std::optional<std::uint64_t> position) {
  const std::size_t n = session.tabs.size();
  if (n >= kMaxTabs) {
    return make_error("session {} has {} tabs, as many as a session holds", session.group.id,
                      kMaxTabs);
  }
  // No position means the end, and `n` itself is allowed: with 3 tabs, 0 to 3 are valid.
  const std::uint64_t at = position.value_or(n);
  if (at > n) {
    return make_error("session {} has {} other tabs; choose a position from 0 to {}",
                      session.group.id, n, n);
  }
  session.tabs.insert(session.tabs.begin() + static_cast<std::ptrdiff_t>(at), std::move(tab));
  // May shift the new tab. An unpinned tab put at 0 before one pinned tab ends at 1.
  SessionLayout::keep_pinned_first(session.tabs);
  return ok();
}

// The result holds ids and an index, no pointers into the copy, so it stays valid after the copy
// replaces this document.
Result<Landing> WorkspaceState::move_blocks(const Moving& what, const MoveTo& to) {
  WorkspaceState copy = *this;
  Result<Landing> landing = move_on(copy, what, to);
  if (landing.ok()) *this = std::move(copy);
  return landing;
}

} // namespace core::workspace
