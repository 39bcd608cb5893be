#include "terminal-engine/vt/history.h"

#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>

namespace vt {
namespace {
constexpr size_t kPageTargetBytes = 64 * 1024;
}

namespace {
// Rows a page of `target` bytes indexes: one per 64 bytes, fewer when a full row must still fit.
uint32_t row_capacity_for(uint16_t cols, size_t target) {
  size_t rows = std::max<size_t>(1, target / 64);
  size_t row_cells = static_cast<size_t>(cols) * sizeof(Cell);
  if (target < row_cells + Page::bytes_for(0, rows))
    rows = std::max<size_t>(1, (target - std::min(target, row_cells)) / Page::bytes_for(0, 1));
  return static_cast<uint32_t>(rows);
}
}  // namespace

namespace {
// A new page is filled front to back right away: one call that maps its cells is much cheaper
// than a page fault per 4 KiB on first touch. Best effort: where the call is refused, the faults
// simply happen as before.
void prefault(void* p, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)bytes;
#endif
}
}  // namespace

Page::Page(uint64_t serial, uint16_t cols, size_t target_bytes)
    : serial_(serial),
      cols_(cols),
      row_capacity_(row_capacity_for(cols, target_bytes)),
      cell_capacity_(static_cast<uint32_t>(std::max<size_t>(
          cols, (target_bytes - std::min(target_bytes, bytes_for(0, row_capacity_))) /
                    sizeof(Cell)))),
      cells_(new Cell[cell_capacity_]),
      offsets_(new uint32_t[row_capacity_]),
      meta_(new RowMeta[row_capacity_]) {
  prefault(cells_.get(), cell_capacity_ * sizeof(Cell));
}

void Page::allocate() const {
  if (cells_) return;
  cells_.reset(new Cell[cell_capacity_]);
  offsets_.reset(new uint32_t[row_capacity_]);
  meta_.reset(new RowMeta[row_capacity_]);
}

namespace {
// Fast: a cold page is compressed a step at a time while the terminal is idle.
constexpr int kZstdLevel = 1;
}  // namespace

// The compressed form holds the row offsets, the row metadata and the used cells, in that order;
// grapheme tails are rare and stay as they are.
bool Page::compress() {
  if (compressed() || !cells_) return compressed();
  size_t offsets_bytes = count_ * sizeof(uint32_t);
  size_t meta_bytes = count_ * sizeof(RowMeta);
  size_t cell_bytes = cells_used_ * sizeof(Cell);
  std::vector<uint8_t> raw(offsets_bytes + meta_bytes + cell_bytes);
  std::memcpy(raw.data(), offsets_.get(), offsets_bytes);
  std::memcpy(raw.data() + offsets_bytes, meta_.get(), meta_bytes);
  std::memcpy(raw.data() + offsets_bytes + meta_bytes, cells_.get(), cell_bytes);
  std::vector<uint8_t> blob(ZSTD_compressBound(raw.size()));
  size_t n = ZSTD_compress(blob.data(), blob.size(), raw.data(), raw.size(), kZstdLevel);
  if (ZSTD_isError(n) || n == 0) return false;
  blob.resize(n);
  blob.shrink_to_fit();
  blob_ = std::move(blob);
  unload();
  return true;
}

void Page::unload() const {
  if (!compressed()) return;
  cells_.reset();
  offsets_.reset();
  meta_.reset();
}

void Page::load_compressed() const {
  allocate();
  size_t offsets_bytes = count_ * sizeof(uint32_t);
  size_t meta_bytes = count_ * sizeof(RowMeta);
  size_t cell_bytes = cells_used_ * sizeof(Cell);
  std::vector<uint8_t> raw(offsets_bytes + meta_bytes + cell_bytes);
  size_t n = ZSTD_decompress(raw.data(), raw.size(), blob_.data(), blob_.size());
  if (ZSTD_isError(n) || n != raw.size()) {
    // Cannot happen for a blob this process wrote; show blank rows rather than garbage.
    for (uint32_t r = 0; r < count_; ++r) {
      offsets_[r] = 0;
      meta_[r] = RowMeta{};
    }
    return;
  }
  std::memcpy(offsets_.get(), raw.data(), offsets_bytes);
  std::memcpy(meta_.get(), raw.data() + offsets_bytes, meta_bytes);
  std::memcpy(static_cast<void*>(cells_.get()), raw.data() + offsets_bytes + meta_bytes,
              cell_bytes);
}

