// What reading a repository in a worker process costs beside reading it in the host's own thread:
// a live change list and a worktree listing (with its summary) of a small repository (20 files)
// and of one the size of a large project's (4,500 files in 150 folders, 2,000 commits, 40 files
// changed), each run both ways in one run; and of the large one, a commit read in full, the file
// list of its first commit (4,500 files added, line counts within their budget) and the texts of
// one of its files. Argument 0 reads in the calling thread, 1 in a worker started from the built
// server program (kept for the next job, as the host keeps it).
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "apps/server/terminal_host/git/commit_detail.h"
#include "apps/server/terminal_host/repository/live/live.h"
#include "apps/server/terminal_host/repository/texts.h"
#include "apps/server/terminal_host/repository/worker/worker.h"
#include "apps/server/terminal_host/worktrees/diff.h"
#include "apps/server/terminal_host/worktrees/listing.h"

namespace {

namespace fs = std::filesystem;
using namespace terminal_host;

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
    sh("cd work && git status >/dev/null");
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

void read_apart(bool apart) {
  repository::worker::Settings settings;
  if (apart) settings.program = CALLOVERDINE_SERVER_PROGRAM;
  repository::worker::configure(settings);
}

void change_list(benchmark::State &state, Repository &repo) {
  const fs::path work = repo.work();
  read_apart(state.range(0) != 0);
  const std::atomic<bool> stop{false};
  std::size_t rows = 0;
  for (auto _ : state) {
    auto listed = repository::live::listed(work, stop);
    if (!listed) {
      state.SkipWithError(listed.error().joined().c_str());
      break;
    }
    rows = listed->files.size();
  }
  state.counters["rows"] = static_cast<double>(rows);
  read_apart(false);
}

void listing(benchmark::State &state, Repository &repo) {
  const fs::path work = repo.work();
  read_apart(state.range(0) != 0);
  const std::atomic<bool> stop{false};
  std::size_t events = 0;
  for (auto _ : state) {
    events = 0;
    worktrees::run(1, work, false, stop, [&](core::shared::ServerEvent) {
      ++events;
      return true;
    });
  }
  state.counters["events"] = static_cast<double>(events);
  read_apart(false);
}

void commit_read(benchmark::State &state, Repository &repo) {
  const fs::path work = repo.work();
  const std::string head = repo.out("git rev-parse HEAD");
  read_apart(state.range(0) != 0);
  for (auto _ : state) {
    auto read = git::read_commit(work, head);
    if (!read) {
      state.SkipWithError(read.error().joined().c_str());
      break;
    }
  }
  read_apart(false);
}

void commit_files(benchmark::State &state, Repository &repo) {
  const fs::path work = repo.work();
  const std::string first = repo.out("git rev-list --max-parents=0 HEAD");
  read_apart(state.range(0) != 0);
  std::size_t rows = 0;
  for (auto _ : state) {
    auto listed = worktrees::diff::list_compared(work, worktrees::diff::CommitOf{first});
    if (!listed) {
      state.SkipWithError(listed.error().joined().c_str());
      break;
    }
    rows = listed->files.rows.size();
  }
  state.counters["rows"] = static_cast<double>(rows);
  read_apart(false);
}

void worktree_texts(benchmark::State &state, Repository &repo) {
  const fs::path work = repo.work();
  read_apart(state.range(0) != 0);
  const std::atomic<bool> stop{false};
  for (auto _ : state) {
    auto texts = repository::diff::texts(1, work, {"dir0/file0.txt"}, stop);
    if (texts.size() != 1 || texts[0].error) {
      state.SkipWithError("the texts were not read");
      break;
    }
  }
  read_apart(false);
}

void BM_ChangeListSmall(benchmark::State &state) { change_list(state, small()); }
void BM_ChangeListLarge(benchmark::State &state) { change_list(state, large()); }
void BM_WorktreeListingSmall(benchmark::State &state) { listing(state, small()); }
void BM_WorktreeListingLarge(benchmark::State &state) { listing(state, large()); }

void BM_ReadCommitLarge(benchmark::State &state) { commit_read(state, large()); }
void BM_CommitFilesLarge(benchmark::State &state) { commit_files(state, large()); }
void BM_WorktreeTextsLarge(benchmark::State &state) { worktree_texts(state, large()); }

BENCHMARK(BM_ChangeListSmall)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChangeListLarge)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WorktreeListingSmall)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WorktreeListingLarge)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadCommitLarge)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CommitFilesLarge)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WorktreeTextsLarge)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
