#pragma once
// What a parked terminal keeps instead of its emulator: its checkpoint text compressed, and the
// little beside it that a rebuilt emulator needs to show the very same screen (size, title,
// program status, colour origins, the unfinished sequence its output ended in). Also the owner's
// ways of giving memory back to the system: one heap trim at a time on the whole host, 200 ms
// after a release, and the unused part of the terminal thread's stack.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/error/result.h"
#include "terminal-engine/emulator.h"

namespace terminal_host::sessions {

class ParkedTerminal {
public:
  // Keeps what restoring `emulator` needs; the caller drops the emulator afterwards.
  static core::Result<ParkedTerminal> park(terminal_engine::Emulator &emulator);
  // A new emulator showing the parked screen.
  core::Result<terminal_engine::Emulator> restore() const;
  // The checkpoint text, for a viewer of the parked terminal.
  core::Result<std::shared_ptr<const std::string>> checkpoint() const;
  // The compressed checkpoint's size.
  std::size_t stored_bytes() const { return compressed_.size(); }

private:
  std::string compressed_;
  std::size_t text_bytes_ = 0;
  core::terminal::TerminalSize size_;
  std::string title_;
  std::shared_ptr<const core::terminal::program_status::Status> program_status_;
  std::optional<core::terminal::ColorOrigins> color_origins_;
  std::string continuation_;
};

// A request to give freed heap back with malloc_trim. Only the request that claimed the host-wide
// flag gets a deadline, 200 ms on, so at most one trim is pending on the host. Whoever holds the
// deadline trims when it passes (honour); a request dropped with a deadline trims at once.
class TrimRequest {
public:
  using Instant = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::milliseconds kDelay{200};

  TrimRequest() = default;
  TrimRequest(TrimRequest &&other) noexcept : deadline_(std::exchange(other.deadline_, {})) {}
  TrimRequest &operator=(TrimRequest &&other) noexcept;
  ~TrimRequest();

  // A new request, claiming the flag when it is free.
  static TrimRequest asked();
  // Claims the flag for this request when it has no deadline and the flag is free.
  void ask();
  // Trims when the deadline has passed; true when it did.
  bool honour(Instant now);
  const std::optional<Instant> &deadline() const { return deadline_; }

private:
  void trim_now();
  std::optional<Instant> deadline_;
};

// Releases the calling thread's stack below the current stack pointer (less 8 KiB) to the system.
void give_back_unused_stack();

} // namespace terminal_host::sessions
