#pragma once
// Scrollback: rows that left the top of the primary screen, stored in pages of fixed-stride rows
// and kept under a byte limit by dropping the oldest page. Each row keeps its used length (cells
// past it are blank and not stored meaningfully), so short lines cost little to copy.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "terminal-engine/vt/cell.h"

namespace vt {

struct RowMeta {
  uint16_t used = 0;  // cells from `used` on are blank (all-zero)
  uint16_t flags = 0;
};

// A page of scrollback rows, each stored in its used length only, one after the other: short
// lines cost a few bytes and are copied in one go.
class Page {
 public:
  Page(uint64_t serial, uint16_t cols, size_t target_bytes);

  uint64_t serial() const { return serial_; }
  uint16_t cols() const { return cols_; }  // the width the rows were written at
  uint32_t size() const { return count_; }
  // Room for one more row of any length up to cols().
  bool has_room() const {
    return count_ < row_capacity_ && cell_capacity_ - cells_used_ >= cols_;
  }
  // Its rows' storage and its grapheme tails.
  size_t bytes() const { return bytes_for(cell_capacity_, row_capacity_) + tail_bytes_; }
  static size_t bytes_for(size_t cells, size_t rows) {
    return cells * sizeof(Cell) + rows * (sizeof(RowMeta) + sizeof(uint32_t));
  }
  // What a grapheme tail of n code points costs: its entry in the map and, past the few code
  // points a string holds in place, its buffer.
  static constexpr size_t tail_bytes(size_t n) { return 64 + (n > 3 ? 4 * (n + 1) + 16 : 0); }

  // Reading a compressed page loads a copy of its rows and leaves it compressed; writing
  // through these needs thaw() first.
  Cell* row(uint32_t r) {
    load();
    return cells_.get() + offsets_[r];
  }
  const Cell* row(uint32_t r) const {
    load();
    return cells_.get() + offsets_[r];
  }
  RowMeta& meta(uint32_t r) {
    load();
    return meta_[r];
  }
  const RowMeta& meta(uint32_t r) const {
    load();
    return meta_[r];
  }

  // --- compression (zstd) ---
  bool compressed() const { return !blob_.empty(); }
  // Whether the rows are in memory (always, unless the page is compressed and not read since).
  bool loaded() const { return cells_ != nullptr; }
  size_t compressed_bytes() const { return blob_.size(); }
  // Compresses the rows and frees them; false (and nothing changed) when zstd fails.
  bool compress();
  // Frees the rows of a compressed page that a read loaded (they are a copy: the page is as it
  // was).
  void unload() const;
  // Makes the page plain again, to be written.
  void thaw() {
    if (compressed()) thaw_compressed();
  }
  // Thaws the page to change its rows, under a new serial (History::rewrite).
  void renew(uint64_t serial) {
    thaw();
    serial_ = serial;
  }

  // Grapheme tails (code points after the first) of cells flagged with kGraphemeBit.
  const std::u32string* grapheme(uint32_t r, uint16_t x) const {
    if (graphemes_.empty()) return nullptr;
    auto it = graphemes_.find(r * cols_ + x);
    return it == graphemes_.end() ? nullptr : &it->second;
  }
  // Through History::set_grapheme, which counts the tail toward the history's limit.
  void set_grapheme(uint32_t r, uint16_t x, std::u32string tail) {
    auto [it, added] = graphemes_.try_emplace(r * cols_ + x);
    if (!added) tail_bytes_ -= tail_bytes(it->second.size());
    it->second = std::move(tail);
    tail_bytes_ += tail_bytes(it->second.size());
  }

  // Adds a row of `used` cells (at most cols()); the caller writes them.
  uint32_t append(uint16_t used) {
    thaw();
    offsets_[count_] = cells_used_;
    cells_used_ += used;
    meta_[count_] = {used, 0};
    return count_++;
  }
  // Adds a row of `used` cells with its flags and returns the cells to write.
  // The lengths and flags come as 32-bit values: GCC merges the two halves of the row's meta into
  // one store, and a 16-bit value it spilled and reloads whole stalls on store forwarding.
  Cell* append_row(uint32_t used, uint32_t flags) {
    thaw();
    offsets_[count_] = cells_used_;
    Cell* cells = cells_.get() + cells_used_;
    cells_used_ += used;
    meta_[count_++] = {static_cast<uint16_t>(used), static_cast<uint16_t>(flags)};
    return cells;
  }
  void pop() {
    thaw();
    --count_;
    cells_used_ = offsets_[count_];
    erase_graphemes(count_);
  }
  void reset(uint64_t serial) {
    blob_.clear();
    allocate();
    serial_ = serial;
    count_ = 0;
    cells_used_ = 0;
    graphemes_ = decltype(graphemes_)();
    tail_bytes_ = 0;
  }
  void erase_graphemes(uint32_t r);

