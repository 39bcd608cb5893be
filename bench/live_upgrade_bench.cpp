// A live upgrade of a daemon holding 64 terminals, each with 3,000 lines of scrollback, and 8
// pipe runs writing both streams: one iteration hands everything to a new process of the same
// release build, as `live-upgrade` asks it. Iteration time: how long clients could not connect
// (from the suspension of the native service to the new daemon serving). Counters, per upgrade:
// that time and the longest time terminals went unread (from their pause to the new daemon
// live), average and worst, and the average of each step (start of the new build up to its
// hello, the early exports while clients are served, closing the endpoint, exporting, sending,
// rebuilding, starting to serve). Goal: clients away under 100 ms at worst.

#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "apps/server/terminal_host/live_upgrade/upgrade_request.h"
#include "apps/server/tests/support/pty_helpers.h"
#include "apps/server/tests/support/upgraded_daemon.h"

namespace {

namespace fs = std::filesystem;
using namespace terminal_host::test;
namespace live_upgrade = terminal_host::live_upgrade;

constexpr int kTerminals = 64;
constexpr int kPipeRuns = 8;
constexpr int kScrollback = 3000;

void BM_LiveUpgrade(benchmark::State &state) {
  become_subreaper();
  TempFolder temp;
  UpgradedDaemon daemon(temp.path());
  if (!daemon.process().wait_for_output(kLastBannerLine)) {
    state.SkipWithError("the daemon did not start");
    return;
  }
  const std::string last_line = std::to_string(kScrollback);
  std::vector<std::string> terminals;
  for (int i = 0; i < kTerminals; ++i) {
    terminals.push_back(daemon.answer({"new"}));
    daemon.answer({"type", terminals.back(), "seq 1 " + last_line + "\\r"});
  }
  for (const std::string &id : terminals) {
    if (daemon.screen_with_row(id, last_line).find(last_line) == std::string::npos) {
      state.SkipWithError("a terminal did not show its lines");
      return;
    }
  }
  for (int i = 0; i < kPipeRuns; ++i) {
    const std::string run = start_run(
        daemon, {"/bin/sh", "-c", "while :; do echo out; echo err >&2; sleep 0.5; done"},
        core::execution::ExecutionMode::Pipe, temp.path());
    if (run.empty()) {
      state.SkipWithError("a pipe run did not start");
      return;
    }
  }

  pid_t serving = daemon.process().pid();
  live_upgrade::UpgradeTimings sum;
  double worst_away = 0;
  double worst_unread = 0;
  for (auto _ : state) {
    auto done = live_upgrade::request_upgrade(daemon.state(), server_program());
    if (!done) {
      state.SkipWithError(done.error().report().c_str());
      break;
    }
    const live_upgrade::UpgradeTimings &t = done->timings;
    state.SetIterationTime(t.clients_away / 1000.0);
    for (auto [into, from] : {std::pair{&sum.start_new_daemon, t.start_new_daemon},
                              {&sum.preview_terminals, t.preview_terminals},
                              {&sum.close_endpoint, t.close_endpoint},
                              {&sum.export_terminals, t.export_terminals},
                              {&sum.send_terminals, t.send_terminals},
                              {&sum.rebuild_terminals, t.rebuild_terminals},
                              {&sum.start_serving, t.start_serving},
                              {&sum.clients_away, t.clients_away},
                              {&sum.terminals_paused, t.terminals_paused}}) {
      *into += from;
    }
    worst_away = std::max(worst_away, t.clients_away);
    worst_unread = std::max(worst_unread, t.terminals_paused);
    // The predecessor ends by itself once it let everything go.
    if (serving != daemon.process().pid()) ::waitpid(serving, nullptr, 0);
    // "done" is said once the successor's upgrade socket is in place: the next request is its.
    serving = static_cast<pid_t>(done->pid);
  }

  const auto average = [](double total) {
    return benchmark::Counter(total, benchmark::Counter::kAvgIterations);
  };
  state.counters["clients_away_ms"] = average(sum.clients_away);
  state.counters["clients_away_worst_ms"] = worst_away;
  state.counters["unread_ms"] = average(sum.terminals_paused);
  state.counters["unread_worst_ms"] = worst_unread;
  state.counters["start_ms"] = average(sum.start_new_daemon);
  state.counters["preview_ms"] = average(sum.preview_terminals);
  state.counters["close_ms"] = average(sum.close_endpoint);
  state.counters["export_ms"] = average(sum.export_terminals);
  state.counters["send_ms"] = average(sum.send_terminals);
  state.counters["rebuild_ms"] = average(sum.rebuild_terminals);
  state.counters["serve_ms"] = average(sum.start_serving);

  stop_and_reap(serving);
  daemon.process().wait();
  reap_orphans();
}
BENCHMARK(BM_LiveUpgrade)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

} // namespace
