// Putting terminals into the document and taking them out, storing a saved session layout,
// handing out tab ids, removing sessions, owners, and keeping views free of vanished places.

#include <algorithm>
#include <set>

#include "core/workspace/workspace_state.h"

namespace core::workspace {
namespace {

// The share passed to BlockLayout::led_by when a terminal joins a tab that already has a tree.
constexpr float kAddedTerminalShare = 0.6f;

// A tab whose tree is a single terminal. The caller supplies an id already taken from the counter.
TabLayout new_tab(std::uint64_t tab_id, std::uint64_t terminal_id) {
  TabLayout tab;
  tab.id = tab_id;
  tab.panes = BlockLayout{BlockLayout::Terminal{terminal_id}};
  return tab;
}

} // namespace

// --- SessionLayout --------------------------------------------------------------------------

bool SessionLayout::contains(std::uint64_t terminal_id) const {
  // Asks the layout only; it does not look at the terminal records.
  for (const TabLayout& tab : tabs) {
    if (tab.holds_terminal(terminal_id)) return true;
  }
  return false;
}

// Lists terminals in tab order, and within a tab in the order of its keys. Tabs without `panes`
// have none and are skipped.
std::vector<std::uint64_t> SessionLayout::terminals() const {
  std::vector<std::uint64_t> out;
  for (const TabLayout& tab : tabs) {
    if (!tab.panes) continue;
    for (const BlockKey k : tab.panes->keys()) {
      if (k.kind == BlockKey::Kind::Terminal) out.push_back(k.id);
    }
  }
  return out;
}

// Refuses a terminal that any tab of this session already holds, so an id appears at most once. It
// also fails when the tab is absent, has no tree or rejects the new one.
bool SessionLayout::add_terminal(std::uint64_t tab_id, std::uint64_t terminal_id) {
  if (contains(terminal_id)) return false;
  for (TabLayout& tab : tabs) {
    if (tab.id != tab_id) continue;
    std::optional<BlockLayout> full = tab.tree();
    if (!full) return false;
    return tab.set_tree(BlockLayout::led_by(std::move(*full),
                                            BlockLayout{BlockLayout::Terminal{terminal_id}},
                                            kAddedTerminalShare));
  }
  return false;
}

// Takes one terminal of the session out of its place and puts it beside another, perhaps in a
// different tab. The work is done on a copy, so a failure at any step leaves the session as it
// was.
bool SessionLayout::split_terminal(std::uint64_t target, std::uint64_t terminal_id,
                                   SplitDirection direction) {
  if (target == terminal_id || !contains(target) || !contains(terminal_id)) return false;
  SessionLayout copy = *this;
  const BlockKey moving = BlockKey::terminal(terminal_id);
  // Read before the removal, because remove_terminal erases the block's pin; it is set again on
  // the receiving tab at the end.
  bool pinned = false;
  for (const TabLayout& tab : copy.tabs) {
    if (tab.holds_terminal(terminal_id)) {
      pinned = tab.block_pinned(moving);
      break;
    }
  }
  if (!copy.remove_terminal(terminal_id)) return false;
  // Found only after the removal, which may erase a tab and shift the rest. If terminal 5 is alone
  // in the first tab and goes beside 6 in the second, that second tab is now the first.
  TabLayout* host = nullptr;
  for (TabLayout& tab : copy.tabs) {
    if (tab.holds_terminal(target)) {
      host = &tab;
      break;
    }
  }
  if (!host) return false;
  const BlockLayout block{BlockLayout::Terminal{terminal_id}};
  const PlaceSide side = after_side(direction);
  // An arrangement that agrees with the panes places every block, so the terminal goes into the
  // full tree, which set_tree stores back. Otherwise only `panes` is changed and the arrangement
  // is left alone.
  if (host->has_agreeing_arrangement()) {
    std::optional<BlockLayout> full = host->tree();
    if (!full->insert_beside(BlockKey::terminal(target), block, side)) return false;
    if (!host->set_tree(std::move(*full))) return false;
  } else if (!host->panes->insert_beside(BlockKey::terminal(target), block, side)) {
    return false;
  }
  if (pinned) host->pin_block(moving, true);
  *this = std::move(copy);
  return true;
}

// Removes the terminal from the first tab that holds it, and the tab itself when no block is left.
// Returns false if no tab has it.
bool SessionLayout::remove_terminal(std::uint64_t terminal_id) {
  const BlockKey key = BlockKey::terminal(terminal_id);
  for (auto it = tabs.begin(); it != tabs.end(); ++it) {
    TabLayout& tab = *it;
    if (!tab.holds_terminal(terminal_id)) continue;
    if (tab.pinned_blocks) tab.pinned_blocks->erase(key);
    // Without an agreeing arrangement, cutting `panes` is enough while another terminal remains.
    // When this was the last one, `panes` is still whole and control falls through to the full
    // tree, where other blocks may keep the tab alive.
    if (!tab.has_agreeing_arrangement()) {
      if (auto rest = BlockLayout::without_block(*tab.panes, key)) {
        tab.panes = std::move(rest);
        return true;
      }
    }
    std::optional<BlockLayout> full = tab.tree();
    std::optional<BlockLayout> rest =
        full ? BlockLayout::without_block(std::move(*full), key) : std::nullopt;
    if (!rest) {
      // Ends the use of `it` and `tab`; the function returns without advancing the loop.
      tabs.erase(it);
    } else if (!tab.set_tree(std::move(*rest))) {
      // Cannot happen for a terminal; keep the tab consistent all the same.
      tab.panes = BlockLayout::without_block(std::move(*tab.panes), key);
    }
    return true;
  }
  return false;
}

// Finds the tab in `list` that corresponds to `tab`: first by id, then by the first tab sharing at
// least one terminal. Id 0 means no id yet, so it never matches by id. A tab without terminals and
// without a matching id has no counterpart.
std::optional<std::size_t> SessionLayout::counterpart(const std::vector<TabLayout>& list,
                                                      const TabLayout& tab) {
  if (tab.id != 0) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].id == tab.id) return i;
    }
  }
  if (!tab.panes) return std::nullopt;
  const std::vector<BlockKey> keys = tab.panes->keys();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].panes) continue;
    for (const BlockKey k : keys) {
      if (k.kind == BlockKey::Kind::Terminal && list[i].panes->holds(k)) return i;
    }
  }
  return std::nullopt;
}

