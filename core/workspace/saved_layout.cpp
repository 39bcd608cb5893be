// A layout a client saves replaces its session's stored one. A client of an older build saw a
// cut-down copy; what it could not see (tab ids, arrangements, blocks of newer kinds, pins, names,
// tabs without terminals) is carried over from the stored layout so its save changes only what
// it saw.

#include <algorithm>
#include <set>

#include "core/workspace/tab_layout.h"

namespace core::workspace {
namespace {

using Kind = BlockKey::Kind;

bool newer_kind(BlockKey key) { return key.kind > Kind::History; }

std::vector<std::uint64_t> terminals_of(const TabLayout& tab) {
  std::vector<std::uint64_t> out;
  if (!tab.panes) return out;
  for (const BlockKey k : tab.panes->keys()) {
    if (k.kind == Kind::Terminal) out.push_back(k.id);
  }
  return out;
}

std::size_t distance(std::size_t a, std::size_t b) { return a > b ? a - b : b - a; }

} // namespace

void SessionLayout::reattach_ids(const SessionLayout& stored) {
  std::set<std::uint64_t> used;
  for (const TabLayout& t : tabs) {
    if (t.id != 0) used.insert(t.id);
  }
  for (std::size_t ti = 0; ti < tabs.size(); ++ti) {
    TabLayout& t = tabs[ti];
    if (t.id != 0) continue;
    const std::vector<std::uint64_t> mine = terminals_of(t);
    std::optional<std::size_t> best;
    std::size_t best_shared = 0;
    std::size_t best_distance = 0;
    for (std::size_t si = 0; si < stored.tabs.size(); ++si) {
      const TabLayout& s = stored.tabs[si];
      if (s.id == 0 || used.contains(s.id)) continue;
      std::size_t shared = 0;
      for (const std::uint64_t id : terminals_of(s))
        shared += std::find(mine.begin(), mine.end(), id) != mine.end();
      if (shared == 0) continue;
      const std::size_t d = distance(ti, si);
      // Most shared terminals, then the nearest, then the later stored tab.
      if (!best || shared > best_shared || (shared == best_shared && d <= best_distance)) {
        best = si;
        best_shared = shared;
        best_distance = d;
      }
    }
    if (best) {
      t.id = stored.tabs[*best].id;
      used.insert(t.id);
    }
  }
}

void SessionLayout::keep_arrangements(const SessionLayout& stored, bool unknown_blocks,
                                      bool tabs_flag) {
  if (!tabs_flag) reattach_ids(stored);

  // Arrangements: a disagreeing one is dropped; an older client's tab gets the stored full
  // arrangement back when it shows what that tab showed.
  std::vector<bool> dropped(tabs.size(), false);
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    if (tabs[i].arrangement && !tabs[i].agrees(*tabs[i].arrangement)) {
      tabs[i].arrangement.reset();
      dropped[i] = true;
    }
  }
  if (!unknown_blocks && !stored.tabs.empty()) {
    for (std::size_t i = 0; i < tabs.size(); ++i) {
      if (dropped[i]) continue;
      TabLayout& t = tabs[i];
      for (const TabLayout& s : stored.tabs) {
        if (s.panes != t.panes || s.changes != t.changes || s.history != t.history) {
          continue;
        }
        if (t.arrangement && s.older_arrangement() != t.arrangement) continue;
        t.arrangement = s.arrangement;
        break;
      }
    }
  }

  // Blocks of newer kinds that a stored tab shows and its saved counterpart lacks.
  if (!unknown_blocks) {
    for (const TabLayout& s : stored.tabs) {
      if (!s.has_agreeing_arrangement()) continue;
      std::vector<BlockKey> missing;
      for (const BlockKey k : s.arrangement->keys()) {
        if (newer_kind(k)) missing.push_back(k);
      }
      if (missing.empty()) continue;
      const std::optional<std::size_t> at = counterpart(tabs, s);
      if (!at) continue;
      TabLayout& c = tabs[*at];
      std::optional<BlockLayout> full = c.tree();
      if (!full) continue; // a tab without blocks is refused before it is stored
      std::vector<BlockKey> added;
      for (const BlockKey k : missing) {
        if (full->holds(k)) continue;
        const float w = static_cast<float>(*s.arrangement->width_share(k));
        BlockLayout::Split split;
        split.ratio = std::clamp(1.0f - w, 0.1f, 0.9f);
        split.first = std::move(*full);
        split.second = *s.arrangement->block(k);
        full = BlockLayout{std::move(split)};
        added.push_back(k);
      }
      const std::optional<ChangesBlock> changes = c.changes;
      const std::optional<HistoryBlock> history = c.history;
      c.set_tree(std::move(*full));
      c.changes = changes;
      c.history = history;
      if (c.pinned_blocks && s.pinned_blocks) {
        const std::optional<BlockLayout> now = c.tree();
        for (const BlockKey k : missing) {
          if (k.kind == Kind::Unknown || !s.pinned_blocks->contains(k)) continue;
          if (now && now->holds(k)) c.pinned_blocks->insert(k);
        }
      }
    }
  }

  // An older client without tabs: names, and the tabs it was never shown.
  if (!tabs_flag) {
    for (const TabLayout& s : stored.tabs) {
      if (const auto at = counterpart(tabs, s); at && !tabs[*at].name) tabs[*at].name = s.name;
    }
    for (std::size_t si = 0; si < stored.tabs.size(); ++si) {
      const TabLayout& s = stored.tabs[si];
      const auto carried = [&](std::uint64_t id) {
        return std::any_of(tabs.begin(), tabs.end(), [&](const TabLayout& t) { return t.id == id; });
      };
      if (s.panes || carried(s.id)) continue;
      auto place = tabs.end();
      for (std::size_t later = si + 1; later < stored.tabs.size(); ++later) {
        const std::uint64_t id = stored.tabs[later].id;
        place = std::find_if(tabs.begin(), tabs.end(), [&](const TabLayout& t) { return t.id == id; });
        if (place != tabs.end()) break;
      }
      tabs.insert(place, s);
    }
  }
}

void SessionLayout::keep_block_pins(const SessionLayout& stored) {
  std::map<std::size_t, PinSet> planned;
  for (const TabLayout& s : stored.tabs) {
    if (!s.pinned_blocks) continue;
    for (const BlockKey k : *s.pinned_blocks) {
      if (k.kind == Kind::Unknown) continue;
      std::optional<std::size_t> target;
      if (k.kind == Kind::Terminal) {
        for (std::size_t i = 0; i < tabs.size(); ++i) {
          if (tabs[i].holds_terminal(k.id)) {
            target = i;
            break;
          }
        }
      } else if ((target = counterpart(tabs, s))) {
        const std::optional<BlockLayout> full = tabs[*target].tree();
        if (!full || !full->holds(k)) target.reset();
      }
      if (!target || tabs[*target].pinned_blocks) continue;
      planned[*target].insert(k);
    }
  }
  for (auto& [at, pins] : planned)
    tabs[at].pinned_blocks = std::move(pins);
}

void SessionLayout::keep_pinned_first(std::vector<TabLayout>& list) {
  std::stable_partition(list.begin(), list.end(), [](const TabLayout& t) { return t.pinned; });
}

} // namespace core::workspace
