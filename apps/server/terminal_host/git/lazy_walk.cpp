#include "apps/server/terminal_host/git/lazy_walk.h"

#include <git2/sys/odb_backend.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <queue>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "apps/server/terminal_host/git/commit_graph.h"
#include "apps/server/terminal_host/git/mapped_file.h"
#include "apps/server/terminal_host/git/packed_commits.h"

namespace terminal_host::git {

namespace {

// Reading commits' parents and commit times from the object database, for walks that have no
// commit-graph to read them from. The library's commit objects are not built and its object
// cache is passed by: a walk reads every commit once, so caching them only evicts what other
// jobs use, and its locks and hashing cost more than the read. Commits a pack holds whole are
// read in place (`PackedCommits`); deltas through the library's pack backend directly; loose
// ones and those of alternates through the object database. Blocking.

class OdbCommitReader {
public:
  // A reader of the objects folder `objects` (its own handles: one reader per thread) that
  // reads the commits `packed` holds whole through it first.
  static core::Result<OdbCommitReader> open(const std::filesystem::path &objects,
                                            std::shared_ptr<const PackedCommits> packed);

  // Sets `time` to the commit's committer time (0 when it has none readable) and appends its
  // parents in the commit's order. `slot` is the commit's in `packed`, or `kNoSlot`.
  static constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();
  core::Status read(const ObjectId &id, std::uint32_t slot, std::int64_t &time,
                    std::vector<ObjectId> &parents);

private:
  struct FreeBackend {
    void operator()(git_odb_backend *backend) const;
  };
  repository::Odb odb_;
  std::unique_ptr<git_odb_backend, FreeBackend> packs_;
  std::shared_ptr<const PackedCommits> packed_;
  // Not movable (zlib points back at it): on the heap.
  std::unique_ptr<PackedCommits::Inflater> inflater_;
  std::string text_;
};

// Zeroed flat arrays, whose pages the system hands out only when first touched: a walk sized
// for every slot of a big repository but reading few commits costs little.
template <class T> class Zeroed {
  static_assert(std::is_trivial_v<T>);

public:
  Zeroed() = default;
  explicit Zeroed(std::size_t count)
      : data_(count ? static_cast<T *>(std::calloc(count, sizeof(T))) : nullptr) {
    if (count && !data_) throw std::bad_alloc();
  }
  T &operator[](std::size_t i) { return data_.get()[i]; }
  const T &operator[](std::size_t i) const { return data_.get()[i]; }

private:
  struct Free {
    void operator()(T *p) const { std::free(p); }
  };
  std::unique_ptr<T, Free> data_;
};

// The commits read by `read_outside_graph`. A commit a pack's index names is numbered by its
// slot; any other after the slots, in the order found. What is known of a commit lies in flat
// arrays under its number, so the reading threads share no table of ids.
struct OutsideGraph {
  // A parent is the number of a commit read, or with `kKnown` added, an index into the reading
  // thread's `known` (commits of the commit-graph).
  static constexpr std::uint32_t kKnown = std::uint32_t{1} << 31;
  // In `marks`: the commit is a start. The rest counts the commit's children read.
  static constexpr std::uint32_t kStart = std::uint32_t{1} << 31;
  struct Commit {
    std::int64_t time;
    // The commit's parents: in `parents[thread]` from `first` on.
    std::uint32_t first;
    std::uint16_t count;
    std::uint16_t thread;
  };

  std::shared_ptr<const PackedCommits> packed;
  std::uint32_t slots = 0;
  // By slot; a slot's mark is not 0 once its commit is found, and its commit set once read.
  Zeroed<std::uint32_t> marks;
  Zeroed<Commit> packed_commits;
  // Commits outside the packs, from number `slots` on.
  std::vector<ObjectId> other_ids;
  std::vector<Commit> other_commits;
  std::vector<std::uint32_t> other_marks;
  boost::unordered_flat_map<ObjectId, std::uint32_t, ObjectIdHash> other_numbers;
  // Of each reading thread.
  std::vector<std::vector<std::uint32_t>> parents;
  std::vector<std::vector<ObjectId>> known;