// --- WorkspaceState -------------------------------------------------------------------------

std::optional<WorkspaceState::TabPlace> WorkspaceState::tab(std::uint64_t tab_id) const {
  for (const auto& [id, session] : sessions) {
    for (const TabLayout& t : session.tabs) {
      // The pointer leads into the session's tab vector, so it must not be kept across a change to
      // that list.
      if (t.id == tab_id) return TabPlace{id, &t};
    }
  }
  return std::nullopt;
}

// Puts the terminal in a new last tab of its group's session, which is created if absent.
void WorkspaceState::insert_terminal(TerminalRecord record) {
  const std::uint64_t tab_id = next_tab_id++;
  // Keeps the next id above every inserted one: with next 3, record 5 raises it to 6, while record
  // 2 leaves it at 3.
  if (next_terminal_id <= record.id) next_terminal_id = record.id + 1;
  const std::uint64_t session_id = record.group.id;
  auto it = sessions.find(session_id);
  if (it == sessions.end()) {
    SessionLayout session;
    session.group = {session_id, record.group.name};
    it = sessions.emplace(session_id, std::move(session)).first;
  }
  it->second.tabs.push_back(new_tab(tab_id, record.id));
  const std::uint64_t id = record.id;
  terminals.insert_or_assign(id, std::move(record));
}

// Unlike insert_terminal, it creates no session. The checks and add_terminal come before the
// counter and the record are touched, so an error leaves the document unchanged.
Status WorkspaceState::insert_terminal_in_tab(TerminalRecord record, std::uint64_t tab_id) {
  const std::optional<TabPlace> place = tab(tab_id);
  if (!place) return Error("no such tab");
  if (place->session != record.group.id) return Error("tab is in another session");
  const auto it = sessions.find(place->session);
  if (it == sessions.end()) return Error("session does not exist");
  if (!it->second.add_terminal(tab_id, record.id)) return Error("terminal is placed already");
  if (next_terminal_id <= record.id) next_terminal_id = record.id + 1;
  const std::uint64_t id = record.id;
  terminals.insert_or_assign(id, std::move(record));
  return ok();
}

void WorkspaceState::remove_terminal(std::uint64_t terminal_id) {
  if (const auto it = terminals.find(terminal_id); it != terminals.end()) {
    // Read before the record is erased, as the record is what tells which session to search. The
    // session stays even if its last tab goes.
    const std::uint64_t session_id = it->second.group.id;
    terminals.erase(it);
    if (const auto s = sessions.find(session_id); s != sessions.end()) {
      s->second.remove_terminal(terminal_id);
    }
  }
  // Runs even when no record was found, so stale view entries are cleared either way.
  for (auto& [key, view] : views) {
    if (view.active_terminal == terminal_id) view.active_terminal.reset();
    std::erase_if(view.remembered, [&](const auto& entry) { return entry.second == terminal_id; });
  }
  forget_missing_tabs();
}

