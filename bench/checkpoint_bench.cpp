// Checkpoints of a terminal whose 4 MiB scrollback is full: formatted from scratch, and with the
// page cache warm (which must format no cached page again); and the size of the replica update
// that one typed character costs a connection.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "terminal-engine/checkpoint.h"
#include "terminal-engine/checkpoint_encoder.h"
#include "terminal-engine/emulator.h"

namespace {

using terminal_engine::Emulator;

// A 120 × 40 terminal whose scrollback of mixed, coloured text has started to drop rows.
std::unique_ptr<Emulator> full_terminal() {
  auto e = Emulator::new_with_scrollback({120, 40, 8, 16}, terminal_engine::kScrollbackBytes);
  auto emulator = std::make_unique<Emulator>(std::move(*e));
  std::string chunk;
  for (int i = 0; i < 2000; ++i) {
    chunk += "\x1b[3" + std::to_string(i % 8) + "m" + std::to_string(i) + "\x1b[m ";
    // Lines of 20 to 200 columns, some wrapping, some with wide characters.
    for (int k = 0; k < 2 + i % 19; ++k)
      chunk += (k % 7 == 3) ? "\u4e2d\u6587 " : "word ";
    chunk += "\r\n";
  }
  while (emulator->terminal().screen().history().dropped() == 0)
    emulator->feed(chunk);
  emulator->feed(chunk);
  emulator->feed("user@host:~/project$ ");
  return emulator;
}

void BM_CheckpointFullScrollbackUncached(benchmark::State& state) {
  auto e = full_terminal();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // As an emulator without a page cache does: sized by the last text.
    auto text = terminal_engine::export_checkpoint_cut(e->terminal(), 80,
                                                       terminal_engine::kCheckpointMaxBytes, bytes);
    bytes = text->text.size();
    benchmark::DoNotOptimize(text->text.data());
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CheckpointFullScrollbackUncached)->Unit(benchmark::kMillisecond);

// Cold: the cache emptied before every export, so every page is formatted and stored.
void BM_CheckpointFullScrollbackCold(benchmark::State& state) {
  auto e = full_terminal();
  terminal_engine::PageCache cache;
  std::size_t bytes = 0;
  for (auto _ : state) {
    cache.clear();
    auto text = terminal_engine::export_checkpoint_cut_cached(e->terminal(), 80, cache);
    bytes = text->text.size();
    benchmark::DoNotOptimize(text->text.data());
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
  state.counters["pages"] = static_cast<double>(e->terminal().screen().history().pages().size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CheckpointFullScrollbackCold)->Unit(benchmark::kMillisecond);

// Warm: the cache filled once beforehand; the pages it holds must not be formatted again.
void BM_CheckpointFullScrollbackWarm(benchmark::State& state) {
  auto e = full_terminal();
  terminal_engine::PageCache cache;
  (void)terminal_engine::export_checkpoint_cut_cached(e->terminal(), 80, cache);
  const std::uint64_t formatted_before = cache.pages_formatted();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = terminal_engine::export_checkpoint_cut_cached(e->terminal(), 80, cache);
    bytes = text->text.size();
    benchmark::DoNotOptimize(text->text.data());
  }
  const std::uint64_t formatted = cache.pages_formatted() - formatted_before;
  if (formatted != 0) state.SkipWithError("a warm export formatted a cached page");
  state.counters["cached_pages_formatted"] = static_cast<double>(formatted);
  state.counters["cached_pages"] = static_cast<double>(cache.size());
  state.counters["text_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CheckpointFullScrollbackWarm)->Unit(benchmark::kMillisecond);

// What the host does on each publication: a snapshot with its checkpoint, encoded for one
// connection that accepts trims.
struct Publisher {
  Emulator& emulator;
  terminal_engine::CheckpointEncoder encoder{true};
  std::uint64_t revision = 0;

  core::Result<terminal_engine::replication::ReplicaFrame> operator()() {
    auto snapshot = emulator.snapshot_inner(true, false);
    snapshot->session_id = 1;
    snapshot->revision = ++revision;
    return encoder.encode(*snapshot);
  }
};

// Output flowing into a full scrollback between two publications (about 90 KB of od-like lines,
// what a busy terminal prints in one 33 ms interval): the export and its Change, and how many
// pages each export formats (the pages the new lines filled, the rest comes from the cache).
void BM_PublishWhileOutputFlows(benchmark::State& state) {
  auto e = full_terminal();
  e->set_page_cache(true);
  Publisher publish{*e};
  (void)publish();
  std::string burst;
  for (int i = 0; burst.size() < 90'000; ++i)
    burst += " " + std::to_string(1000000 + i * 7919) +
             " 3f 0a 91 c4 5e 77 08 b2 19 ee 4d 60 a3 2c f1 86\r\n";
  const std::uint64_t formatted_before = e->page_cache()->pages_formatted();
  for (auto _ : state) {
    state.PauseTiming();
    e->feed(burst);
    state.ResumeTiming();
    benchmark::DoNotOptimize(publish());
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["pages_formatted"] =
      static_cast<double>(e->page_cache()->pages_formatted() - formatted_before) / n;
}
BENCHMARK(BM_PublishWhileOutputFlows)->Unit(benchmark::kMicrosecond);

// One typed character echoed at a shell prompt on a full screen: the snapshot the host publishes
// and the Change a connection sends for it.
void BM_ChangeForOneTypedCharacter(benchmark::State& state) {
  auto e = full_terminal();
  e->set_page_cache(true);
  Publisher publish{*e};
  (void)publish();
  std::size_t text_bytes = 0, change_bytes = 0, body_bytes = 0;
  int typed = 0;
  for (auto _ : state) {
    if (++typed % 60 == 0) e->feed("\r\nuser@host:~/project$ ");
    e->feed("x");
    auto frame = publish();
    const auto& change = std::get<terminal_engine::replication::Change>(frame->update);
    text_bytes += change.text.size();
    // The update's fixed fields and the text, as the binary body carries them.
    change_bytes += change.text.size() + 4 * sizeof(std::uint64_t);
    body_bytes += frame->body()->size();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["change_text_bytes"] = static_cast<double>(text_bytes) / n;
  state.counters["change_bytes"] = static_cast<double>(change_bytes) / n;
  state.counters["frame_body_bytes"] = static_cast<double>(body_bytes) / n;
}
BENCHMARK(BM_ChangeForOneTypedCharacter)->Unit(benchmark::kMicrosecond);

} // namespace
