#include "apps/server/terminal_host/git/lazy_walk.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <limits>
#include <optional>
#include <queue>
#include <unordered_map>
#include <vector>

#include "apps/server/terminal_host/git/commit_graph.h"

namespace terminal_host::git {

namespace {

using Position = CommitGraph::Position;
using OdbObject = Owned<git_odb_object, git_odb_object_free>;
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
// Commits outside the commit-graph, or in one without generations, rank above every known
// generation: counting down to any known generation counts all of them first.
constexpr std::uint32_t kUnknown = std::numeric_limits<std::uint32_t>::max();

struct Node {
  ObjectId id;
  std::int64_t time = 0;
  std::uint32_t generation = kUnknown;
  Position position = kNone;
  // Parent ids kept from the object database for commits outside the graph.
  std::uint32_t odb_parents = 0;
  std::uint32_t odb_parent_count = 0;
  // The parent nodes, once expanded.
  std::uint32_t edges = 0;
  std::uint32_t edge_count = 0;
  // Children counted and not yet walked.
  std::uint32_t indegree = 0;
  bool expanded = false;
};

// Kahn's order over the reachable commits with the newest commit time chosen among the ready
// ones. A commit is ready once every child has been walked; its count of children is final
// once every commit of a higher generation has been expanded, since a child's generation is
// always above its parent's.
class Walker final : public HistoryWalker {
public:
  Walker(Repository repo, std::optional<CommitGraph> graph)
      : repo_(std::move(repo)), graph_(std::move(graph)) {
    if (graph_) by_position_.assign(graph_->count(), kNone);
  }

  core::Status start(std::span<const ObjectId> tips) {
    std::vector<std::uint32_t> starts;
    std::uint32_t lowest = kUnknown;
    for (const ObjectId& tip : tips) {
      auto node = node_for(tip);
      if (!node.ok()) return node.error();
      if (std::find(starts.begin(), starts.end(), *node) != starts.end()) continue;
      starts.push_back(*node);
      lowest = std::min(lowest, nodes_[*node].generation);
    }
    TRY(count_children_down_to(lowest));
    for (const std::uint32_t n : starts) {
      if (nodes_[n].indegree == 0) make_ready(n);
    }
    return core::ok();
  }

  core::Result<std::size_t> next(std::size_t limit, const WalkSink& each) override {
    std::size_t walked = 0;
    std::vector<ObjectId> parents;
    while (walked < limit && !ready_.empty()) {
      const std::uint32_t n = ready_.top().node;
      ready_.pop();
      TRY(expand(n));
      parents.clear();
      const Node& node = nodes_[n];
      for (std::uint32_t e = 0; e < node.edge_count; ++e) {
        parents.push_back(nodes_[edges_[node.edges + e]].id);
      }
      each(node.id, parents);
      ++walked;
      const std::uint32_t first = nodes_[n].edges;
      const std::uint32_t count = nodes_[n].edge_count;
      for (std::uint32_t e = 0; e < count; ++e) {
        const std::uint32_t p = edges_[first + e];
        TRY(count_children_down_to(nodes_[p].generation));
        if (--nodes_[p].indegree == 0) make_ready(p);
      }
    }
    return walked;
  }

private:
  struct Ready {
    std::int64_t time;
    std::uint64_t order;
    std::uint32_t node;
    // Newest first; among equal times, the one made ready first.
    bool operator<(const Ready& o) const {
      return time != o.time ? time < o.time : order > o.order;
    }
  };
  struct Pending {
    std::uint32_t generation;
    std::uint32_t node;
    bool operator<(const Pending& o) const { return generation < o.generation; }
  };

  void make_ready(std::uint32_t n) { ready_.push(Ready{nodes_[n].time, made_ready_++, n}); }

  // Expands every discovered commit of generation `level` or more.
  core::Status count_children_down_to(std::uint32_t level) {
    while (!pending_.empty() && pending_.top().generation >= level) {
      const std::uint32_t n = pending_.top().node;
      pending_.pop();
      TRY(expand(n));
    }
    return core::ok();
  }

  // Finds the commit's parents, discovering each, and counts the commit as their child.
  core::Status expand(std::uint32_t n) {
    if (nodes_[n].expanded) return core::ok();
    nodes_[n].expanded = true;
    std::vector<std::uint32_t> parents;
    if (nodes_[n].position != kNone) {
      CommitGraph::Entry entry;
      positions_.clear();
      if (!graph_->read(nodes_[n].position, entry, positions_)) return damaged();
      for (const Position pos : positions_) {
        auto p = node_at(pos);
        if (!p.ok()) return p.error();
        parents.push_back(*p);
      }
    } else {
      for (std::uint32_t i = 0; i < nodes_[n].odb_parent_count; ++i) {
        const ObjectId id = odb_parents_[nodes_[n].odb_parents + i];
        auto p = node_for(id);
        if (!p.ok()) return p.error();
        parents.push_back(*p);
      }
    }
    nodes_[n].edges = static_cast<std::uint32_t>(edges_.size());
    nodes_[n].edge_count = static_cast<std::uint32_t>(parents.size());
    for (const std::uint32_t p : parents) {
      edges_.push_back(p);
      ++nodes_[p].indegree;
    }
    return core::ok();
  }

