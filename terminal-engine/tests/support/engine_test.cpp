#include "terminal-engine/tests/support/engine_test.h"

#include <gtest/gtest.h>

#include "core/host/base64url.h"

namespace terminal_engine::testing {

Emulator make_emulator(std::uint16_t cols, std::uint16_t rows) {
  auto e = Emulator::new_with_scrollback({cols, rows, 8, 16}, kScrollbackBytes);
  EXPECT_TRUE(e.ok());
  return std::move(e).value();
}

std::string standard_base64(std::string_view bytes) {
  std::string out = core::host::base64url_encode(bytes);
  for (char& c : out)
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (out.size() % 4 != 0)
    out += '=';
  return out;
}

} // namespace terminal_engine::testing
