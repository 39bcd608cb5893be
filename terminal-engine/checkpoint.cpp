#include "terminal-engine/checkpoint.h"

#include <optional>
#include <random>
#include <vector>

namespace terminal_engine {

namespace {

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  // splitmix64 finaliser over the running value.
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebull;
  return h ^ (h >> 31);
}

std::uint64_t random_seed() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine();
}

// Collects the text under the cap. Past the cap it only counts, so that the writer runs to the end
// and tells where each page begins: the caller then knows how much history to leave out.
struct Collector {
  std::string text;
  std::size_t max;
  bool over = false;

  bool append(std::string_view bytes) {
    if (over || bytes.size() > max - text.size()) {
      over = true;
      text.clear();
      return true;
    }
    text.append(bytes);
    return true;
  }
};

} // namespace

PageCache::Hash::Hash() : seed(random_seed()) {}

std::size_t PageCache::Hash::operator()(const Key& key) const {
  std::uint64_t h = mix(seed, key.serial);
  h = mix(h, key.incoming.present);
  h = mix(h, key.incoming.breaks);
  h = mix(h, key.incoming.blanks);
  h = mix(h, key.incoming.wrapped);
  return static_cast<std::size_t>(h);
}

void PageCache::clear() { entries_ = Map(); }

// One export's view of a page cache: the entries the export uses move from the old generation
// into a new one, which replaces the old when the export succeeds. Pages the export did not reach
// are forgotten without a pass of their own.
class PageCacheExport final : public vt::PageTextCache {
public:
  explicit PageCacheExport(PageCache& cache) : cache_(cache) {}

  std::optional<std::pair<std::string_view, vt::PageTrailing>>
  lookup(std::uint64_t serial, const vt::PageTrailing& incoming) override {
    const PageCache::Key key{serial, incoming};
    auto it = fresh_.end();
    if (auto old = cache_.entries_.find(key); old != cache_.entries_.end()) {
      // An entry already in the new generation wins; the taken one is dropped.
      it = fresh_.insert(cache_.entries_.extract(old)).position;
    } else {
      it = fresh_.find(key);
      if (it == fresh_.end()) return std::nullopt;
    }
    return std::pair<std::string_view, vt::PageTrailing>{it->second.text, it->second.outgoing};
  }

  void store(std::uint64_t serial, const vt::PageTrailing& incoming, std::string_view text,
             const vt::PageTrailing& outgoing) override {
    ++cache_.pages_formatted_;
    fresh_.insert_or_assign(PageCache::Key{serial, incoming},
                            PageCache::Entry{std::string(text), outgoing});
  }

  void commit() { cache_.entries_ = std::move(fresh_); }

private:
  PageCache& cache_;
  PageCache::Map fresh_;
};

namespace {

core::Result<CheckpointExport> run_export(const vt::Terminal& terminal, std::uint64_t history_rows,
                                          PageCacheExport* cache, std::size_t max_bytes,
                                          std::size_t expected_bytes,
                                          const std::function<void()>& between_pages) {
  std::size_t skip = 0;
  // Where each history page's text starts is asked only once a text went over the cap: telling
  // whether a page continues a wrapped line reads the page before it, and reading a compressed
  // page inflates it, for every page of a long history on every export.
  bool with_starts = false;
  while (true) {
    Collector collector{{}, max_bytes};
    // Growing a large text step by step copies it again and again into fresh memory.
    collector.text.reserve(std::min(max_bytes, expected_bytes + expected_bytes / 8));
    vt::HistoryCutOffsets cut;
    std::vector<std::optional<std::uint64_t>> starts;
    vt::SnapshotWriter writer([&](std::string_view bytes) { return collector.append(bytes); });
    vt::SnapshotContentOptions options;
    options.keep_rows = history_rows;
    options.cut = &cut;
    options.cache = cache;
    options.skip_pages = skip;
    options.chunk_starts = with_starts ? &starts : nullptr;
    options.between_pages = &between_pages;
    if (!vt::snapshot_write(terminal, writer, options) || !writer.finish())
      return core::Error("out of memory");
    if (!collector.over) {
      if (cut.rows > cut.tail || cut.tail > collector.text.size())
        return core::Error("invalid value");
      if (collector.text.capacity() - collector.text.size() > collector.text.size() / 4)
        collector.text.shrink_to_fit();
      return CheckpointExport{std::move(collector.text), cut.rows, cut.tail};
    }
    if (!with_starts) {
      // The same text again, this time with its page starts.
      with_starts = true;
      continue;
    }
    // Too long: leave out the oldest history pages, up to a page that no line runs into, so that
    // the rest fits (a retry that still misses by the few bytes a new start costs drops more).
    // The screens themselves are never cut.
    const std::uint64_t total = writer.offset();
    std::optional<std::size_t> drop;
    for (std::size_t j = 1; j < starts.size() && starts[0]; ++j) {
      if (starts[j] && total - (*starts[j] - *starts[0]) <= max_bytes) {
        drop = j;
        break;
      }
    }
    if (!drop) return core::Error("out of memory");
    skip += *drop;
  }
}

} // namespace

core::Result<CheckpointExport> export_checkpoint_cut(const vt::Terminal& terminal,
                                                     std::uint64_t history_rows,
                                                     std::size_t max_bytes,
                                                     std::size_t expected_bytes,
                                                     const std::function<void()>& between_pages) {
  return run_export(terminal, history_rows, nullptr, max_bytes, expected_bytes, between_pages);
}

core::Result<CheckpointExport>
export_checkpoint_cut_cached(const vt::Terminal& terminal, std::uint64_t history_rows,
                             PageCache& cache, std::size_t max_bytes,
                             const std::function<void()>& between_pages) {
  PageCacheExport context(cache);
  auto exported = run_export(terminal, history_rows, &context, max_bytes, cache.last_text_bytes_,
                             between_pages);
  if (exported.ok()) {
    context.commit();
    cache.last_text_bytes_ = exported->text.size();
  }
  return exported;
}

} // namespace terminal_engine
