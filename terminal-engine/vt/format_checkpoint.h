#pragma once
// The checkpoint writer: a terminal's whole state as a VT replay text that begins with a full
// reset (ESC c) and, fed to a fresh terminal of the same size, rebuilds both screens with their
// scrollback, the modes, the colours and the cursor. It only reads the terminal.
//
//   std::string text;
//   vt::HistoryCutOffsets cut;
//   bool ok = vt::snapshot_stream_cut(terminal, 2 * terminal.rows(),
//                                     [&](std::string_view b) { text += b; return true; }, cut);
//   // text[0, cut.rows) + text[cut.tail, end) is a shorter checkpoint without the oldest history.
//
// The text reaches the caller through a write callback in pieces of about 4 KiB. Scrollback pages
// are formatted one by one with the formatter's trailing state carried between them, so the text
// of a history page depends only on the page and the state it starts from: a PageTextCache keeps
// those texts and an unchanged page is copied instead of formatted again.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "terminal-engine/vt/formatter.h"
#include "terminal-engine/vt/terminal.h"

namespace vt {

// The formatter's state at a page boundary, as the page cache keys and stores it.
using PageTrailing = FormatTrailing;

// Byte offsets into a checkpoint text, rows <= tail: the text before `rows` joined to the text
// from `tail` on is a complete checkpoint whose primary screen lacks the oldest history pages.
// Without a cut both are the offset at which the primary screen's content begins.
struct HistoryCutOffsets {
  uint64_t rows = 0;
  uint64_t tail = 0;
};

// Takes the text in order; false refuses the piece and fails the whole text.
using SnapshotWrite = std::function<bool(std::string_view)>;

// The buffered sink of the writer: deliveries of at most 4096 bytes, except a single write larger
// than the buffer, which goes out in one piece of its own.
class SnapshotWriter {
 public:
  static constexpr size_t kBufferBytes = 4096;

  explicit SnapshotWriter(SnapshotWrite write) : write_(std::move(write)) {}

  bool write(std::string_view bytes);
  // Delivers what is left in the buffer.
  bool finish() { return flush(); }
  // The offset, in the finished text, of the next byte to be written.
  uint64_t offset() const { return delivered_ + used_; }

 private:
  bool flush();

  SnapshotWrite write_;
  std::array<char, kBufferBytes> buffer_;
  size_t used_ = 0;
  uint64_t delivered_ = 0;
  bool failed_ = false;
};

// Formatted history pages, keyed by page serial and incoming state.
class PageTextCache {
 public:
  virtual ~PageTextCache() = default;
  // The text of the page written from `incoming` and the state after it; none on a miss. The
  // writer copies the text at once.
  virtual std::optional<std::pair<std::string_view, PageTrailing>> lookup(
      uint64_t serial, const PageTrailing& incoming) = 0;
  // Offers the text of one page; the cache may keep a copy.
  virtual void store(uint64_t serial, const PageTrailing& incoming, std::string_view text,
                     const PageTrailing& outgoing) = 0;
};

// How the primary screen's content is written. The default writes everything, without cut or
// cache; the alternate screen is always written so.
struct SnapshotContentOptions {
  // History rows to keep after the cut, counted up from the top of the active area.
  uint64_t keep_rows = 0;
  // Where the cut is stored; none: no cut is computed (and no cache used).
  HistoryCutOffsets* cut = nullptr;
  // Formatted history pages; used only together with a cut.
  PageTextCache* cache = nullptr;
  // The oldest history pages left out of the text altogether, so that it fits a size cap.
  size_t skip_pages = 0;
  // When set, called after each history page is written: a long export lets its caller do
  // urgent work that does not touch the terminal meanwhile.
  const std::function<void()>* between_pages = nullptr;
  // What the whole text (both screens and the state around them) leaves out.
  Fidelity fidelity = Fidelity::full;
};

// The numbers of the oldest history pages (skip_pages) a text may leave out so that the history
// it keeps begins on a line of its own, in increasing order. The last is the page count: no
// history at all, which is always a choice.
std::vector<size_t> history_starts(const Terminal& terminal);

// The whole text into a writer (the caller finishes it); false when a write was refused.
bool snapshot_write(const Terminal& terminal, SnapshotWriter& writer,
                    const SnapshotContentOptions& primary);

// The whole text, delivered through `write`.
bool snapshot_stream(const Terminal& terminal, const SnapshotWrite& write);
// With the history cut for `keep_rows` rows stored in `cut`.
bool snapshot_stream_cut(const Terminal& terminal, uint64_t keep_rows, const SnapshotWrite& write,
                         HistoryCutOffsets& cut);
// As snapshot_stream_cut, copying unchanged history pages from `cache`.
bool snapshot_stream_cut_cached(const Terminal& terminal, uint64_t keep_rows,
                                const SnapshotWrite& write, PageTextCache& cache,
                                HistoryCutOffsets& cut);
// Into a caller's buffer: false when the text does not fit (and `length` is left alone).
bool snapshot_export(const Terminal& terminal, std::span<char> buffer, size_t& length);

}  // namespace vt
