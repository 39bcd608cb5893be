// A window's dump of the largest screen (1000 x 500): what it costs its terminal's thread (the
// copy the owner makes) and what it costs the dumps' own threads (the text or HTML built from that
// copy), for a screen of one letter in one style (DECALN) and one whose every cell has a colour of
// its own.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "apps/server/terminal_host/sessions/screen_dump.h"
#include "terminal-engine/emulator.h"

namespace {

using terminal_engine::Emulator;

enum Screen { kOneStyle = 0, kColourPerCell = 1 };

std::unique_ptr<Emulator> largest(Screen screen) {
  auto e = Emulator::new_with_scrollback({1000, 500, 8, 16}, terminal_engine::kScrollbackBytes);
  auto emulator = std::make_unique<Emulator>(std::move(*e));
  if (screen == kOneStyle) {
    emulator->feed("\x1b#8");
    return emulator;
  }
  std::string line;
  for (int row = 0; row < 500; ++row) {
    line.clear();
    for (int col = 0; col < 1000; ++col)
      line += "\x1b[38;2;" + std::to_string(row % 256) + ";" + std::to_string(col % 256) + ";7mx";
    emulator->feed(line);
  }
  return emulator;
}

// On the terminal's thread: the copy each dump takes.
void BM_DumpCopyOfLargestScreen(benchmark::State &state) {
  const auto emulator = largest(Screen(state.range(0)));
  for (auto _ : state) {
    auto copy = emulator->screen_copy();
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_DumpCopyOfLargestScreen)
    ->Arg(kOneStyle)
    ->Arg(kColourPerCell)
    ->Unit(benchmark::kMillisecond);

// On the dumps' threads: the text (0) or HTML (1) built from one copy.
void BM_DumpRenderOfLargestScreen(benchmark::State &state) {
  const auto copy = largest(Screen(state.range(0)))->screen_copy();
  const auto format =
      state.range(1) ? core::shared::dump::DumpFormat::Html : core::shared::dump::DumpFormat::Text;
  for (auto _ : state) {
    auto text = terminal_host::sessions::render_dump(copy, format);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_DumpRenderOfLargestScreen)
    ->Args({kOneStyle, 0})
    ->Args({kOneStyle, 1})
    ->Args({kColourPerCell, 0})
    ->Args({kColourPerCell, 1})
    ->Unit(benchmark::kMillisecond);

} // namespace
