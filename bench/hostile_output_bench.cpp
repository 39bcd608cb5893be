// What hostile program output costs the terminal engine, each followed by "DONE": one character
// with 10,000,000 combining marks (20 MB), a 23 × 80 screen with 200 marks on every cell,
// 1,000,000 distinct hyperlinks, and 20,000 hyperlinks of 8 KB each. For each: the time to feed
// it in 64 KiB chunks (as a terminal owner does), then a checkpoint (what parking and
// replication take) and a dump (the snapshot with its cells, as text). `done` is 1 when the screen shows "DONE", `checkpoint_ok` and `dump_ok`
// when those succeeded; `rss_mib` is the process's resident memory after the dump.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "core/shared/dump.h"
#include "terminal-engine/emulator.h"

namespace {

using terminal_engine::Emulator;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 64 * 1024;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double rss_mib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

std::string combining_marks() {
  std::string out = "x";
  out.reserve(20'000'100);
  for (int i = 0; i < 10'000'000; ++i) out += "\xcc\x81";
  return out + "\r\nDONE\r\n";
}

std::string marked_screen() {
  std::string marks;
  for (int i = 0; i < 200; ++i) marks += "\xcc\x81";
  std::string out = "\x1b[H";
  for (int i = 0; i < 23 * 80; ++i) out += "x" + marks;
  return out + "\x1b[24;1HDONE";
}

std::string distinct_links() {
  std::string out;
  out.reserve(40'000'000);
  for (int i = 0; i < 1'000'000; ++i) {
    const std::string n = std::to_string(i);
    out += "\x1b]8;;https://example.com/" + n + "\x1b\\" + n + "\x1b]8;;\x1b\\\r\n";
  }
  return out + "DONE\r\n";
}

// Links of 8 KB each, the longest taken: the parser's string buffer and the link table's lookup
// key grow past what they keep for each one.
std::string long_links() {
  const std::string tail(8000, 'x');
  std::string out;
  out.reserve(20'000 * 8'100);
  for (int i = 0; i < 20'000; ++i) {
    const std::string n = std::to_string(i);
    out += "\x1b]8;;https://example.com/" + n + "/" + tail + "\x1b\\" + n + "\x1b]8;;\x1b\\\r\n";
  }
  return out + "DONE\r\n";
}

void hostile(benchmark::State& state, const std::function<std::string()>& make,
             std::uint16_t cols, std::uint16_t rows) {
  const std::string output = make();
  double feed = 0, checkpoint = 0, dump = 0, done = 0, checkpoint_ok = 0, dump_ok = 0;
  for (auto _ : state) {
    auto made = Emulator::new_with_scrollback({cols, rows, 8, 16},
                                              terminal_engine::kScrollbackBytes);
    auto e = std::make_unique<Emulator>(std::move(*made));
    auto start = Clock::now();
    for (std::size_t at = 0; at < output.size(); at += kChunk) {
      e->feed(std::string_view(output).substr(at, kChunk));
      benchmark::DoNotOptimize(e->take_replies());
    }
    feed += seconds_since(start);
    done += e->terminal().viewport_text().find("DONE") != std::string::npos;
    start = Clock::now();
    auto snapshot = e->snapshot_inner(true, false);
    checkpoint += seconds_since(start);
    checkpoint_ok += snapshot.ok();
    start = Clock::now();
    auto cells = e->snapshot_inner(true, true);
    if (cells.ok()) {
      benchmark::DoNotOptimize(core::shared::dump::text(*cells));
      ++dump_ok;
    }
    dump += seconds_since(start);
  }
  const double n = double(state.iterations());
  state.counters["feed_s"] = feed / n;
  state.counters["checkpoint_s"] = checkpoint / n;
  state.counters["dump_s"] = dump / n;
  state.counters["done"] = done / n;
  state.counters["checkpoint_ok"] = checkpoint_ok / n;
  state.counters["dump_ok"] = dump_ok / n;
  state.counters["rss_mib"] = rss_mib();
}

void BM_CombiningMarksOnOneCell(benchmark::State& state) {
  hostile(state, combining_marks, 80, 24);
}
BENCHMARK(BM_CombiningMarksOnOneCell)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_MarksOnEveryCell(benchmark::State& state) { hostile(state, marked_screen, 80, 24); }
BENCHMARK(BM_MarksOnEveryCell)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DistinctLinks(benchmark::State& state) { hostile(state, distinct_links, 80, 24); }
BENCHMARK(BM_DistinctLinks)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_LongLinks(benchmark::State& state) { hostile(state, long_links, 80, 24); }
BENCHMARK(BM_LongLinks)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