void Page::thaw_compressed() {
  load();
  blob_.clear();
  blob_.shrink_to_fit();
}

bool History::compress_step() {
  for (size_t i = 0; i + 1 < pages_.size(); ++i) {
    Page& page = *pages_[i];
    if (page.compressed()) {
      if (!page.loaded()) continue;
      page.unload();
      return true;
    }
    if (page.compress()) return true;
  }
  return false;
}

bool History::compression_pending() const {
  for (size_t i = 0; i + 1 < pages_.size(); ++i)
    if (!pages_[i]->compressed() || pages_[i]->loaded()) return true;
  return false;
}

void Page::erase_graphemes(uint32_t r) {
  if (graphemes_.empty()) return;
  for (uint16_t x = 0; x < cols_; ++x) {
    auto it = graphemes_.find(r * cols_ + x);
    if (it == graphemes_.end()) continue;
    tail_bytes_ -= tail_bytes(it->second.size());
    graphemes_.erase(it);
  }
}

void History::set_max_bytes(size_t max) {
  max_bytes_ = max;
  enforce_limit();
}

History::Slot History::push_new_page(uint16_t cols, uint16_t used) {
  size_t smallest = Page::bytes_for(cols, 1);
  if (max_bytes_ < smallest) {
    ++dropped_;
    return {};
  }
  // Small limits get small pages, so that dropping one page loses little of the history.
  size_t target = std::max(smallest, std::min(kPageTargetBytes, max_bytes_ / 8));
  std::unique_ptr<Page> page;
  if (spare_ && spare_->cols() == cols && spare_target_ == target) {
    page = std::move(spare_);
    page->reset(next_serial_++);
  } else {
    page = std::make_unique<Page>(next_serial_++, cols, target);
  }
  bytes_ += page->bytes();
  pages_.push_back(std::move(page));
  last_target_ = target;
  enforce_limit();
  if (pages_.empty()) {
    ++dropped_;
    return {};
  }
  Page* last = pages_.back().get();
  ++rows_;
  return {last, last->append(used)};
}

void History::pop() {
  if (rows_ == 0) return;
  Page* page = pages_.back().get();
  const size_t before = page->bytes();
  page->pop();  // its tails go with it
  bytes_ -= before - page->bytes();
  --rows_;
  if (page->size() == 0) {
    bytes_ -= page->bytes();
    pages_.pop_back();
  }
}

HistoryRow History::row(size_t i) const {
  for (const auto& page : pages_) {
    if (i < page->size()) return {page.get(), static_cast<uint32_t>(i)};
    i -= page->size();
  }
  return {};
}

void History::clear() {
  dropped_ += rows_;
  rows_ = 0;
  bytes_ = 0;
  pages_.clear();
}

void History::enforce_limit() {
  // The newest page is always kept: it is sized to fit the limit.
  while (pages_.size() > 1 && bytes_ > max_bytes_) {
    auto& oldest = pages_.front();
    bytes_ -= oldest->bytes();
    rows_ -= oldest->size();
    dropped_ += oldest->size();
    spare_ = std::move(oldest);
    spare_target_ = last_target_;
    pages_.pop_front();
  }
  if (pages_.size() == 1 && bytes_ > max_bytes_) {
    rows_ -= pages_.front()->size();
    dropped_ += pages_.front()->size();
    bytes_ = 0;
    pages_.clear();
  }
}

}  // namespace vt