  std::uint32_t numbers() const { return slots + static_cast<std::uint32_t>(other_ids.size()); }
  const Commit &commit(std::uint32_t n) const {
    return n < slots ? packed_commits[n] : other_commits[n - slots];
  }
  std::uint32_t children(std::uint32_t n) const {
    return (n < slots ? marks[n] : other_marks[n - slots]) & ~kStart;
  }
  ObjectId id(std::uint32_t n) const { return n < slots ? packed->id(n) : other_ids[n - slots]; }
  std::span<const std::uint32_t> parents_of(std::uint32_t n) const {
    const Commit &c = commit(n);
    return std::span<const std::uint32_t>(parents[c.thread]).subspan(c.first, c.count);
  }
  // The number of a commit read.
  bool number_of(const ObjectId &id, std::uint32_t &n) const {
    if (packed && packed->locate(id, n) && marks[n] != 0) return true;
    const auto it = other_numbers.find(id);
    if (it == other_numbers.end()) return false;
    n = it->second;
    return true;
  }
};

// Parses the header of a commit's text: the parents in order and the committer's time.
core::Status parse_walked_commit_header(const ObjectId &id, std::string_view text,
                                        std::int64_t &time, std::vector<ObjectId> &parents) {
  bool timed = false;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty()) break; // the message follows the header
    if (line.starts_with("parent ")) {
      const auto parent = ObjectId::sha1_hex(line.substr(7));
      if (!parent) {
        return core::make_error("The commit {} names a parent that is not an id.", id.hex());
      }
      parents.push_back(*parent);
    } else if (line.starts_with("committer ")) {
      // "committer Name <mail> 1700000000 +0000": the time follows the last '>'.
      const std::size_t mail = line.rfind('>');
      const char *first = mail == std::string_view::npos ? line.end() : line.data() + mail + 1;
      while (first < line.end() && *first == ' ')
        ++first;
      timed = std::from_chars(first, line.end(), time).ec == std::errc{};
      break; // parents come before the committer; the rest of the header is not needed
    }
  }
  // A commit without a readable time sorts as the oldest, as git does.
  if (!timed) time = 0;
  return core::ok();
}

void OdbCommitReader::FreeBackend::operator()(git_odb_backend *backend) const {
  backend->free(backend);
}

core::Result<OdbCommitReader> OdbCommitReader::open(const std::filesystem::path &objects,
                                                    std::shared_ptr<const PackedCommits> packed) {
  OdbCommitReader reader;
  reader.packed_ = std::move(packed);
  reader.inflater_ = std::make_unique<PackedCommits::Inflater>();
  git_odb *odb = nullptr;
  if (const int rc = git_odb_open(&odb, objects.c_str()); rc < 0)
    return repository::library_error(rc);
  reader.odb_.reset(odb);
  git_odb_backend *packs = nullptr;
  if (const int rc = git_odb_backend_pack(&packs, objects.c_str()); rc < 0) {
    return repository::library_error(rc);
  }
  reader.packs_.reset(packs);
  return reader;
}

core::Status OdbCommitReader::read(const ObjectId &id, std::uint32_t slot, std::int64_t &time,
                                   std::vector<ObjectId> &parents) {
  // Most commits of a walked history lie whole in a pack: read in place, with no lock.
  if (packed_ && slot != kNoSlot && packed_->read(slot, *inflater_, text_)) {
    return parse_walked_commit_header(id, text_, time, parents);
  }
  const git_oid oid = id.to_git();
  void *data = nullptr;
  std::size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  int rc = packs_->read(&data, &size, &type, packs_.get(), &oid);
  if (rc == 0) {
    core::Status parsed =
        type == GIT_OBJECT_COMMIT
            ? parse_walked_commit_header(id, {static_cast<const char *>(data), size}, time, parents)
            : core::make_error("The object {} is not a commit.", id.hex());
    git_odb_backend_data_free(packs_.get(), data);
    return parsed;
  }
  if (rc != GIT_ENOTFOUND) {
    return repository::library_error(rc).context(fmt::format("read the commit {}", id.hex()));
  }
  // Loose, in an alternate, or in a pack made since the reader opened.
  git_odb_object *raw = nullptr;
  if (rc = git_odb_read(&raw, odb_.get(), &oid); rc < 0) {
    return repository::library_error(rc).context(fmt::format("read the commit {}", id.hex()));
  }
  const repository::Owned<git_odb_object, git_odb_object_free> object(raw);
  if (git_odb_object_type(object.get()) != GIT_OBJECT_COMMIT) {
    return core::make_error("The object {} is not a commit.", id.hex());
  }
  return parse_walked_commit_header(id,
                                    {static_cast<const char *>(git_odb_object_data(object.get())),
                                     git_odb_object_size(object.get())},
                                    time, parents);
}

// What the threads of one `read_outside_graph` share. A commit found in a pack is claimed by
// the thread whose count of its children goes up from nothing, with no lock; the lock guards the
// commits outside the packs and the work handed between threads.
struct OutsideGraphReading {
  OutsideGraph found;
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<std::uint32_t> todo; // found, not yet taken by a thread
  unsigned threads = 0;
  unsigned idle = 0;
  // Threads out of work, asleep or not, for threads that look without the lock whether to hand
  // work on.
  std::atomic<unsigned> waiting{0};
  // `todo.size()`, for threads out of work that look without the lock.
  std::atomic<std::size_t> available{0};
  bool over = false;
  std::atomic<bool> stop{false};
  std::optional<core::Error> failed;

  // The number of `id`, counting one more child of it unless `start`; `fresh` when this call
  // found it first.
  std::uint32_t claim(const ObjectId &id, bool start, bool &fresh) {
    std::uint32_t slot = 0;
    if (found.packed && found.packed->locate(id, slot)) {
      std::atomic_ref<std::uint32_t> mark(found.marks[slot]);
      fresh = (start ? mark.fetch_or(OutsideGraph::kStart, std::memory_order_relaxed)
                     : mark.fetch_add(1, std::memory_order_relaxed)) == 0;
      return slot;
    }
    const std::lock_guard lock(mutex);
    const auto [at, inserted] = found.other_numbers.try_emplace(id, found.numbers());
    fresh = inserted;
    if (inserted) {
      found.other_ids.push_back(id);
      found.other_commits.push_back({});
      found.other_marks.push_back(0);
    }
    std::uint32_t &mark = found.other_marks[at->second - found.slots];
    if (start) mark |= OutsideGraph::kStart;
    else ++mark;
    return at->second;
  }

  void fail(core::Error error) {
    const std::lock_guard lock(mutex);
    if (!failed) failed = std::move(error);
    stop = true;
    wake.notify_all();
  }
};

// How often a thread out of work gives way to others while it looks for work handed on, before
// it sleeps.
constexpr int kAwakeWaits = 200;

void read_outside_graph_on(OutsideGraphReading &s, std::uint16_t thread, OdbCommitReader &reader,
                           const std::function<bool(const ObjectId &)> &known) {
  OutsideGraph &found = s.found;
  std::vector<std::uint32_t> &parents_out = found.parents[thread];
  std::vector<ObjectId> &known_out = found.known[thread];
  // Found by this thread and not yet read, the next on top: a thread goes on down a line of
  // first parents and hands the older rest to threads that wait.
  std::vector<std::uint32_t> mine;
  std::vector<ObjectId> parents;
  std::vector<std::uint32_t> fresh_parents;
  for (;;) {
    if (s.stop.load(std::memory_order_relaxed)) return;
    std::uint32_t number = 0;
    if (mine.empty()) {
      s.waiting.fetch_add(1, std::memory_order_relaxed);
      // Work is handed on often and soon after a thread runs out (a line of descent ends where
      // another thread has been): waiting for it awake a while spares the sleeps and wakes, which
      // on a busy machine take longer than the reading.
      for (int spin = 0; spin < kAwakeWaits && s.available.load(std::memory_order_relaxed) == 0 &&
                         !s.stop.load(std::memory_order_relaxed);
           ++spin) {
        std::this_thread::yield();
      }
      std::unique_lock lock(s.mutex);
      ++s.idle;
      if (s.idle == s.threads && s.todo.empty()) {
        s.over = true;
        s.wake.notify_all();
      }
      s.wake.wait(lock, [&] { return s.over || s.failed || !s.todo.empty(); });
      if (s.over || s.failed) return;
      --s.idle;
      s.waiting.fetch_sub(1, std::memory_order_relaxed);
      number = s.todo.back();
      s.todo.pop_back();
      s.available.store(s.todo.size(), std::memory_order_relaxed);
    } else {
      if (mine.size() > 1 && s.waiting.load(std::memory_order_relaxed) > 0) {
        const std::size_t given = mine.size() / 2;
        const std::lock_guard lock(s.mutex);
        s.todo.insert(s.todo.end(), mine.begin(), mine.begin() + given);
        s.available.store(s.todo.size(), std::memory_order_relaxed);
        // Only threads asleep need waking.
        if (s.idle > 0) s.wake.notify_all();
        mine.erase(mine.begin(), mine.begin() + given);
      }
      number = mine.back();
      mine.pop_back();
    }
    ObjectId id;
    if (number < found.slots) {
      id = found.packed->id(number);
    } else {
      const std::lock_guard lock(s.mutex);
      id = found.other_ids[number - found.slots];
    }
    parents.clear();
    std::int64_t time = 0;
    core::Status read = reader.read(
        id, number < found.slots ? number : OdbCommitReader::kNoSlot, time, parents);
    if (read.ok() && parents.size() > std::numeric_limits<std::uint16_t>::max()) {
      read = core::make_error("The commit {} has too many parents.", id.hex());
    }
    // Once one commit cannot be read the walk fails: the rest is not worth reading.
    if (!read.ok()) return s.fail(std::move(read).error());
    OutsideGraph::Commit commit;
    commit.time = time;
    commit.first = static_cast<std::uint32_t>(parents_out.size());
    commit.count = static_cast<std::uint16_t>(parents.size());
    commit.thread = thread;
    fresh_parents.clear();
    for (const ObjectId &parent : parents) {
      // The commit-graph is asked without the lock: it is read-only.
      if (known(parent)) {
        parents_out.push_back(OutsideGraph::kKnown |
                              static_cast<std::uint32_t>(known_out.size()));
        known_out.push_back(parent);
        continue;
      }
      bool fresh = false;
      const std::uint32_t n = s.claim(parent, false, fresh);
      parents_out.push_back(n);
      if (fresh) fresh_parents.push_back(n);
    }
    if (parents_out.size() >= OutsideGraph::kKnown) {
      return s.fail(core::make_error("The history has more commits than can be walked."));
    }
    if (number < found.slots) {
      found.packed_commits[number] = commit;
    } else {
      const std::lock_guard lock(s.mutex);
      found.other_commits[number - found.slots] = commit;
    }
    // The first parent on top.
    mine.insert(mine.end(), fresh_parents.rbegin(), fresh_parents.rend());
  }
}

