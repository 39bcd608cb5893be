// Throughput of the terminal engine on the recorded workloads of ../shared/vt-workloads (or
// VT_WORKLOADS_DIR), against the bare VT core: each file fed in 64 KiB chunks to a fresh terminal
// of the recorded size. The engine path is what a terminal owner does: Emulator::feed (signal
// scanner and program-status store included), draining the queues after each chunk, and a
// snapshot every 33 ms of feeding: with its checkpoint (as the host replicates) or with cells (as
// a client replica renders).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "terminal-engine/emulator.h"
#include "terminal-engine/vt/terminal.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 64 * 1024;
constexpr auto kFrame = std::chrono::milliseconds(33);

fs::path workloads_dir() {
  if (const char* dir = std::getenv("VT_WORKLOADS_DIR")) return dir;
  return fs::path("..") / "shared" / "vt-workloads";
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void bare_vt(benchmark::State& state, const std::string& data, std::uint16_t cols,
             std::uint16_t rows) {
  for (auto _ : state) {
    vt::TerminalOptions options;
    options.size.cols = cols;
    options.size.rows = rows;
    auto term = std::make_unique<vt::Terminal>(options);
    for (std::size_t off = 0; off < data.size(); off += kChunk)
      term->feed(std::string_view(data).substr(off, kChunk));
    benchmark::DoNotOptimize(term->screen().cursor.x);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

// `with_checkpoint`: the host's replication snapshot (checkpoint, no cells); otherwise a
// client replica's (cells, no checkpoint).
void engine(benchmark::State& state, const std::string& data, std::uint16_t cols,
            std::uint16_t rows, bool with_checkpoint) {
  std::int64_t snapshots = 0;
  // Feeding time since the last snapshot, carried across iterations: a snapshot is taken for
  // every 33 ms of feeding however the work falls into iterations.
  Clock::duration since_snapshot{};
  for (auto _ : state) {
    auto emulator = terminal_engine::Emulator::new_with_scrollback(
        {cols, rows, 9, 18}, terminal_engine::kScrollbackBytes);
    if (!emulator.ok()) {
      state.SkipWithError("emulator");
      return;
    }
    // As a host terminal that replicates: unchanged history pages are not formatted again.
    emulator->set_page_cache(with_checkpoint);
    for (std::size_t off = 0; off < data.size(); off += kChunk) {
      const Clock::time_point start = Clock::now();
      emulator->feed(std::string_view(data).substr(off, kChunk));
      benchmark::DoNotOptimize(emulator->take_replies());
      benchmark::DoNotOptimize(emulator->take_signals());
      benchmark::DoNotOptimize(emulator->take_program_attention());
      since_snapshot += Clock::now() - start;
      if (since_snapshot >= kFrame) {
        auto snapshot = emulator->snapshot_inner(with_checkpoint, !with_checkpoint);
        benchmark::DoNotOptimize(snapshot);
        ++snapshots;
        since_snapshot = {};
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
  state.counters["snapshots"] = static_cast<double>(snapshots);
}

const bool registered = [] {
  fs::path dir = workloads_dir();
  if (!fs::is_directory(dir)) return false;
  int cols = 120, rows = 40;
  std::ifstream(dir / "size") >> cols >> rows;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".bin") continue;
    auto data = std::make_shared<std::string>(read_file(entry.path()));
    const auto c = static_cast<std::uint16_t>(cols);
    const auto r = static_cast<std::uint16_t>(rows);
    const std::string stem = entry.path().stem().string();
    benchmark::RegisterBenchmark(("engine_feed/bare_vt/" + stem).c_str(), [data, c,
                                                                           r](benchmark::State& s) {
      bare_vt(s, *data, c, r);
    })->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(
        ("engine_feed/emulator/" + stem).c_str(),
        [data, c, r](benchmark::State& s) { engine(s, *data, c, r, true); })
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(
        ("engine_feed/emulator_cells/" + stem).c_str(),
        [data, c, r](benchmark::State& s) { engine(s, *data, c, r, false); })
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

} // namespace
