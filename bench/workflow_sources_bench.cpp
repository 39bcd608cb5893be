// Opening a Workflows block on a generated project of about 50,000 entries (500 folders of 98
// files, 10 Go sources in each): the time from OpenWorkflowSources to its WorkflowSourcesOpened
// through a window's views, the scan alone, and `rg --files` on the same tree as a yardstick
// when it is installed.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <fstream>

#include "apps/server/terminal_host/shared_server/views/connection_views.h"
#include "apps/server/terminal_host/workflow_sources/snapshot.h"
#include "core/events/workflow_events.h"

namespace {

namespace fs = std::filesystem;
using namespace terminal_host;

// Owns the generated tree and deletes it when the process ends. The root stays empty if no
// benchmark asked for the project, and then nothing is removed. The error_code overload keeps a
// failed removal from throwing out of the destructor.
struct SourcesBenchFolder {
  fs::path root;
  ~SourcesBenchFolder() {
    std::error_code ignored;
    if (!root.empty()) fs::remove_all(root, ignored);
  }
};
SourcesBenchFolder sources_bench_folder;

// Generates the tree on the first call and returns the same root afterwards. That makes 49,000
// files in 500 part folders under 20 pkg folders, plus go.mod. Callers fetch it before their timed
// loop, so whichever runs first doesn't time the writing.
const fs::path &project() {
  static const fs::path &root = [] () -> const fs::path & {
    // mkdtemp writes the final name over the X's, so it needs a modifiable buffer.
    std::string pattern = (fs::temp_directory_path() / "sources-bench-XXXXXX").native();
    // canonical resolves symbolic links, in case the temporary directory is reached through one.
    sources_bench_folder.root = fs::canonical(::mkdtemp(pattern.data()));
    const fs::path top = sources_bench_folder.root;
    std::ofstream(top / "go.mod") << "module example.com/bench\n\nrequire go.temporal.io/sdk v1.25.0\n";
    for (int i = 0; i < 500; ++i) {
      // Twenty-five parts share a pkg folder: part30 lies in pkg1, part499 in pkg19.
      const fs::path folder = top / fmt::format("pkg{}", i / 25) / fmt::format("part{}", i);
      fs::create_directories(folder);
      for (int f = 0; f < 98; ++f) {
        // Files 0 to 9 are Go sources and 10 to 97 are .txt files with the same kind of content,
        // so only the extension tells them apart.
        const auto name = f < 10 ? fmt::format("file{}.go", f) : fmt::format("data{}.txt", f);
        std::ofstream(folder / name) << fmt::format("package part{}\n\nfunc F{}() {{}}\n", i, f);
      }
    }
    return sources_bench_folder.root;
  }();
  return root;
}

void BM_OpenWorkflowSources(benchmark::State &state) {
  const fs::path &root = project();
  boost::asio::io_context io;
  // The pool has its own two threads, while io runs only when this function drives it.
  boost::asio::thread_pool blocking(2);
  shared_server::ViewServices services;
  services.sources = shared_server::SourcesService{io.get_executor(), blocking.get_executor()};
  std::size_t files = 0;
  {
    // The inner block destroys the views before io is run out below.
    shared_server::ConnectionViews views(shared_server::host_without_terminals("/tmp"), services);
    std::uint32_t snapshot = 0;
    for (auto _ : state) {
      core::shared::command::OpenWorkflowSources open;
      open.snapshot = ++snapshot;
      open.root = root.native();
      views.handle(core::shared::ClientCommand(open));
      // Events already waiting are taken first; otherwise one handler is run on this thread before
      // looking again.
      std::optional<core::shared::ServerEvent> e;
      while (!(e = views.try_next())) io.run_one();
      const auto &opened = std::get<core::shared::event::WorkflowSourcesOpened>(e->value);
      if (opened.error) state.SkipWithError(opened.error->c_str());
      files = opened.files.size();
    }
  }
  // Handlers left over once the views are gone run here, then the pool's threads are joined, while
  // both executors still exist.
  io.run();
  blocking.join();
  state.counters["files"] = static_cast<double>(files);
}
// Wall time, because work on the pool's threads doesn't show in this thread's CPU time.
BENCHMARK(BM_OpenWorkflowSources)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScanWorkflowSources(benchmark::State &state) {
  const fs::path &root = project();
  // Never set, so the scan isn't asked to stop early.
  const std::atomic<bool> cancel{false};
  for (auto _ : state) {
    auto snapshot = workflow_sources::scan_languages(root, cancel, {core::workflow_sources::SourceLanguage::Go});
    benchmark::DoNotOptimize(snapshot.ok());
  }
}
BENCHMARK(BM_ScanWorkflowSources)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListProjectWithRg(benchmark::State &state) {
  if (std::system("command -v rg > /dev/null 2>&1") != 0) {
    state.SkipWithError("not installed");
    return;
  }
  // The listing goes to /dev/null so that printing it isn't part of the time. Each pass does
  // include starting a shell and rg.
  const std::string line = fmt::format("rg --files {} > /dev/null", project().string());
  for (auto _ : state) benchmark::DoNotOptimize(std::system(line.c_str()));
}
BENCHMARK(BM_ListProjectWithRg)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