bool WorkspaceState::remove_session(std::uint64_t session_id) {
  const auto it = sessions.find(session_id);
  if (it == sessions.end()) return false;
  // Listed before the session is erased. Records go if their group is this session or if its
  // layout held them, which covers a record whose group disagrees with the layout.
  const std::vector<std::uint64_t> list = it->second.terminals();
  const std::set<std::uint64_t> gone(list.begin(), list.end());
  sessions.erase(it);
  owners.erase(session_id);
  std::erase_if(terminals, [&](const auto& entry) {
    return entry.second.group.id == session_id || gone.contains(entry.first);
  });
  for (auto& [key, view] : views) {
    if (view.active_session == session_id) view.active_session.reset();
    if (view.active_terminal && gone.contains(*view.active_terminal)) {
      view.active_terminal.reset();
    }
    view.remembered.erase(session_id);
    view.remembered_tabs.erase(session_id);
    view.collapsed_sessions.erase(session_id);
  }
  // Clears `active_tab`, which the loop above leaves alone, when it was a tab of the removed
  // session.
  forget_missing_tabs();
  return true;
}

// Replaces a stored session after checking all its tab ids, so an error changes nothing. Id 0
// marks a new tab; any other must belong to the stored session and occur once. With 3 and 4
// stored, tabs 3, 0 pass and 0 gets the next id, while 3, 3 or 9 are refused.
Status WorkspaceState::store_session(SessionLayout layout) {
  const auto it = sessions.find(layout.group.id);
  if (it == sessions.end()) return Error("session does not exist");
  std::set<std::uint64_t> seen;
  for (const TabLayout& t : layout.tabs) {
    if (t.id == 0) continue;
    const bool known = std::any_of(it->second.tabs.begin(), it->second.tabs.end(),
                                   [&](const TabLayout& stored) { return stored.id == t.id; });
    if (!known) return make_error("unknown tab id {}", t.id);
    if (!seen.insert(t.id).second) return make_error("repeated tab id {}", t.id);
  }
  it->second = std::move(layout);
  assign_tab_ids();
  // Runs after ids are assigned and drops views of tabs that the new layout left out.
  forget_missing_tabs();
  return ok();
}

// Gives each tab with id 0 the next number, in every session, and tells whether any was given.
bool WorkspaceState::assign_tab_ids() {
  bool given = false;
  for (auto& [id, session] : sessions) {
    for (TabLayout& t : session.tabs) {
      if (t.id != 0) continue;
      t.id = next_tab_id++;
      given = true;
    }
  }
  return given;
}

void WorkspaceState::forget_missing_tabs() {
  // Collected across all sessions: a tab that merely changed session still counts as live here.
  std::set<std::uint64_t> live;
  for (const auto& [id, session] : sessions) {
    for (const TabLayout& t : session.tabs)
      live.insert(t.id);
  }
  for (auto& [key, view] : views) {
    if (view.active_tab && !live.contains(*view.active_tab)) view.active_tab.reset();
    std::erase_if(view.remembered_tabs,
                  [&](const auto& entry) { return !live.contains(entry.second); });
  }
}

void WorkspaceState::claim_unowned(const std::string& owner) {
  // try_emplace leaves an existing owner as it is.
  for (const auto& [id, session] : sessions)
    owners.try_emplace(id, owner);
}

Status WorkspaceState::save_layout(std::uint64_t expected_revision, SessionLayout layout,
                                   bool unknown_blocks, bool tabs) {
  // Refuses a layout made from another revision, which could undo changes its sender has not seen.
  if (revision != expected_revision) {
    return Error("workspace changed; reload before changing the layout");
  }
  const auto it = sessions.find(layout.group.id);
  if (it == sessions.end()) return Error("session does not exist");
  // A tab that holds no block at all has no tree to reconcile or store.
  for (const TabLayout& t : layout.tabs) {
    if (!t.panes && !t.changes && !t.history && !t.arrangement) {
      return Error("a saved tab holds no block");
    }
  }
  const SessionLayout& stored = it->second;
  // Both keep calls read the stored session, so they must run before store_session overwrites it.
  layout.keep_arrangements(stored, unknown_blocks, tabs);
  layout.keep_block_pins(stored);
  if (layout.tabs.size() >= 2) SessionLayout::keep_pinned_first(layout.tabs);
  // The stored name wins, so saving a layout cannot rename the session.
  layout.group.name = stored.group.name;
  return store_session(std::move(layout));
}

} // namespace core::workspace
