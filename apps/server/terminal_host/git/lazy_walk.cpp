#include "apps/server/terminal_host/git/lazy_walk.h"

#include <git2/sys/odb_backend.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <queue>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "apps/server/terminal_host/git/commit_graph.h"
#include "apps/server/terminal_host/git/mapped_file.h"

namespace terminal_host::git {

namespace {

constexpr std::size_t kPackHash = 20;
// "\377tOc", version 2, then 256 fan-out counts.
constexpr std::size_t kIndexHeader = 8 + 256 * 4;
// Names, checksums and offsets of each entry.
constexpr std::size_t kIndexEntry = kPackHash + 4 + 4;
// The pack's and the index's own checksums.
constexpr std::size_t kIndexTrailer = 2 * kPackHash;
constexpr std::size_t kPackHeader = 12;
constexpr int kCommitType = 1;
// A larger commit is left to the object database rather than trusted to a damaged entry's size.
constexpr std::uint64_t kLargestCommit = std::uint64_t{64} << 20;

// The commits a repository's packs hold whole, read in place for walks that read every commit:
// the pack indexes (version 2) and the packs are mapped read-only and shared, and each reading
// thread inflates with its own stream, so readers on several threads never wait on each other.
// A commit stored as a delta, in an index of another version or outside the packs is not read
// here: the object database reads it. Outside input: every offset and size is checked, and a
// pack whose index does not add up is not used. Blocking.
class PackedCommits {
public:
  // The packs of the objects folder `objects` ("pack/*.idx", each with its ".pack").
  static std::shared_ptr<const PackedCommits> open(const std::filesystem::path &objects);

  // The inflating stream of one reading thread.
  class Inflater {
  public:
    Inflater();
    Inflater(const Inflater &) = delete;
    Inflater &operator=(const Inflater &) = delete;
    ~Inflater();

  private:
    friend class PackedCommits;
    z_stream stream_{};
    bool ready_ = false;
  };

  // The text of the commit `id` in `text`, when a pack holds it whole and its stream inflates
  // to the size its entry gives; false otherwise (also for any other kind of object).
  bool read(const ObjectId &id, Inflater &inflater, std::string &text) const;

private:
  struct Pack {
    std::unique_ptr<MappedFile> index;
    std::unique_ptr<MappedFile> pack;
    std::uint32_t count = 0;
    const std::uint8_t *fanout = nullptr;
    const std::uint8_t *names = nullptr;
    const std::uint8_t *offsets = nullptr;
    const std::uint8_t *large = nullptr;
    std::size_t large_count = 0;

    // The entry's offset in the pack, when this index names `id`.
    bool find(const std::uint8_t *id, std::uint64_t &offset) const;
  };
  static bool parse(Pack &pack);
  static bool inflate_commit(const Pack &pack, std::uint64_t offset, Inflater &inflater,
                             std::string &text);

