#pragma once
// Checkpoint export: a terminal's checkpoint text (vt/format_checkpoint.h) collected in memory
// under the 16 MiB cap, with its history cut, and the page cache that keeps the formatted text
// of unchanged history pages from one export to the next.
//
//   terminal_engine::PageCache cache;                       // one per terminal, optional
//   auto exported = terminal_engine::export_checkpoint_cut_cached(terminal, 2 * rows, cache);
//   if (!exported.ok()) ...;                                // "out of memory" / "invalid value"
//   exported->text;  exported->rows;  exported->tail;       // rows <= tail <= text.size()
//
// A text that would pass the cap leaves out the oldest history pages until it fits; a terminal
// whose screens alone pass it is written without links, then without combining marks, then
// without styles (vt::Fidelity), which always fits the 16 MiB cap. The cache must be cleared
// whenever the terminal's pages are rebuilt (resize, restore), since page serials start again
// then.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "core/error/result.h"
#include "terminal-engine/vt/format_checkpoint.h"

namespace terminal_engine {

// The longest checkpoint text.
inline constexpr std::size_t kCheckpointMaxBytes = 16u << 20;

struct CheckpointExport {
  std::string text;
  // The history cut (rows == tail when nothing is cut).
  std::uint64_t rows = 0;
  std::uint64_t tail = 0;
  // Less than full when the screens alone would pass the cap.
  vt::Fidelity fidelity = vt::Fidelity::full;
};

class PageCache {
public:
  // Drops every entry.
  void clear();
  std::size_t size() const { return entries_.size(); }
  // Pages formatted (cache misses) by the exports through this cache, since it was made.
  std::uint64_t pages_formatted() const { return pages_formatted_; }

  struct Key {
    std::uint64_t serial = 0;
    vt::PageTrailing incoming;
    bool operator==(const Key&) const = default;
  };
  struct Entry {
    std::string text;
    vt::PageTrailing outgoing;
  };
  // A hasher with a key of its own, drawn at random for every map.
  struct Hash {
    Hash();
    std::size_t operator()(const Key& key) const;
    std::uint64_t seed;
  };
  using Map = std::unordered_map<Key, Entry, Hash>;

private:
  friend class PageCacheExport;
  friend core::Result<CheckpointExport>
  export_checkpoint_cut_cached(const vt::Terminal&, std::uint64_t, PageCache&, std::size_t,
                               const std::function<void()>&);
  Map entries_;
  std::uint64_t pages_formatted_ = 0;
  // The length of the last text, to size the next one's buffer at once.
  std::size_t last_text_bytes_ = 0;
};

// `expected_bytes`: about how long the text will be (the last one's length), so that its buffer
// is sized at once. `between_pages`, when set, is called after each history page is written.
core::Result<CheckpointExport>
export_checkpoint_cut(const vt::Terminal& terminal, std::uint64_t history_rows,
                      std::size_t max_bytes = kCheckpointMaxBytes, std::size_t expected_bytes = 0,
                      const std::function<void()>& between_pages = {});
// After a successful export the cache holds exactly the pages this export used.
core::Result<CheckpointExport>
export_checkpoint_cut_cached(const vt::Terminal& terminal, std::uint64_t history_rows,
                             PageCache& cache, std::size_t max_bytes = kCheckpointMaxBytes,
                             const std::function<void()>& between_pages = {});

} // namespace terminal_engine
