// Whole-scrollback work of the VT core on a terminal whose 4 MiB scrollback is full of mixed
// text: rewrapping it on a width change, formatting it as VT replay text, compressing it.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "terminal-engine/vt/formatter.h"
#include "terminal-engine/vt/terminal.h"

namespace {

constexpr size_t kScrollback = 4 * 1024 * 1024;

std::unique_ptr<vt::Terminal> full_terminal() {
  vt::TerminalOptions o;
  o.size = {120, 40, 8, 16};
  o.scrollback_bytes = kScrollback;
  auto t = std::make_unique<vt::Terminal>(o);
  std::string chunk;
  for (int i = 0; i < 2000; ++i) {
    chunk += "\x1b[3" + std::to_string(i % 8) + "m" + std::to_string(i) + "\x1b[m ";
    // Lines of 20 to 200 columns, some wrapping, some with wide characters.
    for (int k = 0; k < 2 + i % 19; ++k) chunk += (k % 7 == 3) ? "\u4e2d\u6587 " : "word ";
    chunk += "\r\n";
  }
  // Keep going until the oldest rows start to be pruned: the scrollback is full.
  while (t->screen().history().dropped() == 0) t->feed(chunk);
  t->feed(chunk);
  return t;
}

void BM_ReflowFullScrollback(benchmark::State& state) {
  auto t = full_terminal();
  bool narrow = false;
  for (auto _ : state) {
    narrow = !narrow;
    t->resize({static_cast<uint16_t>(narrow ? 80 : 120), 40, 8, 16});
    benchmark::DoNotOptimize(t->screen().cursor.y);
  }
  state.counters["history_rows"] = static_cast<double>(t->screen().history().size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kScrollback));
}
BENCHMARK(BM_ReflowFullScrollback)->Unit(benchmark::kMillisecond);

void BM_FormatVtFullScrollback(benchmark::State& state) {
  auto t = full_terminal();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = vt::format_vt(*t);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_FormatVtFullScrollback)->Unit(benchmark::kMillisecond);

void BM_CompressFullScrollback(benchmark::State& state) {
  auto t = full_terminal();
  bool narrow = false;
  size_t raw = 0, packed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    narrow = !narrow;
    t->resize({static_cast<uint16_t>(narrow ? 80 : 120), 40, 8, 16});  // fresh, plain pages
    state.ResumeTiming();
    t->compress(vt::CompressionMode::full);
    state.PauseTiming();
    raw = packed = 0;
    for (const auto& p : t->screen().history().pages())
      if (p->compressed()) {
        raw += p->bytes();
        packed += p->compressed_bytes();
      }
    state.ResumeTiming();
  }
  state.counters["ratio"] = packed ? static_cast<double>(raw) / static_cast<double>(packed) : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw));
}
BENCHMARK(BM_CompressFullScrollback)->Unit(benchmark::kMillisecond);

}  // namespace
