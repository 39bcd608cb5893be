/*
 * Tests that an attention notice names something real; one nonzero byte suffices for the epoch.
 */
#include "core/terminal/activity.h"

#include <algorithm>

namespace core::terminal {

bool TerminalAttention::valid() const {
  return session_id != 0 && sequence != 0 &&
         std::any_of(epoch.begin(), epoch.end(), [](std::uint8_t b) { return b != 0; });
}

} // namespace core::terminal
