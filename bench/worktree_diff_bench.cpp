// The worktree service at size: listing a repository with 100 worktrees and 2,000 branches (the
// time to the Worktrees event and to the last summary), and a diff over 2,000 changed files (the
// listing and its whole WorktreeFiles event, then an update after one file changed).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "apps/server/terminal_host/worktrees/diff.h"
#include "apps/server/terminal_host/worktrees/listing.h"
#include "apps/server/tests/support/await.h"

namespace {

namespace fs = std::filesystem;
namespace repository = terminal_host::repository;
namespace worktrees = terminal_host::worktrees;
using Clock = std::chrono::steady_clock;

// The count includes the repository's own worktree, so the fixture adds only 99 linked ones.
constexpr int kWorktrees = 100;
constexpr int kBranches = 2000;
// kFiles must stay a multiple of kChanged: the fixture divides them to get a whole stride between
// changed files, here 10000 / 2000 = 5.
constexpr int kFiles = 10000;
constexpr int kChanged = 2000;

// Changes the environment of the whole process, which the git commands started through std::system
// inherit. It has to run before the first of them: with HOME in an empty folder there is no user
// configuration to supply the name and email a commit needs.
void isolate_git(const fs::path &home) {
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_AUTHOR_NAME", "Bench", 1);
  ::setenv("GIT_AUTHOR_EMAIL", "bench@example.com", 1);
  ::setenv("GIT_COMMITTER_NAME", "Bench", 1);
  ::setenv("GIT_COMMITTER_EMAIL", "bench@example.com", 1);
}

std::string text(int file, bool changed) {
  std::string out;
  for (int line = 0; line < 20; ++line) {
    out += "file " + std::to_string(file) + " line " + std::to_string(line);
    out += changed && line % 7 == 3 ? " changed\n" : "\n";
  }
  return out;
}

// The repositories, made once per run in a temporary folder: "many" with 100 worktrees of a
// small tree and 2,000 branches, "large" with 10,000 files of which 2,000 are changed.
class Repositories {
public:
  Repositories() {
    // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string
    // and afterwards holds the real path.
    std::string pattern = (fs::temp_directory_path() / "diff-bench-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    isolate_git(folder_);
    fs::create_directories(folder_ / "many");
    for (int f = 0; f < 50; ++f) {
      std::ofstream(folder_ / "many" / ("file" + std::to_string(f) + ".txt")) << text(f, false);
    }
    sh("cd many && git init -q -b main . && git add -A && git commit -qm base");
    // One update-ref process reads all the create commands from the pipe, which avoids starting
    // git once for each of the 2,000 branches. They all point at the single base commit.
    sh("cd many && for i in $(seq 1 " + std::to_string(kBranches) +
       "); do echo \"create refs/heads/b$i HEAD\"; done | git update-ref --stdin");
    // Each linked worktree checks out its own branch, w1 on b1 up to w99 on b99, because git
    // refuses to check out one branch in two worktrees.
    sh("cd many && for i in $(seq 1 " + std::to_string(kWorktrees - 1) +
       "); do git worktree add -q ../w$i b$i; done");

    const fs::path large = folder_ / "large";
    for (int f = 0; f < kFiles; ++f) {
      const fs::path dir = large / ("dir" + std::to_string(f / 100));
      fs::create_directories(dir);
      std::ofstream(dir / ("file" + std::to_string(f) + ".txt")) << text(f, false);
    }
    sh("cd large && git init -q -b main . && git add -A && git commit -qm base");
    for (int i = 0; i < kChanged; ++i) {
      // With a stride of 5 the changed files are 0, 5, 10 up to 9995, which spreads them evenly:
      // 20 in each of the 100 folders.
      const int f = i * (kFiles / kChanged);
      std::ofstream(large / ("dir" + std::to_string(f / 100)) / ("file" + std::to_string(f) + ".txt"))
          << text(f, true);
    }
    // Refreshes the file times kept in the index, so that this one-time work does not fall into
    // the first measured listing.
    sh("cd large && git status >/dev/null");
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor, which
  // would end the process.
  ~Repositories() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  fs::path many() const { return folder_ / "many"; }
  fs::path large() const { return folder_ / "large"; }
  // Each call starts a new shell in the temporary folder, so a cd in one line does not carry over
  // to the next. A non-zero exit aborts the run, since timings over a half-built repository would
  // mean nothing.
  void sh(const std::string &line) const {
    if (std::system(("cd '" + folder_.string() + "' && " + line).c_str()) != 0) std::abort();
  }

private:
  fs::path folder_;
};

// Built on the first call and shared by the benchmarks here. Each of them calls it before its
// timing loop, so the setup is not measured; the folder is removed when the static is destroyed at
// exit.
Repositories &repositories() {
  static Repositories made;
  return made;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_ListingOf100WorktreesAnd2000Branches(benchmark::State &state) {
  const fs::path folder = repositories().many();
  // Both times are summed over the iterations and divided at the end, while summaries is reset
  // each time and so reports the last iteration alone.
  double to_worktrees = 0, to_last = 0;
  std::size_t summaries = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    summaries = 0;
    // The sink runs while the listing is still under way, which is how the time to the Worktrees
    // event can be taken before the run ends. Any other event counts as a summary.
    const worktrees::Sink sink = [&](core::shared::ServerEvent e) {
      if (std::holds_alternative<core::shared::event::Worktrees>(e.value)) to_worktrees += ms_since(start);
      else ++summaries;
      return true;
    };
    // The coroutine reaches its captures through the lambda object, a temporary that lives until
    // the end of this full expression. The call must therefore stay inside await's argument.
    terminal_host::test::await([&]() -> boost::asio::awaitable<bool> {
      co_await worktrees::run(1, folder, true, {}, sink);
      co_return true;
    }());
    to_last += ms_since(start);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["to_worktrees_ms"] = to_worktrees / n;
  state.counters["to_last_summary_ms"] = to_last / n;
  state.counters["summaries"] = static_cast<double>(summaries);
}
BENCHMARK(BM_ListingOf100WorktreesAnd2000Branches)->Unit(benchmark::kMillisecond)->UseRealTime();

// Opening a diff: the worktree's listing and its whole WorktreeFiles event.
void BM_DiffOver2000ChangedFiles(benchmark::State &state) {
  const fs::path folder = repositories().large();
  std::size_t rows = 0;
  for (auto _ : state) {
    // The listing is made afresh in each iteration, so its cost is part of the result along with
    // building the event.
    auto listed = terminal_host::test::await(repository::live::listed(folder, {}));
    const repository::live::Published current = std::move(*listed);
    // The null pointer stands where the update benchmark passes its earlier list: there is nothing
    // to compare with, so this is the opening event.
    auto e = worktrees::diff::files(1, folder, current, nullptr);
    rows = e.files.size();
    benchmark::DoNotOptimize(e);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_DiffOver2000ChangedFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

// An update of that diff after one file changed: only the comparison of the two lists.
void BM_UpdateOf2000RowDiff(benchmark::State &state) {
  auto listed = terminal_host::test::await(repository::live::listed(repositories().large(), {}));
  // This copy must be taken before the next line edits the list, or both sides of the comparison
  // would be equal.
  const repository::live::Published last = *listed;
  // Changes one row in the middle, index 1000 of 2,000, by a single added line. The list must not
  // be empty here.
  listed->files[listed->files.size() / 2].added += 1;
  const repository::live::Published current = std::move(*listed);
  std::size_t sent = 0;
  for (auto _ : state) {
    auto e = worktrees::diff::files(1, repositories().large(), current, &last);
    sent = e.files.size();
    benchmark::DoNotOptimize(e);
  }
  state.counters["rows_sent"] = static_cast<double>(sent);
}
BENCHMARK(BM_UpdateOf2000RowDiff)->Unit(benchmark::kMicrosecond);

} // namespace
