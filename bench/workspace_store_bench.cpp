// Workspace store commits: each one validates the document, writes its pretty JSON and replaces
// the file with a flush to disk, then publishes. A 200-terminal workspace, one recorded folder
// change per commit; items per second is commits per second.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "apps/server/terminal_host/workspace/store.h"
#include "bench/workspace_records.h"

namespace {

namespace fs = std::filesystem;
using terminal_host::workspace::WorkspaceState;
using terminal_host::workspace::WorkspaceStore;

using bench::workspace_of;

void BM_Commit200Terminals(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "workspace-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const fs::path folder = pattern;
  auto store = WorkspaceStore::open(folder / "workspace.json").value();
  const WorkspaceState initial = workspace_of(200);
  if (!store->update([&](WorkspaceState& ws) {
        const std::string id = ws.id;
        ws = initial;
        ws.id = id;
        return core::ok();
      }).ok()) {
    state.SkipWithError("initial commit failed");
    return;
  }
  std::uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    const auto done = store->update_terminal_cwd(1 + n % 200, "/tmp/commit-" + std::to_string(n));
    if (!done.ok()) state.SkipWithError("commit failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(folder / "workspace.json"));
  fs::remove_all(folder);
}
BENCHMARK(BM_Commit200Terminals)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// The same commits without a file: validation, copy and publication alone.
void BM_Commit200TerminalsInMemory(benchmark::State& state) {
  auto store = WorkspaceStore::open(std::nullopt).value();
  const WorkspaceState initial = workspace_of(200);
  (void)store->update([&](WorkspaceState& ws) {
    ws.terminals = initial.terminals;
    ws.sessions = initial.sessions;
    ws.next_terminal_id = initial.next_terminal_id;
    ws.next_tab_id = initial.next_tab_id;
    return core::ok();
  });
  std::uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    (void)store->update_terminal_cwd(1 + n % 200, "/tmp/commit-" + std::to_string(n));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Commit200TerminalsInMemory)->Iterations(1000)->Unit(benchmark::kMicrosecond);

} // namespace
