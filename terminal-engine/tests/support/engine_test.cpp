/*
 * Builds ready-made inputs for tests; the three helpers are independent and keep no state between
 * calls.
 */
#include "terminal-engine/tests/support/engine_test.h"

#include <gtest/gtest.h>

#include "core/host/base64url.h"

namespace terminal_engine::testing {

Emulator make_emulator(std::uint16_t cols, std::uint16_t rows) {
  auto e = Emulator::new_with_scrollback({cols, rows, 8, 16}, kScrollbackBytes);
  EXPECT_TRUE(e.ok());
  return std::move(e).value();
}

core::shared::replication::ReplicaFrame smallest_full_frame(std::uint64_t terminal_id) {
  core::shared::replication::ReplicaFrame f;
  f.metadata.session_id = terminal_id;
  f.metadata.revision = 1;
  f.metadata.size = {2, 2, 1, 1};
  // Split in two because a hex escape takes in every hex digit after it, and c is one.
  f.update = core::shared::replication::Full{"\x1b"
                                             "c"};
  return f;
}

std::string standard_base64(std::string_view bytes) {
  std::string out = core::host::base64url_encode(bytes);
  for (char& c : out)
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  // Padding fills the last group of four: 2 characters gain two '=', 3 gain one, and empty text
  // stays empty.
  while (out.size() % 4 != 0)
    out += '=';
  return out;
}

} // namespace terminal_engine::testing
