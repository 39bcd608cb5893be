// The receipt store's durability path. Filing: 10,000 receipts from 16 concurrent tasks, each
// filing waiting until its journal line is on disk; items per second is receipts per second, and
// `syncs_per_receipt` shows how many filings share one data sync (group commit). Compaction: a
// journal of 8 MiB whose receipts were each written three times is rewritten with one line per
// receipt by the filing that takes it past its limit.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "apps/server/terminal_host/execution_store/execution_store.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using terminal_host::execution_store::ExecutionStore;

struct Folder {
  fs::path path;
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "receipts-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

core::execution::ExecutionRequest request(std::uint32_t n, std::size_t padding) {
  core::execution::ExecutionRequest r;
  r.request_id = *core::execution::RequestId::parse(fmt::format("req_{:032x}", n));
  r.argv = {"make", "-C", "/home/dev/projects/repo", "target-" + std::to_string(n)};
  if (padding > 0) r.argv.push_back(std::string(padding, 'p'));
  return r;
}

// Files requests `first` to `end` from `tasks` coroutines; each also makes `changes` more
// versions of its receipt. False when one failed.
bool file(ExecutionStore& store, std::uint32_t first, std::uint32_t end, int tasks,
          std::size_t padding, int changes) {
  asio::io_context io;
  std::atomic<std::uint32_t> next{first};
  std::atomic<bool> failed{false};
  for (int t = 0; t < tasks; ++t) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (std::uint32_t n = next++; n < end; n = next++) {
            auto filed = co_await store.receive(request(n, padding), "host", "workspace", n);
            if (!filed.ok()) {
              failed = true;
              co_return;
            }
            if (changes >= 1 && !(co_await store.mark_running(filed->record.run_id, n)).ok()) {
              failed = true;
            }
            if (changes >= 2 && !(co_await store.mark_stopping(filed->record.run_id)).ok()) {
              failed = true;
            }
          }
        },
        asio::detached);
  }
  io.run();
  return !failed;
}

void BM_FileReceipts16Tasks(benchmark::State& state) {
  constexpr std::uint32_t kReceipts = 10000;
  std::uint64_t syncs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Folder folder;
    auto store = ExecutionStore::open(folder.path / "executions.jsonl", true);
    if (!store.ok()) {
      state.SkipWithError("cannot open the store");
      return;
    }
    state.ResumeTiming();
    if (!file(**store, 0, kReceipts, 16, 0, 0)) state.SkipWithError("a filing failed");
    syncs += (*store)->data_syncs();
    state.PauseTiming();
    store->reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kReceipts);
  state.counters["syncs_per_receipt"] =
      static_cast<double>(syncs) / static_cast<double>(state.iterations() * kReceipts);
}
BENCHMARK(BM_FileReceipts16Tasks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CompactEightMebibyteJournal(benchmark::State& state) {
  constexpr std::size_t kPadding = 2048; // about 2.3 KiB a line
  constexpr std::uint64_t kLimit = 8u << 20;
  std::uint64_t journal_bytes = 0;
  std::uint64_t compacted_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Folder folder;
    const fs::path journal = folder.path / "executions.jsonl";
    auto store = ExecutionStore::open(journal, true);
    // Three versions of each of 1,000 receipts, then single versions until one more line would
    // take the journal past 8 MiB.
    std::uint32_t n = 1000;
    if (!store.ok() || !file(**store, 0, n, 16, kPadding, 2)) {
      state.SkipWithError("cannot fill the journal");
      return;
    }
    std::uint64_t line = 0;
    for (;;) {
      const std::uint64_t before = fs::file_size(journal);
      if (line > 0 && before + line > kLimit) break;
      if (!file(**store, n, n + 1, 1, kPadding, 0)) {
        state.SkipWithError("cannot fill the journal");
        return;
      }
      ++n;
      line = fs::file_size(journal) - before;
    }
    journal_bytes = fs::file_size(journal);
    state.ResumeTiming();
    // This filing takes the journal past its limit: its pass rewrites it whole.
    if (!file(**store, n, n + 1, 1, kPadding, 0)) state.SkipWithError("the filing failed");
    state.PauseTiming();
    compacted_bytes = fs::file_size(journal);
    store->reset();
    state.ResumeTiming();
  }
  state.counters["journal_MiB"] = static_cast<double>(journal_bytes) / (1 << 20);
  state.counters["compacted_MiB"] = static_cast<double>(compacted_bytes) / (1 << 20);
}
BENCHMARK(BM_CompactEightMebibyteJournal)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
