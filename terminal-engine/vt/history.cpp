#include "terminal-engine/vt/history.h"

#include <algorithm>

namespace vt {
namespace {
constexpr size_t kPageTargetBytes = 64 * 1024;
}

Page::Page(uint64_t serial, uint16_t cols, uint32_t capacity)
    : serial_(serial),
      cols_(cols),
      capacity_(capacity),
      cells_(new Cell[static_cast<size_t>(cols) * capacity]),
      meta_(new RowMeta[capacity]) {}

void Page::erase_graphemes(uint32_t r) {
  if (graphemes_.empty()) return;
  for (uint16_t x = 0; x < cols_; ++x) graphemes_.erase(r * cols_ + x);
}

void History::set_max_bytes(size_t max) {
  max_bytes_ = max;
  enforce_limit();
}

History::Slot History::push(uint16_t cols) {
  size_t row_bytes = Page::bytes_for(cols, 1);
  if (max_bytes_ < row_bytes) {
    ++dropped_;
    return {};
  }
  if (pages_.empty() || pages_.back()->full() || pages_.back()->cols() != cols) {
    // Small limits get small pages, so that dropping one page loses little of the history.
    size_t target = std::min(kPageTargetBytes, max_bytes_ / 8);
    auto capacity = static_cast<uint32_t>(
        std::clamp<size_t>(target / row_bytes, 1, max_bytes_ / row_bytes));
    std::unique_ptr<Page> page;
    if (spare_ && spare_->cols() == cols && spare_->capacity() == capacity) {
      page = std::move(spare_);
      page->reset(next_serial_++);
    } else {
      page = std::make_unique<Page>(next_serial_++, cols, capacity);
    }
    bytes_ += page->bytes();
    pages_.push_back(std::move(page));
    enforce_limit();
  }
  Page* page = pages_.back().get();
  ++rows_;
  return {page, page->append()};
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