 private:
  void load() const {
    if (!cells_) load_compressed();
  }
  void load_compressed() const;
  void thaw_compressed();
  void allocate() const;

  uint64_t serial_;
  uint16_t cols_;
  uint32_t row_capacity_;
  uint32_t cell_capacity_;
  uint32_t count_ = 0;
  uint32_t cells_used_ = 0;
  // Null while a compressed page is not loaded; loading is not a change of the page.
  mutable std::unique_ptr<Cell[]> cells_;
  mutable std::unique_ptr<uint32_t[]> offsets_;
  mutable std::unique_ptr<RowMeta[]> meta_;
  std::vector<uint8_t> blob_;  // the compressed rows, when compressed
  std::unordered_map<uint32_t, std::u32string> graphemes_;
  size_t tail_bytes_ = 0;
};

// A read-only view of one history row.
struct HistoryRow {
  const Page* page = nullptr;
  uint32_t index = 0;

  const Cell* cells() const { return page->row(index); }
  const RowMeta& meta() const { return page->meta(index); }
  uint16_t cols() const { return page->cols(); }
};

class History {
 public:
  explicit History(size_t max_bytes = 0) : max_bytes_(max_bytes) {}

  size_t size() const { return rows_; }
  size_t bytes() const { return bytes_; }
  size_t max_bytes() const { return max_bytes_; }
  // Rows dropped from the oldest end since creation: absolute row numbers stay stable.
  uint64_t dropped() const { return dropped_; }
  void set_max_bytes(size_t max);
  // Counts rows that left the screen's top without entering the history.
  void note_dropped(uint64_t rows) { dropped_ += rows; }

  // Appends a row of `used` cells (of a screen `cols` wide) and returns where to write it;
  // {nullptr, 0} when the history keeps nothing (limit below one row).
  struct Slot {
    Page* page = nullptr;
    uint32_t index = 0;
  };
  Slot push(uint16_t cols, uint16_t used) {
    if (!pages_.empty()) {
      Page* last = pages_.back().get();
      if (last->has_room() && last->cols() == cols) {
        ++rows_;
        return {last, last->append(used)};
      }
    }
    return push_new_page(cols, used);
  }
  // As push(), for a row without grapheme tails: returns the cells to write, nullptr when the
  // history keeps nothing.
  Cell* push_row(uint16_t cols, uint32_t used, uint32_t flags) {
    if (!pages_.empty()) {
      Page* last = pages_.back().get();
      if (last->has_room() && last->cols() == cols) {
        ++rows_;
        return last->append_row(used, flags);
      }
    }
    Slot slot = push_new_page(cols, static_cast<uint16_t>(used));
    if (!slot.page) return nullptr;
    slot.page->meta(slot.index).flags = static_cast<uint16_t>(flags);
    return slot.page->row(slot.index);
  }
  // Gives the row a grapheme tail; the tail counts toward the limit once trim() is called.
  void set_grapheme(const Slot& slot, uint16_t x, std::u32string tail) {
    const size_t before = slot.page->bytes();
    slot.page->set_grapheme(slot.index, x, std::move(tail));
    bytes_ += slot.page->bytes() - before;
  }
  // Drops the oldest pages while the history is over its limit. Slots handed out before may be
  // gone afterwards.
  void trim() { enforce_limit(); }
  // Removes the newest row (used when the screen grows and takes rows back).
  void pop();
  HistoryRow row(size_t i) const;
  HistoryRow back() const { return row(rows_ - 1); }
  void clear();

  const std::deque<std::unique_ptr<Page>>& pages() const { return pages_; }
  // Page i, thawed to change what its rows show, under a new serial: text formatted from it
  // before (a page cache) is then never taken for it.
  Page& rewrite(size_t i) {
    pages_[i]->renew(next_serial_++);
    return *pages_[i];
  }

  // One step of compressing cold pages (all but the newest, which still takes rows): compresses
  // one page, or unloads one that a read loaded. False when nothing was left to do.
  bool compress_step();
  // Whether a step would find work.
  bool compression_pending() const;

 private:
  void enforce_limit();
  Slot push_new_page(uint16_t cols, uint16_t used);

  size_t max_bytes_;
  size_t bytes_ = 0;
  size_t rows_ = 0;
  uint64_t dropped_ = 0;
  uint64_t next_serial_ = 1;
  std::deque<std::unique_ptr<Page>> pages_;
  std::unique_ptr<Page> spare_;
  size_t spare_target_ = 0;
  size_t last_target_ = 0;
};

}  // namespace vt
