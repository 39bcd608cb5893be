#pragma once
// Windows' Dumps under load, for the test and the benchmarks of dumps shared among windows: eight
// windows dump their 1000 x 500 screens (every cell written) again and again, as text and as
// HTML, while a ninth dumps its 80 x 24 terminal and, if asked, a tenth types into its own
// terminal; how long each dump and each key's echo took.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "apps/server/tests/support/native_service.h"

namespace terminal_host::test {

struct DumpFigures {
  std::vector<double> small_ms; // each small dump's, beside the large ones
  std::vector<double> large_ms; // each large dump's
  std::vector<double> echo_ms;  // each typed key's, from the key sent to the frame that shows it
  // How long the small dumps and the typing went on; the large dumps answered meanwhile, the
  // host's processor time (with `DumpLoad::host_cpu`) and the windows' (this process's).
  double seconds = 0;
  std::size_t large_answered = 0;
  double host_cpu_seconds = 0;
  double windows_cpu_seconds = 0;
  double small_p50() const;
  double small_worst() const;
  double large_p50() const;
  double echo_p50() const;
  double echo_worst() const;
};

inline constexpr int kLargeDumpWindows = 8;

struct DumpLoad {
  int large_windows = kLargeDumpWindows;
  // The small dumps made, one after the other with `small_pause` between them; they go on while
  // the typing does.
  int small_dumps = 15;
  std::chrono::milliseconds small_pause{30};
  // How long a window types into its own terminal (`cat`), "x" and Backspace in turn at 50 keys
  // a second; none when zero.
  std::chrono::seconds typing{0};
  // The host's processor time so far in seconds, read as the measuring begins and as it ends.
  std::function<double()> host_cpu;
};

// `connect` opens a window of the host through its Welcome. Nothing when the set-up failed (the
// failure reported to the test).
asio::awaitable<std::optional<DumpFigures>>
small_dumps_beside_large(std::function<asio::awaitable<core::Result<NativeClient>>()> connect,
                         DumpLoad load = {});

} // namespace terminal_host::test
