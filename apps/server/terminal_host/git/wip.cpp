// The index's side of the work-in-progress rows: their nodes, the view that puts them above the
// commit rows, and how that view follows the index's refreshes and the counts handed in.

#include <algorithm>

#include "apps/server/terminal_host/git/history_row.h"
#include "apps/server/terminal_host/git/index.h"
#include "core/text/fit_text.h"

namespace terminal_host::git::index {

namespace fs = std::filesystem;

namespace {

// The nodes as a set: ordered by folder, so that their order in the rows does not count.
std::vector<const WipNode*> by_folder(const std::vector<WipNode>& nodes) {
  // The pointers lead into `nodes`, so the result is usable only while that vector is unchanged.
  std::vector<const WipNode*> out;
  out.reserve(nodes.size());
  for (const WipNode& node : nodes) out.push_back(&node);
  std::sort(out.begin(), out.end(),
            [](const WipNode* a, const WipNode* b) { return a->worktree < b->worktree; });
  return out;
}

bool same_set(const std::vector<WipNode>& a, const std::vector<WipNode>& b) {
  if (a.size() != b.size()) return false;
  const auto x = by_folder(a);
  const auto y = by_folder(b);
  for (std::size_t k = 0; k < x.size(); ++k) {
    if (!(*x[k] == *y[k])) return false;
  }
  return true;
}

} // namespace

// A stable id for a row that has no commit: the hash of a fixed text, a zero byte and the folder,
// so the same folder gives the same id each time. The content is only hashed, not stored in the
// repository. A failed hash gives the default id.
ObjectId wip_id(const fs::path& worktree) {
  std::string content = "calloverdine work in progress";
  content.push_back('\0');
  content += core::lossy_utf8(worktree.native());
  git_oid oid;
  if (git_odb_hash(&oid, content.data(), content.size(), GIT_OBJECT_BLOB) < 0) return ObjectId{};
  return ObjectId::of(oid);
}

// None when the folder has no known head, its HEAD has no commit, or the scope leaves it out. With
// a scope a detached HEAD never qualifies, and branch "main" is looked up as "refs/heads/main";
// the binary search needs `scope` in ascending order.
std::optional<WipNode> WipNode::make(const fs::path& folder, const Heads& heads,
                                     std::span<const std::string> scope) {
  // Paths compare component by component.
  const auto found = heads.find(folder);
  if (found == heads.end()) return std::nullopt;
  const refresh::Head& head = found->second;
  if (!scope.empty()) {
    if (!head.branch) return std::nullopt;
    if (!std::binary_search(scope.begin(), scope.end(), "refs/heads/" + *head.branch)) {
      return std::nullopt;
    }
  }
  if (!head.id) return std::nullopt;
  return WipNode{folder, head.branch, wip_id(folder), *head.id};
}

bool WipNode::operator==(const WipNode& other) const {
  return id == other.id && worktree == other.worktree && branch == other.branch &&
         head == other.head;
}

// Each call adds one entry, so dropping one from the front is enough to keep the limit.
void log_change(std::vector<std::pair<std::uint64_t, Delta>>& log, std::uint64_t generation,
                Delta delta) {
  log.emplace_back(generation, delta);
  if (log.size() > kChangeLog) log.erase(log.begin());
}

// Rebuilds the nodes from the new heads, keeping their order, and rewrites `delta` from commit
// rows alone to the whole view.
void WipView::follow(Delta& delta, const Heads& heads, std::span<const std::string> scope) {
  const std::size_t before = nodes.size();
  std::vector<WipNode> kept;
  for (const WipNode& node : nodes) {
    if (auto fresh = WipNode::make(node.worktree, heads, scope)) kept.push_back(std::move(*fresh));
  }
  bool changed = kept.size() < before;
  // Reached with `changed` false only when no node was dropped, so equal positions mean the same
  // worktree.
  for (std::size_t k = 0; !changed && k < kept.size(); ++k) changed = !(kept[k] == nodes[k]);
  nodes = std::move(kept);
  if (!delta.rebuilt) {
    // The work-in-progress rows above new commits are replaced whole.
    delta = delta.added > 0 || changed ? Delta{before, delta.added + nodes.size(), false} : Delta{};
  }
  // Raised and logged even for an empty delta, so the log has an entry for each generation; the
  // layout is then kept.
  ++generation;
  log_change(changes, generation, delta);
  if (!(delta == Delta{})) layout.reset();
}

core::history::HistoryRow wip_row(const WipNode& node, const graph_lanes::Row& row) {
  core::history::HistoryRow out = lanes(row);
  out.wip = core::history::WipRow{core::lossy_utf8(node.worktree.native()), node.branch,
                                  node.head.hex()};
  return out;
}

// Nodes and counts are compared and sent apart, so new totals alone do not announce a change of
// rows.
void Index::set_wip(std::vector<std::pair<fs::path, std::int64_t>> worktrees,
                    std::vector<core::history::WipCounts> counts) {
  bool nodes_changed = false;
  SharedCounts published;
  {
    std::lock_guard lock(state_mutex_);
    State& s = state_;
    std::stable_sort(worktrees.begin(), worktrees.end(), [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    std::vector<WipNode> made;
    for (const auto& [folder, stamp] : worktrees) {
      // Worktrees turned down by WipNode::make do not use up the limit.
      if (made.size() == kMaxWipRows) break;
      if (auto node = WipNode::make(folder, s.refs.heads, scope)) made.push_back(std::move(*node));
    }
    // The order alone is no change: the rows keep their order until the set changes.
    if (!same_set(made, s.wip.nodes)) {
      const std::uint64_t before = s.wip.nodes.size();
      s.wip.nodes = std::move(made);
      ++s.wip.generation;
      s.wip.layout.reset();
      // All the old rows are replaced at once, so going from 2 worktrees to 3 is logged as 2 rows
      // out and 3 in.
      log_change(s.wip.changes, s.wip.generation, Delta{before, s.wip.nodes.size(), false});
      nodes_changed = true;
    }
    if (*s.wip.counts != counts) {
      // A new object is made instead of changing the old one, which readers may still share.
      s.wip.counts = std::make_shared<const std::vector<core::history::WipCounts>>(std::move(counts));
      published = s.wip.counts;
    }
  }
  // Sent after the state mutex is released, so a woken receiver does not find it held by this
  // call.
  if (published) counts_.send(std::move(published));
  if (nodes_changed) {
    changed_.send_if_modified([](std::uint64_t& n) {
      ++n;
      return true;
    });
  }
}

} // namespace terminal_host::git::index
