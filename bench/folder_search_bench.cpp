// Finding paths and folders: listing a generated tree of 200,000 files, ranking it once per
// keystroke of a typed query, and walking a home folder of 100,000 folders for a word. The same
// listing and walk by `find` run beside them as a yardstick (the process started each time), and
// by `rg --files`, `fzf --filter` and `fd --type d` when they are installed (Debian names fd
// "fdfind"); without them those rows are skipped.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "apps/server/terminal_host/folders/file_list.h"
#include "apps/server/terminal_host/folders/search.h"

namespace {

namespace fs = std::filesystem;
using namespace terminal_host;

const char *const kBenchWords[] = {"src", "lib", "core", "api", "web", "test", "util", "docs",
                                   "main", "model", "view", "server", "client", "config"};

// The generated trees go with the process.
struct BenchFolders {
  std::vector<fs::path> made;
  ~BenchFolders() {
    std::error_code ignored;
    for (const auto &folder : made) fs::remove_all(folder, ignored);
  }
};
BenchFolders bench_folders;

fs::path bench_folder(const char *name) {
  std::string pattern = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).native();
  bench_folders.made.push_back(fs::canonical(::mkdtemp(pattern.data())));
  return bench_folders.made.back();
}

// 2,000 folders three levels deep, 100 files in each: 200,000 files.
const fs::path &file_tree() {
  static const fs::path root = [] {
    const fs::path top = bench_folder("path-bench");
    for (int i = 0; i < 2000; ++i) {
      const fs::path folder = top / kBenchWords[i % 14] / fmt::format("{}-{}", kBenchWords[(i / 14) % 14], i / 14) /
                              fmt::format("part{}", i);
      fs::create_directories(folder);
      for (int f = 0; f < 100; ++f) {
        const auto name = fmt::format("{}_{}{}.rs", kBenchWords[(f + i) % 14], f, i % 3 ? "" : "_test");
        ::close(::open((folder / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
      }
    }
    return top;
  }();
  return root;
}

// 100,000 folders: 100 projects of 1,000 folders each, 10 × 10 × 10.
const fs::path &home_tree() {
  static const fs::path root = [] {
    const fs::path top = bench_folder("home-bench");
    for (int p = 0; p < 100; ++p) {
      for (int a = 0; a < 10; ++a) {
        for (int b = 0; b < 10; ++b) {
          fs::create_directories(top / fmt::format("project-{}", p) / kBenchWords[a] /
                                 fmt::format("{}-{}", kBenchWords[b + 4], b) / "x");
        }
      }
    }
    return top;
  }();
  return root;
}

// The first of `names` found on PATH, as the shell finds it.
std::optional<std::string> bench_program(std::initializer_list<const char *> names) {
  for (const char *name : names) {
    if (std::system(fmt::format("command -v {} > /dev/null 2>&1", name).c_str()) == 0) return name;
  }
  return std::nullopt;
}

// Runs `line` through the shell each iteration, or skips the row when `program` is missing.
void bench_command(benchmark::State &state, const std::optional<std::string> &program,
                   const std::string &line) {
  if (!program) {
    state.SkipWithError("not installed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(std::system(line.c_str()));
}

std::shared_ptr<folders::FileList> listed(folders::FileSession &session) {
  auto list = session.list();
  std::unique_lock lock(list->state_mutex);
  list->changed.wait(lock, [&] { return list->finished; });
  return list;
}

void BM_ListTree(benchmark::State &state) {
  const fs::path &root = file_tree();
  std::size_t entries = 0;
  for (auto _ : state) {
    auto session = folders::FileSession::start(root, std::nullopt, true);
    entries = listed(*session)->count.load();
  }
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_ListTree)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListTreeWithFind(benchmark::State &state) {
  const std::string line = fmt::format("find {} -type f > /dev/null", file_tree().string());
  for (auto _ : state) benchmark::DoNotOptimize(std::system(line.c_str()));
}
BENCHMARK(BM_ListTreeWithFind)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListTreeWithRg(benchmark::State &state) {
  bench_command(state, bench_program({"rg"}),
                fmt::format("rg --files --no-ignore {} > /dev/null", file_tree().string()));
}
BENCHMARK(BM_ListTreeWithRg)->Unit(benchmark::kMillisecond)->UseRealTime();

// "srcmainrs" typed one key at a time, each answer ranked on the finished list (later keys
// narrow to the earlier matches).
void BM_QueryPerKeystroke(benchmark::State &state) {
  auto session = folders::FileSession::start(file_tree(), std::nullopt, true);
  auto list = listed(*session);
  const std::string typed = "srcmainrs";
  std::atomic<bool> stop{false};
  std::size_t rows = 0;
  const folders::Emit emit = [&rows](core::shared::ServerEvent e) {
    rows = std::get<core::shared::event::Paths>(e.value).rows.size();
    return true;
  };
  for (auto _ : state) {
    {
      std::lock_guard lock(list->narrowing_mutex);
      list->narrowing.reset();
    }
    for (std::size_t n = 1; n <= typed.size(); ++n) {
      folders::answer(list, {1, typed.substr(0, n), 0, 100}, stop, emit);
    }
  }
  state.counters["keys"] = static_cast<double>(typed.size());
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_QueryPerKeystroke)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same keys, each a whole `fzf --filter` over the same list read from a file.
void BM_QueryPerKeystrokeWithFzf(benchmark::State &state) {
  const auto fzf = bench_program({"fzf"});
  const fs::path list_file = file_tree().parent_path() / (file_tree().filename().string() + ".list");
  if (fzf && !fs::exists(list_file)) {
    std::ofstream out(list_file);
    for (const auto &entry : fs::recursive_directory_iterator(file_tree()))
      if (entry.is_regular_file()) out << fs::relative(entry.path(), file_tree()).native() << '\n';
    bench_folders.made.push_back(list_file);
  }
  const std::string typed = "srcmainrs";
  std::string line;
  for (std::size_t n = 1; n <= typed.size(); ++n)
    line += fmt::format("fzf --filter {} < {} > /dev/null; ", typed.substr(0, n), list_file.string());
  bench_command(state, fzf, line);
  state.counters["keys"] = static_cast<double>(typed.size());
}
BENCHMARK(BM_QueryPerKeystrokeWithFzf)->Unit(benchmark::kMillisecond)->UseRealTime();

// One full-list ranking of a four-letter query, without narrowing.
void BM_QueryWholeList(benchmark::State &state) {
  auto session = folders::FileSession::start(file_tree(), std::nullopt, true);
  auto list = listed(*session);
  std::atomic<bool> stop{false};
  const folders::Emit emit = [](core::shared::ServerEvent) { return true; };
  for (auto _ : state) {
    {
      std::lock_guard lock(list->narrowing_mutex);
      list->narrowing.reset();
    }
    folders::answer(list, {1, "mdlt", 0, 100}, stop, emit);
  }
}
BENCHMARK(BM_QueryWholeList)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WalkHome(benchmark::State &state) {
  const fs::path &home = home_tree();
  std::atomic<bool> stop{false};
  std::size_t found = 0;
  const folders::Emit emit = [&found](core::shared::ServerEvent e) {
    found += std::get<core::shared::event::Folders>(e.value).folders.size();
    return true;
  };
  for (auto _ : state) {
    found = 0;
    folders::search({1, "nothing-has-this-name", 0, 100}, folders::Places{{}, home}, stop, emit);
  }
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_WalkHome)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WalkHomeWithFind(benchmark::State &state) {
  const std::string line = fmt::format("find {} -type d > /dev/null", home_tree().string());
  for (auto _ : state) benchmark::DoNotOptimize(std::system(line.c_str()));
}
BENCHMARK(BM_WalkHomeWithFind)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WalkHomeWithFd(benchmark::State &state) {
  const auto fd = bench_program({"fd", "fdfind"});
  bench_command(state, fd,
                fmt::format("{} --type d --no-ignore . {} > /dev/null", fd.value_or("fd"),
                            home_tree().string()));
}
BENCHMARK(BM_WalkHomeWithFd)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
