#pragma once
// Shared helpers of the terminal engine's tests.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/shared/replica_frame.h"
#include "terminal-engine/emulator.h"

namespace terminal_engine::testing {

// A fresh emulator with cells of 8 × 16 pixels and the host's scrollback.
Emulator make_emulator(std::uint16_t cols, std::uint16_t rows);
// The smallest Full frame a replica accepts: a 2 × 2 terminal, revision 1, text ESC c.
core::shared::replication::ReplicaFrame smallest_full_frame(std::uint64_t terminal_id);
// Standard, padded base64, as programs send clipboard texts and status titles.
std::string standard_base64(std::string_view bytes);

} // namespace terminal_engine::testing
