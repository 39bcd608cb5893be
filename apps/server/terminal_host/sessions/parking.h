#pragma once
// What a parked terminal keeps instead of its emulator: its checkpoint text compressed (zstd,
// level 1) in the parked checkpoint store, and the little beside it that a rebuilt emulator needs
// to show the very same screen (size, title, program status, colour origins, the unfinished
// sequence its output ended in). The owner of a quiet terminal parks it and drops the emulator;
// a viewer of the parked terminal is served `checkpoint()`; `restore()` brings it back.
//
//   auto parked = TRY(parking::Parked::park(emulator));   // emulator untouched, still usable
//   emulator_slot.reset();
//   ...
//   auto restored = parked.restore();   // on failure the record stays intact: try again later
//   if (restored.ok()) { emulator_slot.emplace(std::move(*restored)); parked_slot.reset(); }

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "apps/server/terminal_host/sessions/parked_store.h"
#include "core/error/result.h"
#include "terminal-engine/emulator.h"

namespace terminal_host::sessions::parking {

// The largest checkpoint text a parked record reads back; a larger one is never parked.
inline constexpr std::size_t kMaxCheckpointBytes = 16 * 1024 * 1024;

class Parked {
public:
  // Keeps what restoring `emulator` needs; the caller drops the emulator afterwards. Refused
  // (nothing kept) when the checkpoint text is over `limit`, which could not be read back.
  static core::Result<Parked> park(terminal_engine::Emulator &emulator,
                                   std::size_t limit = kMaxCheckpointBytes);
  // The checkpoint text, for a viewer of the parked terminal; the record is unchanged.
  core::Result<std::shared_ptr<const std::string>> checkpoint() const;
  // A new emulator showing the parked screen. The record is unchanged, so a failed restore
  // loses nothing: the caller drops the record only once it has the emulator.
  core::Result<terminal_engine::Emulator> restore() const;

  const std::optional<core::terminal::HistoryCut> &history_cut() const { return history_cut_; }
  // The compressed checkpoint as kept.
  const parked_store::Stored &stored() const { return checkpoint_; }

private:
  explicit Parked(parked_store::Stored checkpoint) : checkpoint_(std::move(checkpoint)) {}

  std::optional<core::terminal::HistoryCut> history_cut_;
  parked_store::Stored checkpoint_;
  std::size_t limit_ = kMaxCheckpointBytes;
  std::string title_;
  std::string continuation_;
  std::optional<vt::DroppedSequence> dropped_sequence_;
  core::terminal::TerminalSize size_;
  std::shared_ptr<const core::terminal::program_status::Status> program_status_;
  std::optional<core::terminal::ColorOrigins> color_origins_;
};

} // namespace terminal_host::sessions::parking
