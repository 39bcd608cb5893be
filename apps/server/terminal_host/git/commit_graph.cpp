/*
 * Reads git's commit-graph, either one file or a chain of layers, and serves lookups from the
 * mapped bytes. open accepts files through Layer::parse, which checks the chunk table and sizes
 * once so that later reads can index without repeating those checks. find turns an id into a
 * position, and id and read turn a position back into an id or into parents, time and generation.
 * Positions run on across layers: each layer starts at its `base`, the number of commits below it.
 */
#include "apps/server/terminal_host/git/commit_graph.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "apps/server/terminal_host/git/mapped_file.h"
#include "apps/server/terminal_host/no_follow/no_follow.h"

namespace terminal_host::git {

namespace {

// A commit's row is 36 bytes: the 20-byte tree id, two 4-byte parent positions, then 8 bytes
// shared by generation and time.
constexpr std::size_t kHash = 20;
constexpr std::size_t kDataWidth = kHash + 16;
constexpr std::uint32_t kNoParent = 0x70000000;
// Same bit, two places: in a row's second parent it marks an index into the edge list, and in an
// edge it marks the end of the run.
constexpr std::uint32_t kExtraEdges = 0x80000000;
constexpr std::uint32_t kLastEdge = 0x80000000;
// A chain of the most layers read (255), a 40-digit name and a line end each.
constexpr std::size_t kChainLimit = 255 * (2 * kHash + 1);

} // namespace

// The raw pointers lead into the mapping owned by `file`, so they are valid just as long as the
// layer is.
struct CommitGraph::Layer {
  std::unique_ptr<MappedFile> file;
  const std::uint8_t* fanout = nullptr;
  const std::uint8_t* ids = nullptr;
  const std::uint8_t* data = nullptr;
  const std::uint8_t* edges = nullptr;
  std::size_t edge_count = 0;
  std::uint32_t count = 0;
  // Commits in the layers below this one.
  std::uint32_t base = 0;

  // The layer in `file` when its header and chunks add up; `bases` is its place in a chain.
  static std::shared_ptr<const Layer> parse(std::unique_ptr<MappedFile> file, std::uint8_t bases,
                                            std::uint32_t base) {
    if (!file || file->size() < 8) return nullptr;
    const std::uint8_t* p = file->data();
    const std::size_t size = file->size();
    // "CGPH", version 1, hash version 1 (SHA-1), chunk count, base graph count.
    if (std::memcmp(p, "CGPH", 4) != 0 || p[4] != 1 || p[5] != 1 || p[7] != bases) return nullptr;
    const std::size_t chunks = p[6];
    // Rows of 12 bytes, a 4-byte id and an 8-byte offset, follow the 8-byte header. One row more
    // than the chunk count is needed, because a chunk ends where the next row's offset begins.
    if (size < 8 + (chunks + 1) * 12) return nullptr;
    auto layer = std::make_shared<Layer>();
    std::size_t fanout_size = 0, ids_size = 0, data_size = 0, edges_size = 0;
    for (std::size_t c = 0; c < chunks; ++c) {
      const std::uint8_t* row = p + 8 + c * 12;
      const std::uint64_t at = be64(row + 4);
      const std::uint64_t next = be64(row + 16);
      // Keeps each chunk inside the mapping and its length from going below zero. Chunks with
      // other ids are passed over.
      if (at > next || next > size) return nullptr;
      const std::uint8_t* chunk = p + at;
      const std::size_t length = static_cast<std::size_t>(next - at);
      const std::string_view id(reinterpret_cast<const char*>(row), 4);
      if (id == "OIDF") layer->fanout = chunk, fanout_size = length;
      if (id == "OIDL") layer->ids = chunk, ids_size = length;
      if (id == "CDAT") layer->data = chunk, data_size = length;
      if (id == "EDGE") layer->edges = chunk, edges_size = length;
    }
    if (!layer->fanout || !layer->ids || !layer->data || fanout_size < 1024) return nullptr;
    std::uint32_t before = 0;
    for (int b = 0; b < 256; ++b) {
      const std::uint32_t n = be32(layer->fanout + 4 * b);
      // Counts that never fall, together with the size test below, keep the ranges find takes from
      // the fanout inside the id table.
      if (n < before) return nullptr;
      before = n;
    }
    layer->count = before;
    if (ids_size / kHash < layer->count || data_size / kDataWidth < layer->count) return nullptr;
    // Added in 64 bits so the sum cannot wrap. The bound keeps real positions below kNoParent, so
    // none can be mistaken for it.
    if (std::uint64_t{base} + layer->count > kNoParent) return nullptr;
    // Without an edge chunk the count is 0, and read then refuses a row that points into the list.
    layer->edge_count = layer->edges ? edges_size / 4 : 0;
    layer->base = base;
    layer->file = std::move(file);
    return layer;
  }
};

std::optional<CommitGraph> CommitGraph::open(const std::filesystem::path& objects) {
  CommitGraph graph;
  // A usable single file wins; the chain is tried when that file is absent or refused.
  if (auto one = Layer::parse(MappedFile::of(objects / "info" / "commit-graph"), 0, 0)) {
    graph.layers_.push_back(std::move(one));
    return graph;
  }
  const std::filesystem::path folder = objects / "info" / "commit-graphs";
  // Read as every small repository file: a FIFO or a link there must not hold a history's
  // thread, nor an endless file fill its memory.
  auto chain = no_follow::read_small(folder / "commit-graph-chain", kChainLimit);
  if (!chain.ok()) return std::nullopt;
  std::string_view lines = *chain;
  std::uint32_t base = 0;
  while (!lines.empty()) {
    const auto end = lines.find('\n');
    const std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
    // Exactly 40 lowercase hex digits, so a line cannot name a path outside the folder. A blank
    // line refuses the chain, and the cap of 255 keeps the layer number within a byte.
    if (line.size() != 2 * kHash ||
        line.find_first_not_of("0123456789abcdef") != std::string::npos ||
        graph.layers_.size() >= 255) {
      return std::nullopt;
    }
    auto layer = Layer::parse(MappedFile::of(folder / ("graph-" + std::string(line) + ".graph")),
                              static_cast<std::uint8_t>(graph.layers_.size()), base);
    // One refused layer refuses the chain, since the positions above it build on its count.
    if (!layer) return std::nullopt;
    base += layer->count;
    graph.layers_.push_back(std::move(layer));
  }
  // A graph that is handed out has at least one layer, which layer_of relies on.
  if (graph.layers_.empty()) return std::nullopt;
  return graph;
}

std::uint32_t CommitGraph::count() const {
  return layers_.empty() ? 0 : layers_.back()->base + layers_.back()->count;
}

// The topmost layer whose base is not above `pos`: with bases 0, 1000 and 1200, position 1100 is
// in the second. A position past the end gets the top layer, so bounds are the caller's to check.
const CommitGraph::Layer& CommitGraph::layer_of(Position pos) const {
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    if (pos >= (*it)->base) return **it;
  }
  return *layers_.front();
}

