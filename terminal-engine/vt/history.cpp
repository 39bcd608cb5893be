#include "terminal-engine/vt/history.h"

#include <algorithm>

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

Page::Page(uint64_t serial, uint16_t cols, size_t target_bytes)
    : serial_(serial),
      cols_(cols),
      row_capacity_(row_capacity_for(cols, target_bytes)),
      cell_capacity_(static_cast<uint32_t>(std::max<size_t>(
          cols, (target_bytes - std::min(target_bytes, bytes_for(0, row_capacity_))) /
                    sizeof(Cell)))),
      cells_(new Cell[cell_capacity_]),
      offsets_(new uint32_t[row_capacity_]),
      meta_(new RowMeta[row_capacity_]) {}

void Page::erase_graphemes(uint32_t r) {
  if (graphemes_.empty()) return;
  for (uint16_t x = 0; x < cols_; ++x) graphemes_.erase(r * cols_ + x);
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
  page->pop();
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