// Reads every commit reachable from `starts` without passing through one that `known` claims
// (the commit-graph's), on up to `threads` threads, each following a line of first parents and
// handing other parents to threads that wait. `known` is called from every thread.
core::Result<OutsideGraph> read_outside_graph(const std::filesystem::path &objects,
                                              std::span<const ObjectId> starts,
                                              const std::function<bool(const ObjectId &)> &known,
                                              unsigned threads) {
  OutsideGraphReading s;
  std::vector<ObjectId> unknown;
  for (const ObjectId &start : starts) {
    if (!known(start)) unknown.push_back(start);
  }
  if (unknown.empty()) return std::move(s.found);
  s.threads = std::max(1u, std::min(threads, unsigned{std::numeric_limits<std::uint16_t>::max()}));
  OutsideGraph &found = s.found;
  found.packed = PackedCommits::open(objects);
  found.slots = found.packed->count();
  found.marks = Zeroed<std::uint32_t>(found.slots);
  found.packed_commits = Zeroed<OutsideGraph::Commit>(found.slots);
  found.parents.resize(s.threads);
  found.known.resize(s.threads);
  for (const ObjectId &start : unknown) {
    bool fresh = false;
    const std::uint32_t number = s.claim(start, true, fresh);
    if (fresh) s.todo.push_back(number);
  }
  // Taken from the back: the first start first.
  std::reverse(s.todo.begin(), s.todo.end());
  s.available = s.todo.size();
  std::vector<OdbCommitReader> readers;
  for (unsigned t = 0; t < s.threads; ++t) {
    auto reader = OdbCommitReader::open(objects, found.packed);
    if (!reader.ok()) return std::move(reader).error();
    readers.push_back(std::move(*reader));
  }
  {
    std::vector<std::jthread> helpers;
    for (unsigned t = 1; t < s.threads; ++t) {
      helpers.emplace_back([&, t] {
        read_outside_graph_on(s, static_cast<std::uint16_t>(t), readers[t], known);
      });
    }
    read_outside_graph_on(s, 0, readers[0], known);
  }
  if (s.failed) return std::move(*s.failed);
  if (found.numbers() >= OutsideGraph::kKnown) {
    return core::make_error("The history has more commits than can be walked.");
  }
  return std::move(s.found);
}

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
