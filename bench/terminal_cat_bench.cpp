// A terminal's throughput end to end: `cat` of a 100 MB file inside a terminal, from the release
// of the command to the last published replica (the one that shows the program's end). The same
// file through a detached tmux session, to the moment tmux shows the pane's program dead, is
// measured in the same run for comparison.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "apps/server/terminal_host/sessions/session_handle.h"
#include "apps/server/tests/support/await.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace terminal_host::sessions;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileBytes = 100u << 20;

char sample_path[512]; // plain storage: still there when the exit handler removes the file

// Text a build or a log would show: numbered lines of mixed length, some with colours.
const fs::path &sample_file() {
  static const fs::path path = [] {
    fs::path p = fs::temp_directory_path() / ("calloverdine-cat-bench-" + std::to_string(::getpid()));
    std::ofstream out(p, std::ios::binary);
    std::string line;
    std::size_t written = 0;
    for (std::size_t n = 0; written < kFileBytes; ++n) {
      line = "line " + std::to_string(n) + ": ";
      if (n % 7 == 0) line += "\x1b[32mok\x1b[0m ";
      line.append(20 + n % 50, static_cast<char>('a' + n % 26));
      line += '\n';
      const std::size_t take = std::min(line.size(), kFileBytes - written);
      out.write(line.data(), static_cast<std::streamsize>(take));
      written += take;
    }
    std::snprintf(sample_path, sizeof sample_path, "%s", p.c_str());
    std::atexit([] { ::unlink(sample_path); });
    return p;
  }();
  return path;
}

using terminal_host::test::await;

void BM_TerminalCat(benchmark::State &state) {
  const fs::path &file = sample_file();
  std::uint64_t id = 0;
  for (auto _ : state) {
    StartRequest request;
    request.id = ++id;
    request.size = {120, 40, 8, 16};
    request.config.startup_argv = {"cat", file.string()};
    auto task = await(SessionTask::start(std::move(request)));
    if (!task.ok()) {
      state.SkipWithError(task.error().report().c_str());
      return;
    }
    auto replica = (*task)->watch_replica();
    const auto start = Clock::now();
    (*task)->shared()->release_startup.store(true);
    (*task)->commands().wake();
    while (!replica.get_and_update()->snapshot->exited) replica.wait_changed();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    (void)await((*task)->stop_and_join());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_TerminalCat)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

int run(const std::string &command) { return std::system(command.c_str()); }

std::string capture(const std::string &command) {
  std::string out;
  if (FILE *pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

void BM_TmuxCat(benchmark::State &state) {
  const fs::path &file = sample_file();
  const std::string socket = "calloverdine-bench-" + std::to_string(::getpid());
  const std::string tmux = "tmux -L " + socket + " -f /dev/null ";
  if (run(tmux + "new-session -d -s hold -x 120 -y 40 'sleep 600' 2>/dev/null") != 0 ||
      run(tmux + "set-option -g remain-on-exit on") != 0) {
    state.SkipWithError("tmux is not available");
    return;
  }
  for (auto _ : state) {
    const auto start = Clock::now();
    run(tmux + "new-session -d -s cat -x 120 -y 40 'cat " + file.string() + "'");
    while (capture(tmux + "display-message -p -t cat '#{pane_dead}'").rfind("1", 0) != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    run(tmux + "kill-session -t cat");
  }
  run(tmux + "kill-server");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_TmuxCat)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
