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

// Collects the text under the cap; a piece that would pass it refuses the whole text, which then
// stops at once.
struct Collector {
  std::string text;
  std::size_t max;
  bool over = false;

  bool append(std::string_view bytes) {
    if (over || bytes.size() > max - text.size()) {
      over = true;
      return false;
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

  // Keeps the pages the successful export used: not those of the oldest pages it left out.
  void commit(const std::vector<std::uint64_t> &left_out) {
    for (const std::uint64_t serial : left_out)
      std::erase_if(fresh_, [&](const auto &entry) { return entry.first.serial == serial; });
    cache_.entries_ = std::move(fresh_);
  }

private:
  PageCache& cache_;
  PageCache::Map fresh_;
};

namespace {

// One text: none when it would pass the cap.
core::Result<std::optional<CheckpointExport>>
write_text(const vt::Terminal &terminal, std::uint64_t history_rows, PageCacheExport *cache,
           std::size_t max_bytes, std::size_t expected_bytes, std::size_t skip,
           vt::Fidelity fidelity, const std::function<void()> &between_pages) {
  Collector collector{{}, max_bytes};
  // Growing a large text step by step copies it again and again into fresh memory.
  collector.text.reserve(std::min(max_bytes, expected_bytes + expected_bytes / 8));
  vt::HistoryCutOffsets cut;
  vt::SnapshotWriter writer([&](std::string_view bytes) { return collector.append(bytes); });
  vt::SnapshotContentOptions options;
  options.keep_rows = history_rows;
  options.cut = &cut;
  options.cache = cache;
  options.skip_pages = skip;
  options.between_pages = &between_pages;
  options.fidelity = fidelity;
  if (!vt::snapshot_write(terminal, writer, options) || !writer.finish()) {
    if (collector.over) return std::optional<CheckpointExport>();
    return core::Error("out of memory");
  }
  if (cut.rows > cut.tail || cut.tail > collector.text.size()) return core::Error("invalid value");
  if (collector.text.capacity() - collector.text.size() > collector.text.size() / 4)
    collector.text.shrink_to_fit();
  return std::optional<CheckpointExport>(
      CheckpointExport{std::move(collector.text), cut.rows, cut.tail, fidelity});
}

struct Fitted {
  CheckpointExport text;
  std::size_t skip = 0; // oldest history pages left out
};

core::Result<Fitted> fit_export(const vt::Terminal &terminal, std::uint64_t history_rows,
                                PageCacheExport *cache, std::size_t max_bytes,
                                std::size_t expected_bytes,
                                const std::function<void()> &between_pages) {
  auto write = [&](std::size_t skip, vt::Fidelity fidelity) {
    return write_text(terminal, history_rows, cache, max_bytes, expected_bytes, skip, fidelity,
                      between_pages);
  };
  // The common case: everything fits.
  if (auto whole = TRY(write(0, vt::Fidelity::full))) return Fitted{std::move(*whole), 0};

  // Too long: leave out the oldest history pages, as few as will do, up to a page that no line
  // runs into. Every try stops as soon as it passes the cap, so none costs more than the cap.
  const std::vector<std::size_t> starts = vt::history_starts(terminal);
  const std::size_t none = starts.back();
  std::optional<CheckpointExport> screens;
  if (none > 0) screens = TRY(write(none, vt::Fidelity::full)); // else the try above was that
  if (!screens) {
    // The screens alone pass the cap: they are written with less (links, then combining marks,
    // then styles), which bounds their text by their size.
    for (const vt::Fidelity fidelity :
         {vt::Fidelity::without_links, vt::Fidelity::without_marks, vt::Fidelity::without_styles}) {
      if (auto reduced = TRY(write(none, fidelity))) return Fitted{std::move(*reduced), none};
    }
    return core::Error("out of memory");
  }
  // The fewest pages to leave out: starts[hi] fits, the ones before lo do not.
  Fitted best{std::move(*screens), none};
  std::size_t lo = 0;
  std::size_t hi = starts.size() - 1;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (auto fitted = TRY(write(starts[mid], vt::Fidelity::full))) {
      best = Fitted{std::move(*fitted), starts[mid]};
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return best;
}

} // namespace

core::Result<CheckpointExport> export_checkpoint_cut(const vt::Terminal& terminal,
                                                     std::uint64_t history_rows,
                                                     std::size_t max_bytes,
                                                     std::size_t expected_bytes,
                                                     const std::function<void()>& between_pages) {
  auto fitted =
      TRY(fit_export(terminal, history_rows, nullptr, max_bytes, expected_bytes, between_pages));
  return std::move(fitted.text);
}

core::Result<CheckpointExport>
export_checkpoint_cut_cached(const vt::Terminal& terminal, std::uint64_t history_rows,
                             PageCache& cache, std::size_t max_bytes,
                             const std::function<void()>& between_pages) {
  PageCacheExport context(cache);
  auto fitted = TRY(fit_export(terminal, history_rows, &context, max_bytes, cache.last_text_bytes_,
                               between_pages));
  std::vector<std::uint64_t> left_out;
  const auto &pages = terminal.screen(vt::ScreenKind::primary).history().pages();
  for (std::size_t i = 0; i < fitted.skip && i < pages.size(); ++i)
    left_out.push_back(pages[i]->serial());
  context.commit(left_out);
  cache.last_text_bytes_ = fitted.text.text.size();
  return std::move(fitted.text);
}

} // namespace terminal_engine