  core::Error damaged() const {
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

  core::Result<std::uint32_t> node_for(const ObjectId& id) {
    if (graph_) {
      if (const auto pos = graph_->find(id)) return node_at(*pos);
    }
    if (const auto it = by_id_.find(id); it != by_id_.end()) return it->second;
    Node node;
    node.id = id;
    node.odb_parents = static_cast<std::uint32_t>(odb_parents_.size());
    TRY(read_commit(id, node.time, odb_parents_));
    node.odb_parent_count = static_cast<std::uint32_t>(odb_parents_.size() - node.odb_parents);
    const std::uint32_t n = add(std::move(node));
    by_id_.emplace(id, n);
    return n;
  }

  // Reads the commit's parents and commit time from its header in the object database,
  // without building the library's commit object.
  core::Status read_commit(const ObjectId& id, std::int64_t& time, std::vector<ObjectId>& parents) {
    if (!odb_) {
      git_odb* raw = nullptr;
      if (const int rc = git_repository_odb(&raw, repo_.get()); rc < 0) return library_error(rc);
      odb_.reset(raw);
    }
    const git_oid oid = id.to_git();
    git_odb_object* raw = nullptr;
    if (const int rc = git_odb_read(&raw, odb_.get(), &oid); rc < 0) {
      return library_error(rc).context(fmt::format("read the commit {}", id.hex()));
    }
    const OdbObject object(raw);
    const std::string_view text(static_cast<const char*>(git_odb_object_data(object.get())),
                                git_odb_object_size(object.get()));
    if (git_odb_object_type(object.get()) != GIT_OBJECT_COMMIT) {
      return core::make_error("The object {} is not a commit.", id.hex());
    }
    bool timed = false;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = std::min(text.find('\n', at), text.size());
      const std::string_view line = text.substr(at, end - at);
      at = end + 1;
      if (line.empty()) break;  // the message follows the header
      if (line.starts_with("parent ")) {
        git_oid parent;
        if (line.size() != 7 + GIT_OID_HEXSZ || git_oid_fromstrn(&parent, line.data() + 7, GIT_OID_HEXSZ) < 0) {
          return core::make_error("The commit {} names a parent that is not an id.", id.hex());
        }
        parents.push_back(ObjectId::of(parent));
      } else if (line.starts_with("committer ")) {
        // "committer Name <mail> 1700000000 +0000": the time follows the last '>'.
        const std::size_t mail = line.rfind('>');
        const char* first = mail == std::string_view::npos ? line.end() : line.data() + mail + 1;
        while (first < line.end() && *first == ' ') ++first;
        timed = std::from_chars(first, line.end(), time).ec == std::errc{};
      }
    }
    // A commit without a readable time sorts as the oldest, as git does.
    if (!timed) time = 0;
    return core::ok();
  }

  Repository repo_;
  Odb odb_;
  std::optional<CommitGraph> graph_;
  std::vector<Node> nodes_;
  std::vector<std::uint32_t> edges_;
  std::vector<ObjectId> odb_parents_;
  std::vector<std::uint32_t> by_position_;
  std::unordered_map<ObjectId, std::uint32_t, ObjectIdHash> by_id_;
  std::priority_queue<Pending> pending_;
  std::priority_queue<Ready> ready_;
  std::uint64_t made_ready_ = 0;
  std::vector<Position> positions_;
  std::vector<Position> positions_scratch_;
};

} // namespace

core::Result<std::unique_ptr<HistoryWalker>> lazy_walk(Repository repo,
                                                       std::span<const ObjectId> tips) {
  use_library();
  std::optional<CommitGraph> graph;
  // A shallow repository's cut parents are not in its commit-graph's terms.
  if (!git_repository_is_shallow(repo.get())) {
    graph = CommitGraph::open(std::filesystem::path(git_repository_commondir(repo.get())) /
                              "objects");
  }
  auto walker = std::make_unique<Walker>(std::move(repo), std::move(graph));
  if (auto started = walker->start(tips); !started.ok()) {
    return std::move(started).error().context("walk the history");
  }
  return std::unique_ptr<HistoryWalker>(std::move(walker));
}

} // namespace terminal_host::git
