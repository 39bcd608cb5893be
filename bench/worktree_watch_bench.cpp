// Watching a large worktree: starting the watch of a worktree of 10,000 folders (the walk with its
// ignore checks, the index read and 10,000 kernel watches), and the delay from a file written deep
// in it to the live list publishing a listing that shows the write (75 ms of settling included).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "apps/server/terminal_host/repository/live/live.h"
#include "apps/server/terminal_host/repository/live/start.h"
#include "apps/server/tests/support/await.h"

namespace {

namespace fs = std::filesystem;
using namespace terminal_host::repository;

// The folders inside .git are not part of this count.
constexpr int kTop = 99;
constexpr int kPerTop = 100; // 99 + 99 * 100 + the worktree itself = 10,000 folders

class Worktree {
public:
  Worktree() {
    std::string pattern = (fs::temp_directory_path() / "watch-bench-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    ::setenv("HOME", folder_.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    // The identity is given on the command line because HOME now points at a folder without git
    // configuration. The empty commit gives the branch a HEAD while leaving no tracked files.
    run("git init -q -b main r && cd r && git -c user.name=B -c user.email=b@example.com "
        "commit -q --allow-empty -m first");
    // The folders stay empty, and git does not report empty folders, so the worktree starts with
    // no changes. The write benchmark relies on this when it first waits for a list of zero files.
    for (int top = 0; top < kTop; ++top)
      for (int sub = 0; sub < kPerTop; ++sub)
        fs::create_directories(root() / std::to_string(top) / std::to_string(sub));
  }
  ~Worktree() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  fs::path root() const { return folder_ / "r"; }

private:
  void run(const std::string &line) {
    const std::string command = "cd '" + folder_.string() + "' && " + line;
    if (std::system(command.c_str()) != 0) std::abort();
  }
  fs::path folder_;
};

// Built on the first call, which both benchmarks make before their timing loops, and shared
// between them.
Worktree &worktree() {
  static Worktree *made = new Worktree;
  return *made;
}

void BM_StartWatchOf10000Folders(benchmark::State &state) {
  const fs::path root = worktree().root();
  for (auto _ : state) {
    auto signal = std::make_shared<watch::Signal>();
    auto started = terminal_host::test::await(live::start_watch(root, signal, {}));
    // A watch that covers only part of the tree would have done less work and given a flattering
    // time, so the benchmark stops with an error instead.
    if (!started || started->covered->get() != watch::Coverage::all) {
      state.SkipWithError("the watch did not cover the worktree");
      return;
    }
    // The watch is moved into an object of an inner block and destroyed at its closing brace while
    // the clock is stopped, so releasing 10,000 folders is not counted as starting.
    state.PauseTiming();
    { auto released = std::move(*started); }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartWatchOf10000Folders)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteToPublishedListing(benchmark::State &state) {
  const fs::path root = worktree().root();
  boost::asio::thread_pool events(1), blocking(2);
  {
  // The viewer and its subscription live in an inner block, so they are gone before the two pools
  // are joined below.
  live::Viewer viewer = live::view({events.get_executor(), blocking.get_executor()}, root,
                                   live::Timing{.linger = std::chrono::milliseconds(10)});
  auto rx = viewer.root().subscribe();
  // A missing value or one that is not a listing gives the largest size_t, which can equal neither
  // 0 nor 1, so the loops below keep waiting.
  auto files = [&] {
    auto value = rx.get_and_update();
    return value && std::holds_alternative<live::Listed>(*value)
               ? std::get<live::Listed>(*value).files.size()
               : std::size_t(-1);
  };
  // Settled at the start: the first listings have run.
  while (files() != 0) rx.wait_changed_for(std::chrono::seconds(60));
  // The folder exists already, as 57 is below kTop and 42 below kPerTop, so only the file itself
  // is new.
  const fs::path deep = root / "57" / "42" / "written.txt";
  bool present = false;
  for (auto _ : state) {
    // Iterations alternate between creating and removing the file, so each one makes a real change
    // without untimed cleanup: the first expects 1 listed file, the second 0, the third 1 again.
    if (present) fs::remove(deep);
    else std::ofstream(deep) << "written\n";
    present = !present;
    const std::size_t wanted = present ? 1 : 0;
    while (files() != wanted) {
      if (!rx.wait_changed_for(std::chrono::seconds(60))) {
        state.SkipWithError("no listing came");
        break;
      }
    }
  }
  }
  events.join();
  blocking.join();
}
// The iteration count is fixed because settling alone takes 75 ms each time, about 1.5 s over the
// 20. Real time is used since the work happens on the pool threads while this one waits.
BENCHMARK(BM_WriteToPublishedListing)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

} // namespace
