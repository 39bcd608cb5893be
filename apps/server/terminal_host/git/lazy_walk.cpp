#include "apps/server/terminal_host/git/lazy_walk.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <queue>
#include <thread>
#include <unordered_set>
#include <vector>

#include "apps/server/terminal_host/git/commit_graph.h"
#include "apps/server/terminal_host/git/outside_graph.h"

namespace terminal_host::git {

namespace {

using Position = CommitGraph::Position;
// Reading commits scales with threads only while the history has that many lines of descent
// open at once; more would mostly wait.
constexpr unsigned kReadingThreads = 4;
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
// Commits outside the commit-graph, or in one without generations, rank above every known
// generation: counting down to any known generation counts all of them first.
constexpr std::uint32_t kUnknown = std::numeric_limits<std::uint32_t>::max();
// The highest topological level a commit-graph holds; commits above it all carry it.
constexpr std::uint32_t kGenerationCap = 0x3FFFFFFF;

// A commit the walk has reached: one of the commit-graph, or with `outside` one read up front.
struct Node {
  // Kept rather than looked up when handed on: a lookup is another miss in a big file or index.
  ObjectId id;
  std::int64_t time = 0;
  std::uint32_t generation = kUnknown;
  // The commit's position in the commit-graph, or its number among those read up front.
  Position position = kNone;
  // The parent nodes, once expanded.
  std::uint32_t edges = 0;
  std::uint32_t edge_count = 0;
  // Children counted and not yet walked.
  std::uint32_t indegree = 0;
  bool expanded = false;
  bool outside = false;
};

// Kahn's order over the reachable commits with the newest commit time chosen among the ready
// ones. A commit is ready once every child has been walked; its count of children is final
// once every commit of a higher generation has been expanded, since a child's generation is
// always above its parent's.
class Walker final : public HistoryWalker {
public:
  Walker(std::filesystem::path objects, std::optional<CommitGraph> graph)
      : objects_(std::move(objects)), graph_(std::move(graph)) {
    if (graph_) by_position_.assign(graph_->count(), kNone);
  }

  core::Status start(std::span<const ObjectId> tips) {
    // Without generations every commit outside the commit-graph is read before the first one
    // is walked, so they are all read at once up front, on several threads.
    auto found = read_outside_graph(
        objects_, tips, [&](const ObjectId &id) { return graph_ && graph_->find(id); },
        std::clamp(std::thread::hardware_concurrency(), 1u, kReadingThreads));
    if (!found.ok()) return found.error();
    outside_ = std::move(*found);
    node_of_outside_ = Zeroed<std::uint32_t>(outside_.numbers());
    TRY(count_children_in_graph());
    std::vector<std::uint32_t> starts;
    std::unordered_set<std::uint32_t> started; // a repeated tip is one start
    std::uint32_t lowest = kUnknown;
    for (const ObjectId &tip : tips) {
      auto node = node_for(tip);
      if (!node.ok()) return node.error();
      if (!started.insert(*node).second) continue;
      starts.push_back(*node);
      lowest = std::min(lowest, nodes_[*node].generation);
    }
    TRY(count_children_down_to(lowest));
    for (const std::uint32_t n : starts) {
      if (nodes_[n].indegree == 0) make_ready(n);
    }
    // Every tip a child of another commit: only parents that lead in a circle do that. When the
    // start has expanded every commit already (a commit-graph without generations to stop at), a
    // circle anywhere is found now, before a commit is handed out.
    const bool all_expanded = graph_ && outside_.numbers() == 0 && pending_.empty();
    if ((ready_.empty() && !starts.empty()) || (all_expanded && !acyclic(starts))) {
      if (graph_) return damaged();
      return circle();
    }
    return core::ok();
  }

  core::Result<std::size_t> next(std::size_t limit, const WalkSink &each) override {
    std::size_t walked = 0;
    std::vector<ObjectId> parents;
    while (walked < limit && !ready_.empty()) {
      const std::uint32_t n = ready_.top().node;
      ready_.pop();
      TRY(expand(n));
      parents.clear();
      const Node &node = nodes_[n];
      for (std::uint32_t e = 0; e < node.edge_count; ++e) {
        parents.push_back(nodes_[edges_[node.edges + e]].id);
      }
      each(node.id, parents);
      ++walked;
      ++walked_all_;
      const std::uint32_t first = nodes_[n].edges;
      const std::uint32_t count = nodes_[n].edge_count;
      for (std::uint32_t e = 0; e < count; ++e) {
        const std::uint32_t p = edges_[first + e];
        TRY(count_children_down_to(nodes_[p].generation));
        if (--nodes_[p].indegree == 0) make_ready(p);
      }
    }
    // Every commit reached is walked once nothing is ready, unless parents lead in a circle:
    // such a history is not complete, whatever was walked of it.
    if (ready_.empty() && walked_all_ != nodes_.size()) {
      if (graph_) return damaged();
      return circle();
    }
    return walked;
  }

