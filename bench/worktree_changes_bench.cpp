// Listing a large worktree's uncommitted changes: 100,000 tracked files in 1,000 folders, 2,000 of
// them changed, listed with line counts in-process, beside the git program doing the same work
// (`git status` plus `git diff HEAD --numstat`) in the same run.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "apps/server/terminal_host/repository/changes.h"
#include "apps/server/terminal_host/repository/open.h"

namespace {

namespace fs = std::filesystem;
using namespace terminal_host::repository;

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;
constexpr int kChanged = 2000;

std::string text(int file, int variant) {
  std::string out;
  for (int line = 0; line < 20; ++line) {
    out += "file " + std::to_string(file) + " line " + std::to_string(line);
    out += (variant != 0 && line % 7 == 3) ? " changed\n" : "\n";
  }
  return out;
}

// The worktree, made once per run in a temporary folder with git's configuration isolated.
class Worktree {
public:
  Worktree() {
    std::string pattern = (fs::temp_directory_path() / "changes-bench-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    ::setenv("HOME", folder_.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_AUTHOR_NAME", "Bench", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "bench@example.com", 1);
    ::setenv("GIT_COMMITTER_NAME", "Bench", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "bench@example.com", 1);
    ::setenv("GIT_AUTHOR_DATE", "2024-01-02T03:04:05Z", 1);
    ::setenv("GIT_COMMITTER_DATE", "2024-01-02T03:04:05Z", 1);
    for (int d = 0; d < kFolders; ++d) {
      const fs::path dir = folder_ / ("dir" + std::to_string(d));
      fs::create_directories(dir);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        std::ofstream(dir / ("file" + std::to_string(f) + ".txt")) << text(d * kFilesPerFolder + f, 0);
      }
    }
    sh("git init -q . && git add -A && git commit -qm base");
    for (int i = 0; i < kChanged; ++i) {
      const int file = i * (kFolders * kFilesPerFolder / kChanged);
      const fs::path path = folder_ / ("dir" + std::to_string(file / kFilesPerFolder)) /
                            ("file" + std::to_string(file % kFilesPerFolder) + ".txt");
      std::ofstream(path) << text(file, 1);
    }
    // git refreshes the index's file times once, as any use of the worktree would.
    sh("git status >/dev/null");
  }
  ~Worktree() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  const fs::path &folder() const { return folder_; }
  int sh(const std::string &line) const {
    return std::system(("cd '" + folder_.string() + "' && " + line).c_str());
  }

private:
  fs::path folder_;
};

Worktree &worktree() {
  static Worktree made;
  return made;
}

// CPU seconds of this process's finished children.
double children_cpu() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The whole listing: the time budget is lifted so a loaded machine still lists every file
// (the listing's own CPU time is the CPU column).
void BM_FileChangesOf100kFilesWith2kChanged(benchmark::State &state) {
  const fs::path folder = worktree().folder();
  const std::atomic<bool> stop{false};
  changes::ChangeLimits limits;
  limits.time = std::chrono::hours(1);
  std::size_t rows = 0;
  bool partial = false;
  for (auto _ : state) {
    auto repo = open(folder);
    auto listed = changes::file_changes(repo->get(), stop, limits);
    rows = listed->files.size();
    partial = listed->partial;
    benchmark::DoNotOptimize(listed);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["partial"] = partial ? 1 : 0;
}
BENCHMARK(BM_FileChangesOf100kFilesWith2kChanged)->Unit(benchmark::kMillisecond)->UseRealTime();

// git's CPU time, spent in child processes, is the counter git_cpu_s (per iteration).
void BM_GitStatusAndNumstatOfTheSameWorktree(benchmark::State &state) {
  worktree();
  const double before = children_cpu();
  for (auto _ : state) {
    const int status = worktree().sh("git status --porcelain=v2 >/dev/null && "
                                     "git diff HEAD --numstat >/dev/null");
    benchmark::DoNotOptimize(status);
  }
  state.counters["git_cpu_s"] = (children_cpu() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GitStatusAndNumstatOfTheSameWorktree)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