  std::vector<Pack> packs_;
};

PackedCommits::Inflater::Inflater() { ready_ = inflateInit(&stream_) == Z_OK; }

PackedCommits::Inflater::~Inflater() {
  if (ready_) inflateEnd(&stream_);
}

std::shared_ptr<const PackedCommits> PackedCommits::open(const std::filesystem::path &objects) {
  auto out = std::make_shared<PackedCommits>();
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator(objects / "pack", error)) {
    const std::filesystem::path &path = entry.path();
    if (path.extension() != ".idx") continue;
    Pack pack;
    pack.index = MappedFile::of(path);
    pack.pack = MappedFile::of(std::filesystem::path(path).replace_extension(".pack"));
    if (parse(pack)) out->packs_.push_back(std::move(pack));
  }
  return out;
}

bool PackedCommits::parse(Pack &pack) {
  if (!pack.index || !pack.pack) return false;
  const std::uint8_t *p = pack.index->data();
  const std::size_t size = pack.index->size();
  if (size < kIndexHeader + kIndexTrailer || std::memcmp(p, "\377tOc", 4) != 0 || be32(p + 4) != 2) {
    return false;
  }
  pack.fanout = p + 8;
  std::uint32_t before = 0;
  for (int b = 0; b < 256; ++b) {
    const std::uint32_t n = be32(pack.fanout + 4 * b);
    if (n < before) return false;
    before = n;
  }
  pack.count = before;
  const std::uint64_t entries = std::uint64_t{pack.count} * kIndexEntry;
  if (kIndexHeader + entries + kIndexTrailer > size) return false;
  pack.names = p + kIndexHeader;
  pack.offsets = pack.names + std::uint64_t{pack.count} * (kPackHash + 4);
  pack.large = pack.offsets + std::uint64_t{pack.count} * 4;
  pack.large_count = (size - kIndexHeader - entries - kIndexTrailer) / 8;
  // "PACK", version 2 or 3, then the same number of objects as the index.
  const std::uint8_t *q = pack.pack->data();
  if (pack.pack->size() < kPackHeader + kPackHash || std::memcmp(q, "PACK", 4) != 0 ||
      (be32(q + 4) != 2 && be32(q + 4) != 3) || be32(q + 8) != pack.count) {
    return false;
  }
  // The index names the pack it was made for by the pack's own checksum.
  return std::memcmp(p + size - kIndexTrailer, q + pack.pack->size() - kPackHash, kPackHash) == 0;
}

bool PackedCommits::Pack::find(const std::uint8_t *id, std::uint64_t &offset) const {
  const std::uint32_t first = id[0] == 0 ? 0 : be32(fanout + 4 * (id[0] - 1));
  const std::uint32_t last = be32(fanout + 4 * id[0]);
  std::uint32_t lo = first, hi = last;
  while (lo < hi) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    const int c = std::memcmp(names + std::size_t{mid} * kPackHash, id, kPackHash);
    if (c == 0) {
      const std::uint32_t small = be32(offsets + std::size_t{mid} * 4);
      if ((small & 0x80000000u) == 0) {
        offset = small;
        return true;
      }
      const std::uint32_t at = small & 0x7fffffffu;
      if (at >= large_count) return false;
      offset = be64(large + std::size_t{at} * 8);
      return true;
    }
    if (c < 0) lo = mid + 1;
    else hi = mid;
  }
  return false;
}

bool PackedCommits::inflate_commit(const Pack &pack, std::uint64_t offset, Inflater &inflater,
                                   std::string &text) {
  const std::uint8_t *data = pack.pack->data();
  // Entries lie between the header and the trailing checksum.
  const std::uint64_t end = pack.pack->size() - kPackHash;
  if (offset < kPackHeader || offset >= end) return false;
  const std::uint8_t *p = data + offset;
  const std::uint8_t *const stop = data + end;
  // The entry's type and inflated size: 3 type bits and 4 size bits, then 7 size bits a byte.
  std::uint8_t c = *p++;
  const int type = (c >> 4) & 7;
  std::uint64_t size = c & 15;
  for (int shift = 4; c & 0x80; shift += 7) {
    if (p == stop || shift > 57) return false;
    c = *p++;
    size |= std::uint64_t{c & 0x7fu} << shift;
  }
  if (type != kCommitType || size > kLargestCommit) return false;
  if (!inflater.ready_ || inflateReset(&inflater.stream_) != Z_OK) return false;
  text.resize(static_cast<std::size_t>(size));
  z_stream &z = inflater.stream_;
  z.next_in = const_cast<Bytef *>(p);
  z.avail_in = static_cast<uInt>(std::min<std::uint64_t>(stop - p, std::numeric_limits<uInt>::max()));
  z.next_out = reinterpret_cast<Bytef *>(text.data());
  z.avail_out = static_cast<uInt>(size);
  // A stream that ends early, runs on past its size or fails its check is not this commit.
  const int rc = inflate(&z, Z_FINISH);
  return rc == Z_STREAM_END && z.total_out == size;
}

