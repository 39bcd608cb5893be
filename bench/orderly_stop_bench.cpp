// The orderly stop of a daemon holding 64 idle terminals: one iteration starts the daemon on a
// state folder whose 64 terminals it brings back (each with the screen the previous stop kept),
// lets it settle, sends SIGTERM and times the stop up to the process's end. The stop saves every
// terminal's screen and scrollback, ends every shell and releases the state folder.
//
// CALLOVERDINE_BASELINE_SERVER names another build's server program: its stops then alternate
// with this build's on the same state folder, and are counted apart (baseline_stop_ms), so that
// both are measured under the same load. Goal: under 2 s for 64 terminals.

#include <signal.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "apps/server/tests/support/pty_helpers.h"
#include "apps/server/tests/support/upgraded_daemon.h"

namespace {

namespace fs = std::filesystem;
using namespace terminal_host::test;
using Clock = std::chrono::steady_clock;

constexpr int kTerminals = 64;
// How long a started daemon is left alone before the stop: its shells are at their prompts.
constexpr auto kSettle = std::chrono::seconds(2);

// Starts `program` on the daemon's state and stops it; the stop's seconds, or none on a failure.
std::optional<double> start_and_stop(const ShellDaemon &daemon, const fs::path &program) {
  ServerProcess process(daemon.run(), program);
  if (!process.wait_for_output(kLastBannerLine, std::chrono::seconds(60))) return std::nullopt;
  std::this_thread::sleep_for(kSettle);
  const auto started = Clock::now();
  process.signal(SIGTERM);
  const Exited exited = process.wait();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  reap_orphans();
  if (exited.status != 0) return std::nullopt;
  return seconds;
}

void BM_OrderlyStop(benchmark::State &state) {
  become_subreaper();
  TempFolder temp;
  ShellDaemon daemon(temp.path());
  {
    ServerProcess first(daemon.run());
    if (!first.wait_for_output(kLastBannerLine)) {
      state.SkipWithError("the daemon did not start");
      return;
    }
    for (int i = 0; i < kTerminals; ++i) {
      const std::string id = daemon.answer({"new"});
      daemon.answer({"type", id, "echo terminal-" + std::to_string(i) + "\\r"});
    }
    first.signal(SIGTERM);
    if (first.wait().status != 0) {
      state.SkipWithError("the first daemon did not stop");
      return;
    }
    reap_orphans();
  }
  const char *baseline = std::getenv("CALLOVERDINE_BASELINE_SERVER");
  double baseline_total = 0;
  double baseline_worst = 0;
  double worst = 0;
  int baseline_runs = 0;
  for (auto _ : state) {
    if (baseline && *baseline) {
      const auto stopped = start_and_stop(daemon, baseline);
      if (!stopped) {
        state.SkipWithError("the baseline daemon did not start or stop");
        break;
      }
      baseline_total += *stopped;
      baseline_worst = std::max(baseline_worst, *stopped);
      ++baseline_runs;
    }
    const auto stopped = start_and_stop(daemon, server_program());
    if (!stopped) {
      state.SkipWithError("the daemon did not start or stop");
      break;
    }
    worst = std::max(worst, *stopped);
    state.SetIterationTime(*stopped);
  }
  state.counters["stop_worst_ms"] = worst * 1000;
  if (baseline_runs > 0) {
    state.counters["baseline_stop_ms"] = baseline_total * 1000 / baseline_runs;
    state.counters["baseline_stop_worst_ms"] = baseline_worst * 1000;
  }
}
BENCHMARK(BM_OrderlyStop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

} // namespace
