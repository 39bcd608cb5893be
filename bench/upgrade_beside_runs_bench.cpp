// Live upgrades beside managed runs that hold input. One iteration, on a daemon that keeps every
// run it was given: a window starts a run whose program never reads and sends it 65,537 bytes;
// another starts a program that copies its input and feeds it without pause; `live-upgrade
// --check`, then `live-upgrade` to the daemon's own build; the fed run is followed to its end
// (its window goes with the upgrade) and its output held against what its window was told was
// taken. The runs that never read stay, so each upgrade carries all of them.
//
// Counters: upgrades done and refused, checks that said yes, fed chunks taken, lost (told taken,
// never copied) and damaged. CALLOVERDINE_BASELINE_SERVER names another build: a daemon of it
// goes through the same rounds in turn with this build's, counted apart (baseline_*). Goal: every
// upgrade done, every check yes, nothing lost.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apps/server/tests/support/pty_helpers.h"
#include "apps/server/tests/support/upgraded_daemon.h"

namespace {

namespace fs = std::filesystem;
using namespace terminal_host::test;

struct Tally {
  int done = 0;
  int refused = 0;
  int checks_yes = 0;
  int taken = 0;
  int lost = 0;
  int damaged = 0;
  std::string reason;
};

// A daemon of one build with its folder, upgraded to the same build each round.
struct Upgraded {
  explicit Upgraded(const fs::path &build) : build(build), daemon(temp.path(), {}, build) {}
  fs::path build;
  TempFolder temp;
  UpgradedDaemon daemon;
  int rounds = 0;
};

void upgrade_round(Upgraded &side, Tally &tally) {
  UpgradedDaemon &daemon = side.daemon;
  const fs::path folder = side.temp.path();
  Window deaf_window(daemon);
  const std::string deaf =
      deaf_window.start_run({"/bin/sh", "-c", "exec sleep 100000"}, folder);
  deaf_window.send(input_command(deaf, std::string(65536, 'd')));
  deaf_window.send(input_command(deaf, "e"));

  Window fed_window(daemon);
  // It copies to a file of its own: a journal keeps only the first 32 MiB of a stream.
  const fs::path copied = folder / ("fed-" + std::to_string(++side.rounds));
  const std::string fed =
      fed_window.start_run({"/bin/sh", "-c", "exec cat > " + copied.string()}, folder);
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    for (int i = 0; feeding.load(); ++i) fed_window.send(input_command(fed, fed_chunk(i)));
  });
  for (int attempt = 0; attempt < 600; ++attempt) {
    if (deaf_window.events({"ExecutionInputAccepted", "Error"}).size() >= 2 &&
        !fed_window.events({"ExecutionInputAccepted"}).empty()) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const Exited check = daemon.check();
  if (check.status == 0) ++tally.checks_yes;
  const Exited upgraded = daemon.upgrade(side.build);
  feeding = false;
  feeder.join();
  if (upgraded.status == 0) {
    ++tally.done;
  } else {
    ++tally.refused;
    tally.reason = upgraded.err;
  }
  deaf_window.ended();
  fed_window.ended();
  final_receipt(daemon, fed);
  const FedInput input =
      fed_input(read_text(copied), fed_window.events({"ExecutionInputAccepted", "Error"}));
  tally.taken += input.taken;
  tally.lost += input.lost;
  tally.damaged += input.damaged;
}

void report(benchmark::State &state, const std::string &prefix, const Tally &tally) {
  state.counters[prefix + "upgrades_done"] = tally.done;
  state.counters[prefix + "upgrades_refused"] = tally.refused;
  state.counters[prefix + "checks_yes"] = tally.checks_yes;
  state.counters[prefix + "fed_chunks_taken"] = tally.taken;
  state.counters[prefix + "fed_chunks_lost"] = tally.lost;
  state.counters[prefix + "fed_chunks_damaged"] = tally.damaged;
  if (!tally.reason.empty()) state.SetLabel(prefix + "last refusal: " + tally.reason);
}

void BM_UpgradesBesideRuns(benchmark::State &state) {
  become_subreaper();
  auto ours = std::make_unique<Upgraded>(server_program());
  std::unique_ptr<Upgraded> theirs;
  if (const char *baseline = std::getenv("CALLOVERDINE_BASELINE_SERVER"); baseline && *baseline) {
    theirs = std::make_unique<Upgraded>(baseline);
  }
  for (Upgraded *side : {ours.get(), theirs.get()}) {
    if (side && !side->daemon.process().wait_for_output(kLastBannerLine)) {
      state.SkipWithError("a daemon did not start");
      return;
    }
  }
  Tally mine, baseline;
  for (auto _ : state) {
    if (theirs) upgrade_round(*theirs, baseline);
    upgrade_round(*ours, mine);
  }
  report(state, "", mine);
  if (theirs) report(state, "baseline_", baseline);
  for (Upgraded *side : {ours.get(), theirs.get()}) {
    if (side) stop_and_reap(side->daemon.published_pid());
  }
  reap_orphans();
}
BENCHMARK(BM_UpgradesBesideRuns)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