bool PackedCommits::read(const ObjectId &id, Inflater &inflater, std::string &text) const {
  if (id.kind != ObjectId::Kind::Sha1) return false;
  for (const Pack &pack : packs_) {
    std::uint64_t offset = 0;
    if (pack.find(id.bytes.data(), offset)) return inflate_commit(pack, offset, inflater, text);
  }
  return false;
}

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
  // parents in the commit's order.
  core::Status read(const ObjectId &id, std::int64_t &time, std::vector<ObjectId> &parents);

private:
  struct FreeBackend {
    void operator()(git_odb_backend *backend) const;
  };
  Odb odb_;
  std::unique_ptr<git_odb_backend, FreeBackend> packs_;
  std::shared_ptr<const PackedCommits> packed_;
  // Not movable (zlib points back at it): on the heap.
  std::unique_ptr<PackedCommits::Inflater> inflater_;
  std::string text_;
};

// The commits read by `read_outside_graph`, numbered in the order they were found (the starts
// first).
struct OutsideGraph {
  // A parent is the number of a commit read, or with `kKnown` added, an index into `known`.
  static constexpr std::uint32_t kKnown = std::uint32_t{1} << 31;
  struct Commit {
    ObjectId id;
    std::int64_t time = 0;
    // The commit's parents in `parents`.
    std::uint32_t first = 0;
    std::uint32_t count = 0;
  };
  std::vector<Commit> commits;
  boost::unordered_flat_map<ObjectId, std::uint32_t, ObjectIdHash> numbers;
  std::vector<std::uint32_t> parents;
  std::vector<ObjectId> known;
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
      git_oid parent;
      if (line.size() != 7 + GIT_OID_HEXSZ ||
          git_oid_fromstrn(&parent, line.data() + 7, GIT_OID_HEXSZ) < 0) {
        return core::make_error("The commit {} names a parent that is not an id.", id.hex());
      }
      parents.push_back(ObjectId::of(parent));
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
  if (const int rc = git_odb_open(&odb, objects.c_str()); rc < 0) return library_error(rc);
  reader.odb_.reset(odb);
  git_odb_backend *packs = nullptr;
  if (const int rc = git_odb_backend_pack(&packs, objects.c_str()); rc < 0) {
    return library_error(rc);
  }
  reader.packs_.reset(packs);
  return reader;
}

core::Status OdbCommitReader::read(const ObjectId &id, std::int64_t &time,
                                   std::vector<ObjectId> &parents) {
  // Most commits of a walked history lie whole in a pack: read in place, with no lock.
  if (packed_ && packed_->read(id, *inflater_, text_)) {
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
    return library_error(rc).context(fmt::format("read the commit {}", id.hex()));
  }
  // Loose, in an alternate, or in a pack made since the reader opened.
  git_odb_object *raw = nullptr;
  if (rc = git_odb_read(&raw, odb_.get(), &oid); rc < 0) {
    return library_error(rc).context(fmt::format("read the commit {}", id.hex()));
  }
  const Owned<git_odb_object, git_odb_object_free> object(raw);
  if (git_odb_object_type(object.get()) != GIT_OBJECT_COMMIT) {
    return core::make_error("The object {} is not a commit.", id.hex());
  }
  return parse_walked_commit_header(id,
                                    {static_cast<const char *>(git_odb_object_data(object.get())),
                                     git_odb_object_size(object.get())},
                                    time, parents);
}

// What the threads of one `read_outside_graph` share, under `mutex`.
struct OutsideGraphReading {
  std::mutex mutex;
  std::condition_variable wake;
  OutsideGraph found;
  std::vector<std::uint32_t> todo; // numbered, not yet taken by a thread
  unsigned threads = 0;
  unsigned idle = 0;
  bool over = false;
  std::optional<core::Error> failed;

  // The number of `id`, numbering it if new; `fresh` tells which.
  std::uint32_t number(const ObjectId &id, bool &fresh) {
    const auto [at, inserted] =
        found.numbers.try_emplace(id, static_cast<std::uint32_t>(found.commits.size()));
    fresh = inserted;
    if (inserted) found.commits.push_back(OutsideGraph::Commit{id});
    return at->second;
  }
};

