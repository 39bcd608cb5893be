#pragma once
// How busy a terminal is, and the numbered notices with which it asks for attention.

#include <array>
#include <cstdint>
#include <optional>

#include "core/terminal/program_status.h"

namespace core::terminal {

// A program's progress report; a value with neither field is valid (an indeterminate report).
struct TerminalProgress {
  std::optional<std::uint8_t> percent;
  bool error = false;

  bool operator==(const TerminalProgress&) const = default;
};

struct TerminalActivity {
  bool output = false;
  std::optional<TerminalProgress> progress;
  bool command_failed = false;

  bool operator==(const TerminalActivity&) const = default;
  bool is_idle() const { return !output && !progress && !command_failed; }
};

using AttentionEpoch = std::array<std::uint8_t, 16>;

// One attention notice; (epoch, sequence) names it.
struct TerminalAttention {
  std::uint64_t session_id = 0;
  AttentionEpoch epoch{};
  std::uint64_t sequence = 0;
  std::optional<program_status::Attention> program;

  bool operator==(const TerminalAttention&) const = default;
  // What a client accepts: a terminal, a sequence and an epoch that are not zero.
  bool valid() const;
};

} // namespace core::terminal
