// Random program output, split at random points, with an occasional resize (reflowing the
// scrollback) and compression step: the terminal must not crash or leak, and its invariants hold
// after every write.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <string>

#include "terminal-engine/vt/format_checkpoint.h"
#include "terminal-engine/vt/terminal.h"

namespace {

void check(const vt::Terminal& t, size_t limit) {
  const auto& s = t.screen();
  if (s.cursor.x >= t.cols() || s.cursor.y >= t.rows()) std::abort();
  for (auto kind : {vt::ScreenKind::primary, vt::ScreenKind::alternate}) {
    const auto& sc = t.screen(kind);
    if (sc.history().bytes() > limit) std::abort();
    for (uint16_t y = 0; y < sc.rows(); ++y) {
      const auto& m = sc.meta(y);
      if (m.used > sc.cols()) std::abort();
      const vt::Cell* row = sc.row(y);
      for (uint16_t x = m.used; x < sc.cols(); ++x)
        if (!(row[x] == vt::Cell{})) std::abort();
      for (uint16_t x = 0; x < m.used; ++x)
        if (const auto* tail = sc.grapheme(y, x); tail && tail->size() > vt::kMaxGraphemeTail)
          std::abort();
    }
  }
  if (t.links().size() > vt::LinkTable::kMaxLinks || t.links().bytes() > vt::LinkTable::kMaxBytes)
    std::abort();
  const auto& m = t.margins();
  if (m.top > m.bottom || m.bottom >= t.rows() || m.left > m.right || m.right >= t.cols())
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  constexpr size_t kLimit = 16 * 1024;
  vt::TerminalOptions o;
  o.size.cols = static_cast<uint16_t>(2 + data[0] % 40);
  o.size.rows = static_cast<uint16_t>(2 + data[1] % 20);
  o.scrollback_bytes = kLimit;
  vt::Terminal t(o);
  // Small, so that sequences outgrow it and are carried as ones being dropped.
  constexpr size_t kContinuationLimit = 64;
  t.set_continuation_limit(kContinuationLimit);
  uint8_t split_seed = data[2];
  const uint8_t* last = data + 3;
  size_t last_size = 0;
  data += 3;
  size -= 3;
  while (size > 0) {
    size_t chunk = 1 + (split_seed % 61);
    split_seed = static_cast<uint8_t>(split_seed * 37 + 11);
    if (chunk > size) chunk = size;
    t.feed(data, chunk);
    check(t, kLimit);
    if (split_seed % 29 == 0) {
      t.resize({static_cast<uint16_t>(1 + split_seed % 50), static_cast<uint16_t>(1 + chunk % 30), 1, 1});
      check(t, kLimit);
    }
    if (split_seed % 13 == 0) t.compress();
    (void)t.viewport_text();
    (void)t.take_replies();
    last = data;
    last_size = chunk;
    data += chunk;
    size -= chunk;
  }
  // The terminal's text, written with what a cap may leave out, replays into a working terminal.
  vt::SnapshotContentOptions options;
  options.fidelity = static_cast<vt::Fidelity>(split_seed % 4);
  std::string text;
  vt::SnapshotWriter writer([&](std::string_view bytes) {
    text += bytes;
    return true;
  });
  if (!vt::snapshot_write(t, writer, options) || !writer.finish()) std::abort();
  vt::Terminal replay(o);
  replay.resize(t.size());
  replay.feed(text);
  check(replay, kLimit);
  // So does the unfinished sequence the output ended in, carried as its bytes or as the kind of
  // sequence being dropped; the last write then goes on from there.
  replay.set_continuation_limit(kContinuationLimit);
  if (auto held = t.continuation()) {
    replay.feed(*held);
  } else if (auto dropped = t.dropped_continuation()) {
    (void)replay.resume_dropped(*dropped);
  }
  replay.feed(last, last_size);
  check(replay, kLimit);
  return 0;
}
