#pragma once
// Windows' Dumps under load, for the test and the benchmark of dumps shared among windows: eight
// windows dump their 1000 x 500 screens (every cell written) again and again, as text and as
// HTML, while a ninth dumps its 80 x 24 terminal; how long each dump took.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <vector>

#include "apps/server/tests/support/native_service.h"

namespace terminal_host::test {

struct DumpFigures {
  std::vector<double> small_ms; // each small dump's, beside the large ones
  std::vector<double> large_ms; // each large dump's
  double small_p50() const;
  double small_worst() const;
  double large_p50() const;
};

inline constexpr int kLargeDumpWindows = 8;

// `connect` opens a window of the host through its Welcome. Nothing when the set-up failed (the
// failure reported to the test).
asio::awaitable<std::optional<DumpFigures>>
small_dumps_beside_large(std::function<asio::awaitable<core::Result<NativeClient>>()> connect,
                         int small_dumps = 15);

} // namespace terminal_host::test
