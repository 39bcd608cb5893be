// Dumps shared among windows: on a daemon of its own, eight windows dump their 1000 x 500
// screens (every cell written) again and again, as text and as HTML, while a ninth dumps its
// 80 x 24 terminal 30 times. Iteration time: the small dump's median. Counters: its median and
// worst, and the large dumps' median.
//
// CALLOVERDINE_BASELINE_SERVER names another build's server program: it is measured the same
// way in the same run, before this build's (baseline_*). Goal: the small dump as quick beside
// the large ones as alone, a few milliseconds.

#include <signal.h>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/server/tests/support/dump_load.h"
#include "apps/server/tests/support/pty_helpers.h"
#include "apps/server/tests/support/server_process.h"
#include "apps/server/tests/support/upgraded_daemon.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace terminal_host::test;

constexpr int kSmallDumps = 30;

// The figures of `program` on a fresh state folder; none when the daemon did not start or the
// windows failed.
std::optional<DumpFigures> measure(const fs::path &program) {
  TempFolder temp;
  ShellDaemon daemon(temp.path());
  ServerProcess process(daemon.run(), program);
  if (!process.wait_for_output(kLastBannerLine, std::chrono::seconds(60))) return std::nullopt;
  const auto address = announced_endpoint(process.out());
  if (!address) return std::nullopt;
  const std::string certificate = read_text(daemon.state() / "localhost.pem");
  std::string token = read_text(daemon.state() / "session.token");
  while (!token.empty() && token.back() == '\n')
    token.pop_back();

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&io] { io.run(); });
  auto measured =
      asio::co_spawn(io,
                     small_dumps_beside_large(
                         [&] { return connect_to(*address, certificate, token); }, kSmallDumps),
                     asio::use_future);
  std::optional<DumpFigures> figures = measured.get();
  io.stop();
  for (auto &thread : threads)
    thread.join();
  process.signal(SIGTERM);
  process.wait();
  reap_orphans();
  return figures;
}

void BM_SmallDumpBesideLargeOnes(benchmark::State &state) {
  become_subreaper();
  const char *baseline = std::getenv("CALLOVERDINE_BASELINE_SERVER");
  for (auto _ : state) {
    if (baseline && *baseline) {
      const auto before = measure(baseline);
      if (!before) {
        state.SkipWithError("the baseline daemon did not start or its windows failed");
        break;
      }
      state.counters["baseline_small_p50_ms"] = before->small_p50();
      state.counters["baseline_small_worst_ms"] = before->small_worst();
      state.counters["baseline_large_p50_ms"] = before->large_p50();
    }
    const auto figures = measure(server_program());
    if (!figures) {
      state.SkipWithError("the daemon did not start or its windows failed");
      break;
    }
    state.counters["small_p50_ms"] = figures->small_p50();
    state.counters["small_worst_ms"] = figures->small_worst();
    state.counters["large_p50_ms"] = figures->large_p50();
    state.SetIterationTime(figures->small_p50() / 1000);
  }
}
BENCHMARK(BM_SmallDumpBesideLargeOnes)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace
