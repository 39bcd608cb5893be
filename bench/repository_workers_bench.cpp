// What reading a repository in a worker process costs beside reading it in the host's own thread:
// a live change list and a worktree listing (with its summary) of a small repository (20 files)
// and of one the size of a large project's (4,500 files in 150 folders, 2,000 commits, 40 files
// changed); and of the large one, a commit read in full, the file list of its first commit (4,500
// files added, line counts within their budget) and the texts of one of its files. Every iteration
// reads twice, once in the calling thread and once in a worker started from the built server
// program (kept for the next job, as the host keeps it), which first taking turns: a machine whose
// speed drifts over seconds then meets both sides alike. Each read is awaited on an event loop of
// the calling thread, as the host awaits it. The counters give each side's median and the median
// of each pair's cost of the worker, in per cent.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "apps/server/terminal_host/git/commit_detail.h"
#include "apps/server/terminal_host/repository/live/live.h"
#include "apps/server/terminal_host/repository/texts.h"
#include "apps/server/terminal_host/repository/worker/worker.h"
#include "apps/server/terminal_host/worktrees/diff.h"
#include "apps/server/terminal_host/worktrees/listing.h"

namespace {

namespace fs = std::filesystem;
using namespace terminal_host;

// Runs one read to its end on the benchmark's own event loop, kept from read to read as the host
// keeps its loop.
template <class T> T on_loop(boost::asio::awaitable<T> read) {
  static boost::asio::io_context loop;
  std::optional<T> out;
  boost::asio::co_spawn(
      loop, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(read)); },
      boost::asio::detached);
  loop.restart();
  loop.run();
  return std::move(*out);
}

struct Shape {
  int folders;
  int files_per_folder;
  int commits;
  int changed;
};

constexpr Shape kSmall{4, 5, 3, 2};
constexpr Shape kLarge{150, 30, 2000, 40};

std::string text(int file, int variant) {
  std::string out;
  for (int line = 0; line < 30; ++line) {
    out += "file " + std::to_string(file) + " line " + std::to_string(line);
    out += (variant != 0 && line % 7 == 3) ? " v" + std::to_string(variant) + "\n" : "\n";
  }
  return out;
}

std::string path_of(const Shape &shape, int file) {
  return "dir" + std::to_string(file / shape.files_per_folder) + "/file" +
         std::to_string(file % shape.files_per_folder) + ".txt";
}

// A repository made once per run in a temporary folder with git's configuration isolated: every
// file in the first commit, then one file changed per commit (a fast-import stream), then some
// files changed on disk.
class Repository {
public:
  explicit Repository(const Shape &shape) {
    std::string pattern = (fs::temp_directory_path() / "workers-bench-XXXXXX").string();
    folder_ = ::mkdtemp(pattern.data());
    ::setenv("HOME", folder_.c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    const int files = shape.folders * shape.files_per_folder;
    std::ofstream stream(folder_ / "import");
    for (int c = 0; c < shape.commits; ++c) {
      const std::string message = "commit " + std::to_string(c);
      stream << "commit refs/heads/main\ncommitter Bench <bench@example.com> " << 1700000000 + c
             << " +0000\ndata " << message.size() << "\n"
             << message << "\n";
      if (c == 0) {
        for (int f = 0; f < files; ++f) {
          const std::string body = text(f, 0);
          stream << "M 100644 inline " << path_of(shape, f) << "\ndata " << body.size() << "\n"
                 << body << "\n";
        }
      } else {
        const int f = (c * 7919) % files;
        const std::string body = text(f, c);
        stream << "M 100644 inline " << path_of(shape, f) << "\ndata " << body.size() << "\n"
               << body << "\n";
      }
    }
    stream.close();
    sh("mkdir work && cd work && git init -q -b main && git fast-import --quiet < ../import && "
       "git checkout -q -f main");
    for (int i = 0; i < shape.changed; ++i) {
      const int f = i * (files / shape.changed);
      std::ofstream(folder_ / "work" / path_of(shape, f)) << text(f, 100000 + i);
    }
    // The index git writes in the second its files were written marks them all as racily
    // clean, so every read would hash all of them; a checkout in use has an index newer than its
    // files.
    sh("sleep 1.1 && cd work && git status >/dev/null");
  }
  ~Repository() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  fs::path work() const { return folder_ / "work"; }
  void sh(const std::string &line) const {
    if (std::system(("cd '" + folder_.string() + "' && " + line).c_str()) != 0) std::abort();
  }
  // The first line a command in the work folder prints.
  std::string out(const std::string &line) const {
    FILE *pipe = ::popen(("cd '" + work().string() + "' && " + line).c_str(), "r");
    if (pipe == nullptr) std::abort();
    char buffer[256] = {};
    const bool read = std::fgets(buffer, sizeof buffer, pipe) != nullptr;
    if (::pclose(pipe) != 0 || !read) std::abort();
    std::string text(buffer);
    while (!text.empty() && text.back() == '\n')
      text.pop_back();
    return text;
  }

private:
  fs::path folder_;
};

Repository &small() {
  static Repository made(kSmall);
  return made;
}
Repository &large() {
  static Repository made(kLarge);
  return made;
}

// Reads with `read` (an error's text, empty when it read) in the calling thread and in a worker
// per iteration, and reports both sides.
template <class Read> void paired(benchmark::State &state, Read read) {
  using Clock = std::chrono::steady_clock;
  // One processor for this thread and, as it inherits the mask, for its worker: one side
  // alone on a processor that another guest slows would be the side that seems to cost more.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(::sched_getcpu(), &one);
  ::sched_setaffinity(0, sizeof one, &one);
  repository::worker::Settings settings;
  settings.program = CALLOVERDINE_SERVER_PROGRAM;
  repository::worker::configure(settings);
  std::vector<double> here, apart, cost;
  bool worker_first = false;
  for (auto _ : state) {
    double took[2] = {};
    for (int turn = 0; turn < 2; ++turn) {
      const bool in_thread = (turn == 0) != worker_first;
      std::optional<repository::worker::InThisThread> scope;
      if (in_thread) scope.emplace();
      const auto start = Clock::now();
      if (const std::string error = read(); !error.empty()) {
        state.SkipWithError(error.c_str());
        return;
      }
      took[in_thread ? 0 : 1] = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    worker_first = !worker_first;
    here.push_back(took[0]);
    apart.push_back(took[1]);
    cost.push_back((took[1] / took[0] - 1) * 100);
  }
  const auto median = [](std::vector<double> &values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
  };
  state.counters["thread_ms"] = median(here);
  state.counters["worker_ms"] = median(apart);
  state.counters["cost_pct"] = median(cost);
}

void change_list(benchmark::State &state, Repository &repo) {
  const fs::path work = repo.work();
  std::size_t rows = 0;
  paired(state, [&]() -> std::string {
    auto listed = on_loop(repository::live::listed(work, {}));
    if (!listed) return listed.error().joined();
    rows = listed->files.size();
    return {};
  });
  state.counters["rows"] = static_cast<double>(rows);
}

void listing(benchmark::State &state, Repository &repo) {
  const fs::path work = repo.work();
  std::size_t events = 0;
  const worktrees::Sink sink = [&](core::shared::ServerEvent) {
    ++events;
    return true;
  };
  paired(state, [&]() -> std::string {
    events = 0;
    on_loop([&]() -> boost::asio::awaitable<bool> {
      co_await worktrees::run(1, work, false, {}, sink);
      co_return true;
    }());
    return {};
  });
  state.counters["events"] = static_cast<double>(events);
}

void commit_read(benchmark::State &state, Repository &repo) {
  const fs::path work = repo.work();
  const std::string head = repo.out("git rev-parse HEAD");
  paired(state, [&]() -> std::string {
    auto read = on_loop(git::read_commit(work, head, {}));
    return read ? std::string() : read.error().joined();
  });
}

void commit_files(benchmark::State &state, Repository &repo) {
  const fs::path work = repo.work();
  const std::string first = repo.out("git rev-list --max-parents=0 HEAD");
  std::size_t rows = 0;
  paired(state, [&]() -> std::string {
    auto listed =
        on_loop(worktrees::diff::list_compared(work, worktrees::diff::CommitOf{first}, {}));
    if (!listed) return listed.error().joined();
    rows = listed->files.rows.size();
    return {};
  });
  state.counters["rows"] = static_cast<double>(rows);
}

void worktree_texts(benchmark::State &state, Repository &repo) {
  const fs::path work = repo.work();
  paired(state, [&]() -> std::string {
    auto texts = on_loop(repository::diff::texts(1, work, {"dir0/file0.txt"}, {}));
    return texts.size() == 1 && !texts[0].error ? std::string() : "the texts were not read";
  });
}

void BM_ChangeListSmall(benchmark::State &state) { change_list(state, small()); }
void BM_ChangeListLarge(benchmark::State &state) { change_list(state, large()); }
void BM_WorktreeListingSmall(benchmark::State &state) { listing(state, small()); }
void BM_WorktreeListingLarge(benchmark::State &state) { listing(state, large()); }

void BM_ReadCommitLarge(benchmark::State &state) { commit_read(state, large()); }
void BM_CommitFilesLarge(benchmark::State &state) { commit_files(state, large()); }
void BM_WorktreeTextsLarge(benchmark::State &state) { worktree_texts(state, large()); }

// Times are of both reads of an iteration together.
BENCHMARK(BM_ChangeListSmall)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChangeListLarge)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WorktreeListingSmall)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WorktreeListingLarge)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadCommitLarge)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CommitFilesLarge)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WorktreeTextsLarge)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