  // Whether the walk failed on a commit-graph that does not add up.
  bool graph_damaged() const { return graph_damaged_; }

private:
  struct Ready {
    std::int64_t time;
    std::uint64_t order;
    std::uint32_t node;
    // Newest first; among equal times, the one made ready first.
    bool operator<(const Ready &o) const {
      return time != o.time ? time < o.time : order > o.order;
    }
  };
  struct Pending {
    std::uint32_t generation;
    std::uint32_t node;
    bool operator<(const Pending &o) const { return generation < o.generation; }
  };

  void make_ready(std::uint32_t n) { ready_.push(Ready{nodes_[n].time, made_ready_++, n}); }

  // Whether every node, all expanded, is reached from the tips in an order with children first.
  bool acyclic(const std::vector<std::uint32_t> &starts) const {
    std::vector<std::uint32_t> indegree(nodes_.size());
    for (std::size_t n = 0; n < nodes_.size(); ++n) indegree[n] = nodes_[n].indegree;
    std::vector<std::uint32_t> free;
    for (const std::uint32_t n : starts) {
      if (indegree[n] == 0) free.push_back(n);
    }
    std::size_t reached = 0;
    while (!free.empty()) {
      const std::uint32_t n = free.back();
      free.pop_back();
      ++reached;
      for (std::uint32_t e = 0; e < nodes_[n].edge_count; ++e) {
        const std::uint32_t p = edges_[nodes_[n].edges + e];
        if (--indegree[p] == 0) free.push_back(p);
      }
    }
    return reached == nodes_.size();
  }

  // Expands every discovered commit of generation `level` or more.
  core::Status count_children_down_to(std::uint32_t level) {
    while (!pending_.empty() && pending_.top().generation >= level) {
      const std::uint32_t n = pending_.top().node;
      pending_.pop();
      TRY(expand(n));
    }
    return core::ok();
  }

  // Counts the children that commits read up front have in the commit-graph. Those commits
  // are above every known generation, so all their children are counted before the first
  // commit is walked anyway. Each entry of `known` is one such child.
  core::Status count_children_in_graph() {
    for (const std::vector<ObjectId> &known : outside_.known) {
      for (const ObjectId &id : known) {
        auto n = node_for(id);
        if (!n.ok()) return n.error();
        ++nodes_[*n].indegree;
      }
    }
    return core::ok();
  }

  // The node of the commit read up front as `number`, made when first reached: its children
  // were all counted while reading.
  std::uint32_t node_outside(std::uint32_t number) {
    std::uint32_t &known = node_of_outside_[number];
    if (known != 0) return known - 1;
    Node node;
    node.time = outside_.commit(number).time;
    node.id = outside_.id(number);
    node.position = number;
    node.outside = true;
    node.indegree = outside_.children(number);
    const auto n = static_cast<std::uint32_t>(nodes_.size());
    nodes_.push_back(node);
    known = n + 1;
    return n;
  }

