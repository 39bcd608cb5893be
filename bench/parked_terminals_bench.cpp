// Memory of quiet terminals: 200 terminals that each showed 3000 lines, measured live and then
// parked (emulator dropped, checkpoint kept compressed in the parked checkpoint store's file).
// Counters, per terminal: the heap in use (after a trim) and the resident set, live and parked,
// the parked checkpoint's compressed bytes and the store file's disk use, and what a parked
// terminal holds in memory beyond its checkpoint (the checkpoint itself is in the file).

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "apps/server/terminal_host/sessions/parking.h"
#include "apps/server/terminal_host/sessions/session_handle.h"
#include "apps/server/terminal_host/sessions/terminal_threads/terminal_threads.h"
#include "apps/server/terminal_host/sessions/terminal_threads/terminal_writes.h"
#include "apps/server/tests/support/await.h"

namespace {

namespace asio = boost::asio;
using namespace terminal_host::sessions;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTerminals = 200;
const std::vector<std::string> kProgram = {"sh", "-c", "seq 1 3000; exec sleep 3600"};

using terminal_host::test::await;

double heap_kib() {
  ::malloc_trim(0);
  return static_cast<double>(::mallinfo2().uordblks) / 1024.0;
}

double resident_kib() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) /
         1024.0;
}

std::vector<std::unique_ptr<SessionTask>> start_all(std::uint64_t first_id,
                                                    std::chrono::milliseconds park_delay) {
  std::vector<std::unique_ptr<SessionTask>> tasks;
  for (std::size_t i = 0; i < kTerminals; ++i) {
    StartRequest request;
    request.id = first_id + i;
    request.size = {120, 40, 8, 16};
    request.config.startup_argv = kProgram;
    request.config.park_delay = park_delay;
    auto task = await(SessionTask::start(std::move(request)));
    if (!task.ok()) return {};
    (*task)->shared()->release_startup.store(true);
    (*task)->commands().wake();
    tasks.push_back(std::move(*task));
  }
  // Every terminal has shown its output (the first publication after the start).
  const auto deadline = Clock::now() + 30s;
  for (auto &task : tasks) {
    while (task->replica()->snapshot->revision < 2 && Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
  }
  std::this_thread::sleep_for(1s);
  return tasks;
}

void close_all(std::vector<std::unique_ptr<SessionTask>> &tasks) {
  for (auto &task : tasks) {
    task->shared()->close_requested.store(true);
    task->commands().wake();
  }
  for (auto &task : tasks) (void)await(task->join());
  tasks.clear();
}

// The compressed checkpoint of one terminal that showed the same output.
double checkpoint_kib() {
  auto emulator = terminal_engine::Emulator::new_with_scrollback({120, 40, 8, 16},
                                                                  terminal_engine::kScrollbackBytes);
  if (!emulator.ok()) return 0;
  std::string output;
  for (int n = 1; n <= 3000; ++n) output += std::to_string(n) + "\r\n";
  emulator->feed(output);
  auto parked = parking::Parked::park(*emulator);
  return parked.ok() ? static_cast<double>(parked->stored().size()) / 1024.0 : 0;
}

void BM_ParkedTerminalMemory(benchmark::State &state) {
  for (auto _ : state) {
    // Warm the terminal threads first: their stacks and loops are not per terminal.
    auto warm = start_all(1, 1h);
    close_all(warm);
    const double heap_before = heap_kib();
    const double resident_before = resident_kib();

    auto live = start_all(1000, 1h);
    if (live.size() != kTerminals) {
      state.SkipWithError("could not start the terminals");
      return;
    }
    const double heap_live = heap_kib();
    const double resident_live = resident_kib();
    close_all(live);

    auto parked = start_all(2000, 300ms);
    const auto deadline = Clock::now() + 60s;
    for (auto &task : parked) {
      while (!task->shared()->parked.load() && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
    }
    std::this_thread::sleep_for(500ms); // the pending trim runs
    terminal_threads::write([] {}).blocking_recv(); // checkpoints written through, uncached
    const double heap_parked = heap_kib();
    const double resident_parked = resident_kib();
    const auto store = parked_store::store();
    const double store_disk = store ? static_cast<double>(store->disk_bytes()) / 1024.0 : 0;
    std::size_t count = 0;
    for (auto &task : parked) count += task->shared()->parked.load() ? 1 : 0;
    close_all(parked);

    const double n = static_cast<double>(kTerminals);
    const double checkpoint = checkpoint_kib();
    state.counters["parked_count"] = static_cast<double>(count);
    state.counters["live_heap_KiB_each"] = (heap_live - heap_before) / n;
    state.counters["live_rss_KiB_each"] = (resident_live - resident_before) / n;
    state.counters["parked_heap_KiB_each"] = (heap_parked - heap_before) / n;
    state.counters["parked_rss_KiB_each"] = (resident_parked - resident_before) / n;
    state.counters["checkpoint_KiB_each"] = checkpoint;
    state.counters["store_disk_KiB_each"] = store_disk / n;
    state.counters["in_store"] = store ? 1 : 0;
    // With the store the checkpoint is on disk: everything in memory is beyond it.
    state.counters["parked_beyond_checkpoint_KiB_each"] =
        (heap_parked - heap_before) / n - (store ? 0 : checkpoint);
  }
}
BENCHMARK(BM_ParkedTerminalMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