std::optional<CommitGraph::Position> CommitGraph::find(const ObjectId& id) const {
  if (id.kind != ObjectId::Kind::Sha1) return std::nullopt;
  const std::uint8_t first = id.bytes[0];
  for (const auto& layer : layers_) {
    // fanout[b] counts the ids whose first byte is at most b. For first byte 2 with fanout[1] = 10
    // and fanout[2] = 14, only rows 10 to 13 are searched.
    std::uint32_t lo = first == 0 ? 0 : be32(layer->fanout + 4 * (first - 1));
    std::uint32_t hi = be32(layer->fanout + 4 * first);
    while (lo < hi) {
      const std::uint32_t mid = lo + (hi - lo) / 2;
      const int cmp = std::memcmp(layer->ids + std::size_t{mid} * kHash, id.bytes.data(), kHash);
      if (cmp == 0) return layer->base + mid;
      if (cmp < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
  }
  return std::nullopt;
}

// `pos` must be below count(); it is not checked here.
ObjectId CommitGraph::id(Position pos) const {
  const Layer& layer = layer_of(pos);
  return ObjectId::sha1(layer.ids + std::size_t{pos - layer.base} * kHash);
}

// On false, parents added before the bad one stay in `parents`, so the caller must discard them.
bool CommitGraph::read(Position pos, Entry& entry, std::vector<Position>& parents) const {
  const Layer& layer = layer_of(pos);
  if (pos - layer.base >= layer.count) return false;
  const std::uint8_t* row = layer.data + std::size_t{pos - layer.base} * kDataWidth;
  // Parents lie in this layer or below it.
  const std::uint32_t limit = layer.base + layer.count;
  const auto add = [&](std::uint32_t parent) {
    if (parent >= limit) return false;
    parents.push_back(parent);
    return true;
  };
  const std::uint32_t first = be32(row + kHash);
  const std::uint32_t second = be32(row + kHash + 4);
  if (first != kNoParent && !add(first)) return false;
  if (second != kNoParent) {
    if (!(second & kExtraEdges)) {
      if (!add(second)) return false;
    } else {
      // An octopus: the second and later parents are a run in the edge list, its last one
      // marked.
      for (std::size_t e = second & ~kExtraEdges;; ++e) {
        if (e >= layer.edge_count) return false;
        const std::uint32_t edge = be32(layer.edges + 4 * e);
        if (!add(edge & ~kLastEdge)) return false;
        if (edge & kLastEdge) break;
      }
    }
  }
  const std::uint32_t high = be32(row + kHash + 8);
  // The upper 30 bits are the generation; the lower two are bits 32 and 33 of the time. With
  // `high` at 13, the generation is 3 and the time is 2^32 plus the last four bytes.
  entry.generation = high >> 2;
  entry.time = static_cast<std::int64_t>((std::uint64_t{high & 3} << 32) | be32(row + kHash + 12));
  return true;
}

} // namespace terminal_host::git