  // Finds a commit's parents, reaching each; a commit-graph commit is counted as their child
  // (those read up front were counted while reading).
  core::Status expand(std::uint32_t n) {
    if (nodes_[n].expanded) return core::ok();
    nodes_[n].expanded = true;
    if (nodes_[n].outside) {
      const OutsideGraph::Commit &commit = outside_.commit(nodes_[n].position);
      const std::span<const std::uint32_t> parents = outside_.parents_of(nodes_[n].position);
      const auto first = static_cast<std::uint32_t>(edges_.size());
      for (const std::uint32_t parent : parents) {
        std::uint32_t p = 0;
        if (parent & OutsideGraph::kKnown) {
          auto in_graph =
              node_for(outside_.known[commit.thread][parent & ~OutsideGraph::kKnown]);
          if (!in_graph.ok()) return in_graph.error();
          p = *in_graph;
        } else {
          p = node_outside(parent);
        }
        edges_.push_back(p);
      }
      nodes_[n].edges = first;
      nodes_[n].edge_count = static_cast<std::uint32_t>(parents.size());
      return core::ok();
    }
    CommitGraph::Entry entry;
    positions_.clear();
    if (!graph_->read(nodes_[n].position, entry, positions_)) return damaged();
    nodes_[n].edges = static_cast<std::uint32_t>(edges_.size());
    nodes_[n].edge_count = static_cast<std::uint32_t>(positions_.size());
    for (const Position pos : positions_) {
      auto p = node_at(pos);
      if (!p.ok()) return p.error();
      // A parent ranks below its child: parents that lead back up form a cycle, which would
      // end the walk early with its commits never ready.
      const std::uint32_t parent = nodes_[*p].generation;
      const std::uint32_t child = nodes_[n].generation;
      if (child != kUnknown && parent != kUnknown && parent >= child && child < kGenerationCap) {
        return damaged();
      }
      edges_.push_back(*p);
      ++nodes_[*p].indegree;
    }
    return core::ok();
  }

  static core::Error circle() {
    return core::make_error("The repository's commits name their parents in a circle.");
  }

  core::Error damaged() {
    graph_damaged_ = true;
    return core::make_error("The repository's commit-graph file is damaged.");
  }

  std::uint32_t add(Node node) {
    const auto n = static_cast<std::uint32_t>(nodes_.size());
    pending_.push(Pending{node.generation, n});
    nodes_.push_back(std::move(node));
    return n;
  }

  core::Result<std::uint32_t> node_at(Position pos) {
    if (pos >= by_position_.size()) return damaged();
    if (by_position_[pos] != kNone) return by_position_[pos];
    Node node;
    CommitGraph::Entry entry;
    positions_scratch_.clear();
    if (!graph_->read(pos, entry, positions_scratch_)) return damaged();
    node.id = graph_->id(pos);
    node.time = entry.time;
    node.generation = entry.generation == 0 ? kUnknown : entry.generation;
    node.position = pos;
    return by_position_[pos] = add(std::move(node));
  }

  core::Result<std::uint32_t> node_for(const ObjectId &id) {
    if (graph_) {
      if (const auto pos = graph_->find(id)) return node_at(*pos);
    }
    if (std::uint32_t number = 0; outside_.number_of(id, number)) return node_outside(number);
    // Every commit outside the commit-graph that the walk can reach was read at its start.
    return core::make_error("The commit {} was not read.", id.hex());
  }

  std::filesystem::path objects_;
  std::optional<CommitGraph> graph_;
  std::vector<Node> nodes_;
  std::vector<std::uint32_t> edges_;
  std::vector<std::uint32_t> by_position_;
  // The commits read up front, and the node of each (plus one; 0 before it is reached).
  OutsideGraph outside_;
  Zeroed<std::uint32_t> node_of_outside_;
  std::priority_queue<Pending> pending_;
  std::priority_queue<Ready> ready_;
  std::uint64_t made_ready_ = 0;
  std::vector<Position> positions_;
  std::vector<Position> positions_scratch_;
  std::size_t walked_all_ = 0;
  bool graph_damaged_ = false;
};

} // namespace

core::Result<std::unique_ptr<HistoryWalker>> lazy_walk(repository::Repository repo,
                                                       std::span<const ObjectId> tips) {
  repository::use_library();
  std::optional<CommitGraph> graph;
  const auto objects = std::filesystem::path(git_repository_commondir(repo.get())) / "objects";
  // A shallow repository's cut parents are not in its commit-graph's terms.
  if (!git_repository_is_shallow(repo.get())) graph = CommitGraph::open(objects);
  const bool graphed = graph.has_value();
  auto walker = std::make_unique<Walker>(objects, std::move(graph));
  core::Status started = walker->start(tips);
  // A commit-graph found damaged before the first commit is handed out is passed by, as one
  // that cannot be opened is: the commits themselves are read instead.
  if (!started.ok() && graphed && walker->graph_damaged()) {
    walker = std::make_unique<Walker>(objects, std::nullopt);
    started = walker->start(tips);
  }
  if (!started.ok()) return std::move(started).error().context("walk the history");
  return std::unique_ptr<HistoryWalker>(std::move(walker));
}

} // namespace terminal_host::git
