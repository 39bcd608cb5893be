// Validation of a whole workspace document: every count, depth and text is bounded, and the parts
// are tied together (every terminal in exactly one session and once in its tabs, tab ids unique,
// pins on blocks that exist). It stops at the first fault and repairs nothing.

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string_view>

#include "core/history/checks.h"
#include "core/json/reader.h"
#include "core/workspace/workspace_state.h"
#include "core/worktrees/checks.h"

namespace core::workspace {
namespace {

// The limits are inclusive, and those on text count bytes, not characters.
constexpr std::size_t kMaxTerminals = 10000;
constexpr std::size_t kMaxSessions = 64;
constexpr std::size_t kMaxViews = 64;
constexpr std::size_t kMaxTabs = 64;
constexpr std::size_t kMaxName = 128;
// The root has depth 0, so a limit of 64 admits 65 levels; the pane limit of 8 likewise admits 9.
constexpr int kMaxTreeDepth = 64;
constexpr int kMaxPaneDepth = 8;
constexpr std::size_t kMaxPaneMembers = 8;
// Counts the Tabs panes of a whole Files block, while kMaxPaneMembers bounds each group
// separately.
constexpr std::size_t kMaxTabPanes = 8;
constexpr std::size_t kMaxTabPaths = 64;
constexpr std::size_t kMaxScopeRefs = 64;
constexpr std::size_t kMaxPath = 4096;
constexpr std::size_t kMaxAddress = 8192;

// A tab's trees stand this deep in the deepest JSON text that carries them: the lifecycle Ready
// event ({"TerminalLifecycle": {"Ready": document}}, one level below the Workspace event), then
// "sessions", a session, its "tabs" and the tab itself.
constexpr int kTreeJsonBase = 7;

// 32-bit constants compared with the stored 32-bit values; a value that is not a number fails.
bool in_range(float v, float lo, float hi) { return v >= lo && v <= hi; }
bool ratio_ok(float v) { return in_range(v, 0.1f, 0.9f); }
// The f suffix matters at the edges: 0.85 stored in 32 bits is slightly more than the double 0.85,
// so a double limit would refuse the allowed maximum.
bool share_ok(float v) { return in_range(v, 0.15f, 0.85f); }

// C0, DEL, and C1 (U+0080..U+009F, encoded C2 80..C2 9F).
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // A byte in 80..9F counts only after C2, because elsewhere it can be an ordinary continuation
    // byte: "É" is C3 89 and passes. The size test keeps a C2 at the very end from reading past
    // the text.
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Calls `segment` for each "/"-separated piece; false as soon as it answers false.
template <class F> bool segments(std::string_view text, F&& segment) {
  // Empty pieces are reported too: "" gives one empty piece, and "a/" gives "a" and then "".
  // Callers decide whether those are acceptable.
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('/', start);
    if (!segment(text.substr(start, end == std::string_view::npos ? end : end - start))) {
      return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool dot_segment(std::string_view s) { return s == "." || s == ".."; }

// Checks the form only and does not look at the disk. Dot segments and doubled slashes pass here;
// valid_source_root adds the ban on dot segments.
bool absolute_folder(std::string_view text) {
  return !text.empty() && text.size() <= kMaxPath && text.front() == '/' && !has_control(text);
}

using history::valid_scope_ref;
using worktrees::valid_relative_path;

// absolute_folder runs first, so the text has a leading slash for substr(1) to drop. "/" leaves
// one empty piece and passes, while "/a/../b" fails on its second piece.
bool valid_source_root(std::string_view text) {
  return absolute_folder(text) &&
         segments(text.substr(1), [](std::string_view s) { return !dot_segment(s); });
}

// A stricter rule than for roots: relative, at most 1024 bytes, no backslash, no empty piece, none
// that begins with a dot and none from the skipped list. Whole pieces are compared, so
// "a/target/b" fails but "a/targets/b" passes.
bool valid_source_path(std::string_view text) {
  constexpr std::string_view kSkipped[] = {"venv",        "certs",      "vendor",
                                           "target",      "__pycache__", "node_modules"};
  if (text.empty() || text.size() > 1024 || text.front() == '/' || has_control(text) ||
      text.find('\\') != std::string_view::npos) {
    return false;
  }
  return segments(text, [&](std::string_view s) {
    // The emptiness test must come first, since front() needs a character. The dot test also
    // covers "." and "..".
    return !s.empty() && s.front() != '.' &&
           std::find(std::begin(kSkipped), std::end(kSkipped), s) == std::end(kSkipped);
  });
}

bool valid_kamal_name(std::string_view text) {
  if (text.empty() || text.size() > 128 || text.front() == '-' || text.front() == '.') return false;
  // Explicit ASCII ranges keep the answer independent of the locale and refuse non-ASCII bytes.
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '.' || c == '-';
  });
}

// An empty file or preview counts as unset and passes. An entry in tabs has no such exception and
// must be a valid relative path.
bool tab_paths_ok(const std::string& file, const std::string& preview,
                  const std::vector<std::string>& tabs) {
  if (!file.empty() && !valid_relative_path(file)) return false;
  if (!preview.empty() && !valid_relative_path(preview)) return false;
  return tabs.size() <= kMaxTabPaths && std::all_of(tabs.begin(), tabs.end(), [](const auto& t) {
           return valid_relative_path(t);
         });
}

// Walks the pane tree with one running count, tab_panes, shared by all branches. Two groups of
// five Tabs panes each respect the limit on members, yet the ninth pane visited exceeds
// kMaxTabPanes and fails.
Status validate_panes(const FilePaneLayout& node, int depth, std::size_t& tab_panes) {
  if (depth > kMaxPaneDepth) return Error("a Files block's panes are too deep");
  if (const auto* g = std::get_if<FilePaneLayout::Group>(&node.pane)) {
    if (g->members.size() > kMaxPaneMembers) return Error("too many Files block panes");
    for (const FilePaneLayout& m : g->members)
      TRY(validate_panes(m, depth + 1, tab_panes));
    return ok();
  }
  const auto& t = std::get<FilePaneLayout::Tabs>(node.pane);
  if (++tab_panes > kMaxTabPanes || !tab_paths_ok(t.file, t.preview, t.tabs)) {
    return Error("invalid Files block pane");
  }
  return ok();
}

Status validate_files(const BlockLayout::Files& b) {
  if (!absolute_folder(b.folder) || !tab_paths_ok(b.file, b.preview, b.tabs)) {
    return Error("invalid Files block");
  }
  if (b.panes) {
    // Starts at zero for each Files block, so the limit on panes is per block and not per tab.
    std::size_t tab_panes = 0;
    TRY(validate_panes(*b.panes, 0, tab_panes));
  }
  if (const auto& at = b.location) {
    const bool line_ok = !at->line || *at->line >= 1;
    const bool column_ok = !at->column || (*at->column >= 1 && at->line);
    if (!valid_relative_path(at->path) || !line_ok || !column_ok) {
      return Error("invalid Files location");
    }
  }
  return ok();
}

bool history_ok(const HistoryBlock& h) {
  if (!absolute_folder(h.worktree) || !share_ok(h.share)) return false;
  for (const auto& width : {h.columns.graph, h.columns.date, h.columns.author, h.columns.commit}) {
    // An unset width passes; a set one must be above 0 and at most 8192.
    if (width && !(*width > 0 && *width <= 8192)) return false;
  }
  if (h.scope.size() > kMaxScopeRefs) return false;
  for (std::size_t i = 0; i < h.scope.size(); ++i) {
    if (!valid_scope_ref(h.scope[i])) return false;
    // Strictly ascending, which rules out duplicates as well as disorder: {"a", "a"} fails because
    // "a" < "a" is false.
    if (i > 0 && !(h.scope[i - 1] < h.scope[i])) return false;
  }
  return true;
}

// Levels of arrays and objects in a JSON value: a scalar gives 0, [] gives 1 and {"a": [1]} gives
// 2. An empty container still counts as a level.
int value_nesting(const json::Value& v) {
  int inner = 0;
  if (v.is_array()) {
    for (const json::Value& e : v.as_array())
      inner = std::max(inner, value_nesting(e));
    return 1 + inner;
  }
  if (v.is_object()) {
    for (const json::Value::Member& m : v.as_object())
      inner = std::max(inner, value_nesting(m.value));
    return 1 + inner;
  }
  return 0;
}

// Levels of JSON that a pane tree takes when written. A Tabs pane counts two, plus one for its
// list of paths when that has entries, so a group holding such a pane gives 3 + 3 = 6.
int pane_nesting(const FilePaneLayout& node) {
  if (const auto* g = std::get_if<FilePaneLayout::Group>(&node.pane)) {
    int inner = 0;
    for (const FilePaneLayout& m : g->members)
      inner = std::max(inner, pane_nesting(m));
    return 3 + inner; // {"Group": {"members": [...]}}
  }
  return std::get<FilePaneLayout::Tabs>(node.pane).tabs.empty() ? 2 : 3;
}

// Bounds the written depth, which the limit on tree depth does not: each split costs two JSON
// levels. A split of two Browser blocks nests 2 + 2 = 4 levels and stands at 7 + 4 = 11 in the
// deepest message. Without this check a state could pass validation and then be too deep for the
// reader. Call it after validate(), which bounds the recursion through splits and panes.
Status validate_tree_json(const BlockLayout& tree) {
  if (kTreeJsonBase + tree.json_nesting() > json::Reader::kMaxDepth) {
    return Error("block layout is too deep");
  }
  return ok();
}

} // namespace

// Counts the levels below the place where the tree itself is written, taking the deeper side of a
// split. It must follow the JSON shape of the blocks: a block that gains a nested list or object
// needs a higher count here, or validate_tree_json lets through trees that are too deep.
int BlockLayout::json_nesting() const {
  return std::visit(
      [](const auto& b) -> int {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, Changes> || std::is_same_v<B, History>) {
          return 0;
        } else if constexpr (std::is_same_v<B, Unknown>) {
          // The kept value is measured as it stands, since its shape is not known in advance.
          return value_nesting(b.value);
        } else if constexpr (std::is_same_v<B, Split>) {
          return 2 + std::max(b.first->json_nesting(), b.second->json_nesting());
        } else if constexpr (std::is_same_v<B, Files>) {
          // The tab list and the location lie side by side, so together they add one level, not
          // two. Panes may go deeper: one group around a Tabs pane with paths makes 2 + 6 = 8.
          int inner = b.tabs.empty() && !b.location ? 0 : 1;
          if (b.panes) inner = std::max(inner, pane_nesting(*b.panes));
          return 2 + inner;
        } else {
          return 2;
        }
      },
      kind);
}

// Checks each block's own fields and descends through splits, first child before second. Block
// kinds without a branch pass, among them Changes and History, whose settings are kept on the tab
// and checked in WorkspaceState::validate.
Status BlockLayout::validate(int depth) const {
  // Tested before the block is visited, so an overly deep tree ends the recursion instead of using
  // up the stack.
  if (depth > kMaxTreeDepth) return Error("block layout is too deep");
  return std::visit(
      [depth](const auto& b) -> Status {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, Browser>) {
          if (b.address.size() > kMaxAddress || has_control(b.address)) {
            return Error("invalid browser address");
          }
        } else if constexpr (std::is_same_v<B, Files>) {
          return validate_files(b);
        } else if constexpr (std::is_same_v<B, Workflows>) {
          if (!valid_source_root(b.root)) return Error("invalid Workflows source root");
          // An unset workflow is fine, but one that is set must not be empty.
          if (b.workflow && (b.workflow->empty() || b.workflow->size() > kMaxPath ||
                             has_control(*b.workflow))) {
            return Error("invalid Workflows definition");
          }
        } else if constexpr (std::is_same_v<B, Kamal>) {
          if (!absolute_folder(b.root)) return Error("invalid Kamal project folder");
          if (b.destination && !valid_kamal_name(*b.destination)) {
            return Error("invalid Kamal destination");
          }
        } else if constexpr (std::is_same_v<B, Terraform>) {
          if (!valid_source_root(b.root)) return Error("invalid Terraform root");
          // "" and "." are let through by name because valid_source_path refuses both.
          if (!b.module.empty() && b.module != "." && !valid_source_path(b.module)) {
            return Error("invalid Terraform module");
          }
        } else if constexpr (std::is_same_v<B, Split>) {
          if (!ratio_ok(b.ratio)) return Error("invalid split proportion");
          TRY(b.first->validate(depth + 1));
          return b.second->validate(depth + 1);
        }
        return ok();
      },
      kind);
}

