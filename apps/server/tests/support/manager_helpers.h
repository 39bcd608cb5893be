#pragma once
// Helpers of the tests that drive a session manager with real shells: results that must
// succeed, a typed line, and a terminal's published text awaited.

#include <cstdint>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "apps/server/terminal_host/sessions/manager.h"
#include "core/terminal/size.h"

namespace terminal_host::test {

// The size the session tests give their terminals.
inline constexpr core::terminal::TerminalSize kSize{80, 24, 8, 16};

// The value of a result that must succeed; a failure is reported and ends the test.
template <class T> T ok(core::Result<T> result) {
  EXPECT_TRUE(result.ok()) << result.error().report();
  if (!result.ok()) throw std::runtime_error("unexpected failure");
  return std::move(*result);
}
void ok(core::Status status);

// Types `line` and Enter into terminal `id` as client `client`.
void type_line(sessions::SessionManager &manager, std::uint64_t id, std::uint64_t client,
               std::string line);

// The terminal's published checkpoint text once it holds `needle` (the last one after a minute).
std::string published_until(sessions::SessionManager &manager, std::uint64_t id,
                            const std::string &needle);

} // namespace terminal_host::test