void read_outside_graph_on(OutsideGraphReading &s, OdbCommitReader &reader,
                           const std::function<bool(const ObjectId &)> &known) {
  std::vector<ObjectId> parents;
  std::vector<bool> in_known;
  bool have_next = false;
  std::uint32_t number = 0;
  ObjectId id;
  for (;;) {
    if (!have_next) {
      std::unique_lock lock(s.mutex);
      ++s.idle;
      if (s.idle == s.threads && s.todo.empty()) {
        s.over = true;
        s.wake.notify_all();
      }
      s.wake.wait(lock, [&] { return s.over || s.failed || !s.todo.empty(); });
      if (s.over || s.failed) return;
      --s.idle;
      number = s.todo.back();
      s.todo.pop_back();
      id = s.found.commits[number].id;
    }
    have_next = false;
    parents.clear();
    std::int64_t time = 0;
    core::Status read = reader.read(id, time, parents);
    // The commit-graph is asked outside the lock: it is read-only.
    in_known.assign(parents.size(), false);
    if (read.ok()) {
      for (std::size_t i = 0; i < parents.size(); ++i)
        in_known[i] = known(parents[i]);
    }
    const std::lock_guard lock(s.mutex);
    if (!read.ok()) {
      if (!s.failed) s.failed = std::move(read).error();
      s.wake.notify_all();
    }
    // Once one commit cannot be read the walk fails: the rest is not worth reading.
    if (s.failed) return;
    OutsideGraph &found = s.found;
    found.commits[number].time = time;
    found.commits[number].first = static_cast<std::uint32_t>(found.parents.size());
    found.commits[number].count = static_cast<std::uint32_t>(parents.size());
    bool shared = false;
    for (std::size_t i = 0; i < parents.size(); ++i) {
      if (in_known[i]) {
        found.parents.push_back(OutsideGraph::kKnown |
                                static_cast<std::uint32_t>(found.known.size()));
        found.known.push_back(parents[i]);
        continue;
      }
      bool fresh = false;
      const std::uint32_t parent = s.number(parents[i], fresh);
      found.parents.push_back(parent);
      if (!fresh) continue;
      // This thread goes on down the first new parent; the others wait for any thread.
      if (!have_next) {
        have_next = true;
        number = parent;
        id = parents[i];
      } else {
        s.todo.push_back(parent);
        shared = true;
      }
    }
    if (shared && s.idle > 0) s.wake.notify_all();
  }
}

// Reads every commit reachable from `starts` without passing through one that `known` claims
// (the commit-graph's), on up to `threads` threads, each following a line of first parents and
// leaving other parents to whichever thread is free. `known` is called from every thread.
core::Result<OutsideGraph> read_outside_graph(const std::filesystem::path &objects,
                                              std::span<const ObjectId> starts,
                                              const std::function<bool(const ObjectId &)> &known,
                                              unsigned threads) {
  OutsideGraphReading s;
  for (const ObjectId &start : starts) {
    bool fresh = false;
    if (known(start)) continue;
    const std::uint32_t number = s.number(start, fresh);
    if (fresh) s.todo.push_back(number);
  }
  if (s.todo.empty()) return std::move(s.found);
  // Taken from the back: the first start first.
  std::reverse(s.todo.begin(), s.todo.end());
  s.threads = std::max(1u, threads);
  const std::shared_ptr<const PackedCommits> packed = PackedCommits::open(objects);
  std::vector<OdbCommitReader> readers;
  for (unsigned t = 0; t < s.threads; ++t) {
    auto reader = OdbCommitReader::open(objects, packed);
    if (!reader.ok()) return std::move(reader).error();
    readers.push_back(std::move(*reader));
  }
  {
    std::vector<std::jthread> helpers;
    for (unsigned t = 1; t < s.threads; ++t) {
      helpers.emplace_back([&, t] { read_outside_graph_on(s, readers[t], known); });
    }
    read_outside_graph_on(s, readers[0], known);
  }
  if (s.failed) return std::move(*s.failed);
  if (s.found.commits.size() >= OutsideGraph::kKnown) {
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

struct Node {
  ObjectId id;
  std::int64_t time = 0;
  std::uint32_t generation = kUnknown;
  Position position = kNone;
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
    TRY(add_read(*found));
    std::vector<std::uint32_t> starts;
    std::uint32_t lowest = kUnknown;
    for (const ObjectId &tip : tips) {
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

  // Expands every discovered commit of generation `level` or more.
  core::Status count_children_down_to(std::uint32_t level) {
    while (!pending_.empty() && pending_.top().generation >= level) {
      const std::uint32_t n = pending_.top().node;
      pending_.pop();
      TRY(expand(n));
    }
    return core::ok();
  }

  // Makes nodes of the commits read from the object database, numbered as read, and expands
  // them all: each is above every known generation, so its children are all counted before
  // the first commit is walked anyway.
  core::Status add_read(OutsideGraph &found) {
    nodes_.reserve(found.commits.size());
    for (const OutsideGraph::Commit &commit : found.commits) {
      Node node;
      node.id = commit.id;
      node.time = commit.time;
      node.expanded = true;
      nodes_.push_back(node);
    }
    by_id_ = std::move(found.numbers);
    edges_.reserve(found.parents.size());
    for (std::uint32_t n = 0; n < found.commits.size(); ++n) {
      const OutsideGraph::Commit &commit = found.commits[n];
      nodes_[n].edges = static_cast<std::uint32_t>(edges_.size());
      nodes_[n].edge_count = commit.count;
      for (std::uint32_t e = 0; e < commit.count; ++e) {
        const std::uint32_t parent = found.parents[commit.first + e];
        std::uint32_t p = parent;
        if (parent & OutsideGraph::kKnown) {
          auto in_graph = node_for(found.known[parent & ~OutsideGraph::kKnown]);
          if (!in_graph.ok()) return in_graph.error();
          p = *in_graph;
        }
        edges_.push_back(p);
        ++nodes_[p].indegree;
      }
    }
    return core::ok();
  }

  // Finds a commit-graph commit's parents, discovering each, and counts it as their child.
  core::Status expand(std::uint32_t n) {
    if (nodes_[n].expanded) return core::ok();
    nodes_[n].expanded = true;
    CommitGraph::Entry entry;
    positions_.clear();
    if (!graph_->read(nodes_[n].position, entry, positions_)) return damaged();
    nodes_[n].edges = static_cast<std::uint32_t>(edges_.size());
    nodes_[n].edge_count = static_cast<std::uint32_t>(positions_.size());
    for (const Position pos : positions_) {
      auto p = node_at(pos);
      if (!p.ok()) return p.error();
      edges_.push_back(*p);
      ++nodes_[*p].indegree;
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

  core::Result<std::uint32_t> node_for(const ObjectId &id) {
    if (graph_) {
      if (const auto pos = graph_->find(id)) return node_at(*pos);
    }
    if (const auto it = by_id_.find(id); it != by_id_.end()) return it->second;
    // Every commit outside the commit-graph that the walk can reach was read at its start.
    return core::make_error("The commit {} was not read.", id.hex());
  }

  std::filesystem::path objects_;
  std::optional<CommitGraph> graph_;
  std::vector<Node> nodes_;
  std::vector<std::uint32_t> edges_;
  std::vector<std::uint32_t> by_position_;
  boost::unordered_flat_map<ObjectId, std::uint32_t, ObjectIdHash> by_id_;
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
  const auto objects = std::filesystem::path(git_repository_commondir(repo.get())) / "objects";
  // A shallow repository's cut parents are not in its commit-graph's terms.
  if (!git_repository_is_shallow(repo.get())) graph = CommitGraph::open(objects);
  auto walker = std::make_unique<Walker>(objects, std::move(graph));
  if (auto started = walker->start(tips); !started.ok()) {
    return std::move(started).error().context("walk the history");
  }
  return std::unique_ptr<HistoryWalker>(std::move(walker));
}

} // namespace terminal_host::git