// Works from the outside in: document fields and counts, terminals, sessions with their tabs, then
// views. The terminal pass fills by_session, which the session pass needs, so their order matters.
// Tab ids must already be assigned, because a tab with id 0 is refused.
Status WorkspaceState::validate() const {
  if (version != 4) return make_error("unsupported workspace version {}", version);
  // An empty identifier passes, as a document may have none.
  if (id.size() > 64 || !std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      })) {
    return Error("invalid workspace identifier");
  }
  if (default_folder && !absolute_folder(*default_folder)) return Error("invalid default folder");
  if (terminals.size() > kMaxTerminals || sessions.size() > kMaxSessions ||
      views.size() > kMaxViews) {
    return Error("workspace limit exceeded");
  }
  // The map is ordered, so rbegin() holds the highest id: with terminals 1 and 7 the next id must
  // be at least 8. An empty map has no last element, hence the separate case, which asks only for
  // a value other than zero.
  if (terminals.empty() ? next_terminal_id == 0 : next_terminal_id <= terminals.rbegin()->first) {
    return Error("invalid next terminal identity");
  }
  // The terminals that name each session as theirs, later compared with those its tabs really
  // place.
  std::map<std::uint64_t, std::set<std::uint64_t>> by_session;
  for (const auto& [key, record] : terminals) {
    const terminal::TerminalSize& size = record.size;
    const bool size_ok = size.cols >= 2 && size.cols <= 1000 && size.rows >= 2 &&
                         size.rows <= 500 && size.cell_width >= 1 && size.cell_width <= 128 &&
                         size.cell_height >= 1 && size.cell_height <= 128;
    if (key == 0 || key != record.id || !size_ok || record.name.size() > kMaxName) {
      return Error("invalid terminal record");
    }
    if (!sessions.contains(record.group.id)) return Error("terminal has no session");
    by_session[record.group.id].insert(key);
  }

  // Declared outside the session loop, so a tab id may not recur even in another session.
  std::set<std::uint64_t> tab_ids;
  for (const auto& [key, session] : sessions) {
    // Session ids are bounded by the same counter as terminal ids. With no terminals and a session
    // 5, next_terminal_id must still be at least 6.
    if (key == 0 || key >= next_terminal_id || key != session.group.id ||
        session.group.name.size() > kMaxName) {
      return Error("invalid session record");
    }
    if (session.tabs.size() > kMaxTabs) return Error("invalid session tabs");
    for (const TabLayout& tab : session.tabs) {
      // insert() reports false in second when the id was already seen, so one expression both
      // records the id and finds duplicates.
      if (tab.id == 0 || tab.id >= next_tab_id || !tab_ids.insert(tab.id).second) {
        return Error("invalid tab id");
      }
      if (tab.name && tab.name->size() > kMaxName) return Error("invalid tab name");
      if (tab.pinned_blocks) {
        // Pins are looked up in the tree that tree() builds for the tab, not in panes alone.
        const std::optional<BlockLayout> full = tab.tree();
        if (!full) return Error("invalid pinned blocks");
        for (const BlockKey k : *tab.pinned_blocks) {
          if (!full->holds(k)) return Error("invalid pinned blocks");
        }
      }
      if (tab.panes) {
        TRY(tab.panes->validate(0));
        TRY(validate_tree_json(*tab.panes));
        // panes must already be what projection() yields, so a block that projection() would
        // remove or change is an error here.
        if (tab.panes->projection() != tab.panes) return Error("invalid tab blocks");
      } else if (!tab.arrangement || tab.arrangement->projection() || !tab.agrees(*tab.arrangement)) {
        return Error("invalid tab without a terminal");
      }
      if (tab.arrangement) {
        TRY(tab.arrangement->validate(0));
        TRY(validate_tree_json(*tab.arrangement));
        const std::vector<BlockKey> keys = tab.arrangement->keys();
        // A set drops repeats, so fewer set entries than keys means that some block occurs twice.
        if (std::set<BlockKey>(keys.begin(), keys.end()).size() != keys.size()) {
          return Error("invalid tab arrangement");
        }
      }
      if (tab.changes && (!absolute_folder(tab.changes->worktree) || !share_ok(tab.changes->share))) {
        return Error("invalid Changes block");
      }
      if (tab.history && !history_ok(*tab.history)) return Error("invalid History block");
    }
    // Every terminal of the session placed exactly once in its tabs.
    const std::vector<std::uint64_t> placed = session.terminals();
    // For a session that no terminal names, operator[] supplies an empty set, and its tabs must
    // then place none.
    const std::set<std::uint64_t>& mine = by_session[key];
    // The sizes are compared as well because a set hides repeats: placed {3, 3, 5} equals {3, 5}
    // as a set, but 3 entries against 2 show that terminal 3 stands twice.
    if (placed.size() != mine.size() ||
        std::set<std::uint64_t>(placed.begin(), placed.end()) != mine) {
      return Error("invalid session blocks");
    }
  }

  for (const auto& [key, view] : views) {
    // Lengths and counts are capped before the window is looked at. A sidebar width of 0 is
    // allowed.
    if (key.empty() || key.size() > kMaxName || view.remembered.size() > 64 ||
        view.remembered_tabs.size() > 64 || view.collapsed_sessions.size() > 64 ||
        (view.sidebar_width && !in_range(*view.sidebar_width, 0, 16384))) {
      return Error("invalid saved view");
    }
    if (const auto& w = view.window) {
      // x and y have no range, so this is the only test that stops NaN or infinity there; negative
      // positions pass.
      const bool finite = std::isfinite(w->x) && std::isfinite(w->y) && std::isfinite(w->width) &&
                          std::isfinite(w->height);
      if (!finite || !in_range(w->width, 320, 16384) || !in_range(w->height, 200, 16384)) {
        return Error("invalid window bounds");
      }
    }
  }
  return ok();
}

} // namespace core::workspace
