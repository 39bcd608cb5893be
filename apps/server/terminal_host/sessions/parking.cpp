/*
 * Turns a live emulator into a small record and back. Parking takes a checkpoint snapshot, refuses
 * text over the limit, compresses it and hands the bytes to the parked store, keeping beside them
 * the state that a restore applies separately. Reading goes the other way: the stored bytes are
 * decompressed and checked, and a restore feeds that text to a new emulator before it applies the
 * rest. Neither direction of reading alters the record, so a failed one can be repeated.
 */
#include "apps/server/terminal_host/sessions/parking.h"

#include <zstd.h>

#include "apps/server/terminal_host/sessions/session_task.h"
#include "core/text/fit_text.h"

namespace terminal_host::sessions::parking {

using terminal_engine::Emulator;

core::Result<Parked> Parked::park(Emulator &emulator, std::size_t limit) {
  auto snapshot = TRY(emulator.snapshot_inner(true, false));
  if (!snapshot.checkpoint) return core::Error("a parked terminal needs its checkpoint");
  const std::string &text = *snapshot.checkpoint;
  // What could not be read back is not parked: the terminal stays live instead.
  if (text.size() > limit) {
    return core::make_error("a checkpoint of {} bytes is too large to park (at most {})",
                            text.size(), limit);
  }
  // The bound is zstd's worst case for this input size, so the output fits; the string is cut to
  // the written length below.
  std::string compressed(ZSTD_compressBound(text.size()), '\0');
  const std::size_t written =
      ZSTD_compress(compressed.data(), compressed.size(), text.data(), text.size(), 1);
  if (ZSTD_isError(written)) {
    return core::Error(ZSTD_getErrorName(written))
        .context("compress a parked terminal's checkpoint");
  }
  compressed.resize(written);
  std::string continuation = emulator.continuation();

  Parked parked(parked_store::Stored::keep(std::move(compressed)));
  parked.history_cut_ = snapshot.history_cut;
  parked.limit_ = limit;
  parked.title_ = std::move(snapshot.title);
  parked.continuation_ = std::move(continuation);
  parked.dropped_sequence_ = emulator.dropped_continuation();
  parked.size_ = emulator.size();
  parked.program_status_ = emulator.program_status();
  parked.color_origins_ = snapshot.color_origins;
  return parked;
}

core::Result<std::shared_ptr<const std::string>> Parked::checkpoint() const {
  const std::string compressed = TRY(checkpoint_.bytes());
  const unsigned long long size = ZSTD_getFrameContentSize(compressed.data(), compressed.size());
  // The frame's own size decides the allocation below, so zstd's two sentinel values and anything
  // over the limit used at parking are refused first.
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN || size > limit_) {
    return core::Error("the checkpoint's size is unknown or over its limit")
        .context("decompress a parked terminal's checkpoint");
  }
  std::string text(size, '\0');
  const std::size_t read =
      ZSTD_decompress(text.data(), text.size(), compressed.data(), compressed.size());
  if (ZSTD_isError(read)) {
    return core::Error(ZSTD_getErrorName(read)).context("decompress a parked terminal's checkpoint");
  }
  text.resize(read);
  if (!core::is_valid_utf8(text)) return core::Error("a parked checkpoint is not text");
  return std::make_shared<const std::string>(std::move(text));
}

core::Result<Emulator> Parked::restore() const {
  auto text = TRY(checkpoint());
  auto emulator = TRY(Emulator::new_with_scrollback(size_, terminal_engine::kScrollbackBytes));
  TRY(emulator.restore_checkpoint(*text, size_));
  TRY(emulator.restore_program_status(program_status_));
  if (color_origins_) TRY(emulator.restore_color_origins(*color_origins_));
  // Replayed only when the checkpoint did not already bring back the same title; an empty title is
  // not replayed.
  if (!title_.empty() && emulator.terminal().title() != title_) replay_title(emulator, title_);
  // The unfinished sequence goes in after the screen and the title, so the new emulator is left in
  // mid-sequence as the parked one was.
  if (!continuation_.empty()) TRY(emulator.restore_continuation(continuation_));
  if (dropped_sequence_) TRY(emulator.restore_dropped_continuation(*dropped_sequence_));
  return emulator;
}

} // namespace terminal_host::sessions::parking
