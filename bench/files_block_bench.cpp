// A Files block's costs on disk: listing a folder of 5,000 entries (with its ignore marks), and of
// 2,000 under 10,000 ignore patterns, reading a 1 MiB text with its revision and saving 1 MiB over
// a file.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "apps/server/terminal_host/files/folder.h"
#include "apps/server/terminal_host/files/read.h"
#include "apps/server/terminal_host/files/write/disk.h"

namespace {

namespace fs = std::filesystem;
using namespace terminal_host;

// Makes a new, empty folder under the system's temporary one. mkdtemp writes the chosen name over
// the X's in place, so the pattern has to be a mutable string, and canonical then resolves
// symbolic links in the path. Each benchmark removes its folder after its loop.
fs::path fresh_folder() {
  std::string pattern = (fs::temp_directory_path() / "files-bench-XXXXXX").native();
  return fs::canonical(::mkdtemp(pattern.data()));
}

void BM_ListFiveThousand(benchmark::State &state) {
  const fs::path root = fresh_folder();
  fs::create_directories(root / ".git");
  std::ofstream(root / ".git/HEAD") << "ref: refs/heads/main\n";
  std::ofstream(root / ".gitignore") << "*.log\nbuild/\n";
  // Multiples of 7 get ".log", which the "*.log" line ignores: 715 of the 5,000 names (0, 7, ...
  // 4998). Each stream is a temporary, closed at the end of its statement, so the loop holds one
  // file open at a time.
  for (int i = 0; i < 5000; ++i) std::ofstream(root / ("file-" + std::to_string(i) + (i % 7 ? ".c" : ".log")));
  files::Folder folder(1, root, std::nullopt,
                       repository::watch::FolderWatch::start_on(std::nullopt, nullptr));
  for (auto _ : state) benchmark::DoNotOptimize(folder.list(""));
  fs::remove_all(root);
}
BENCHMARK(BM_ListFiveThousand)->Unit(benchmark::kMillisecond);

// A ".gitignore" of 10,000 lines as a big project grows one: names, endings, folders, anchored
// paths, negations and globs in turn.
std::string ten_thousand_patterns() {
  std::string text;
  for (int i = 0; i < 10000; ++i) {
    const std::string n = std::to_string(i);
    // Each of the eight forms gets 1,250 lines, and a number appears in one form only: 8 gives
    // "generated-8.txt", 9 gives "*.ext9".
    switch (i % 8) {
    case 0: text += "generated-" + n + ".txt\n"; break;
    case 1: text += "*.ext" + n + "\n"; break;
    case 2: text += "dir" + n + "/\n"; break;
    case 3: text += "/out" + n + "\n"; break;
    case 4: text += "!keep-" + n + ".log\n"; break;
    case 5: text += "cache-" + n + "-*.tmp\n"; break;
    case 6: text += "build/" + n + "/**\n"; break;
    default: text += "[ab]" + n + "?.o\n"; break;
    }
  }
  return text;
}

// 2,000 names listed under those 10,000 patterns: one Files block listing.
void BM_ListUnderTenThousandPatterns(benchmark::State &state) {
  const fs::path root = fresh_folder();
  fs::create_directories(root / ".git");
  std::ofstream(root / ".git/HEAD") << "ref: refs/heads/main\n";
  std::ofstream(root / ".gitignore") << ten_thousand_patterns();
  for (int i = 0; i < 2000; ++i) {
    // Steps of 5 spread the names over the whole pattern range, up to 9995. A "generated-" name is
    // ignored only when its number is also a multiple of 8: i = 24 gives 120, which has a pattern,
    // while i = 3 gives 15, which has none. So 84 of the 2,000 names match.
    const std::string n = std::to_string(i * 5);
    std::ofstream(root / (i % 3 ? "file-" + n + ".c" : "generated-" + n + ".txt"));
  }
  files::Folder folder(1, root, std::nullopt,
                       repository::watch::FolderWatch::start_on(std::nullopt, nullptr));
  for (auto _ : state) benchmark::DoNotOptimize(folder.list(""));
  fs::remove_all(root);
}
BENCHMARK(BM_ListUnderTenThousandPatterns)->Unit(benchmark::kMillisecond);

void BM_ReadOneMebibyte(benchmark::State &state) {
  const fs::path root = fresh_folder();
  std::ofstream(root / "text") << std::string(files::kTextLimit, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(files::read_event(1, root, "text"));
  state.SetBytesProcessed(state.iterations() * files::kTextLimit);
  fs::remove_all(root);
}
BENCHMARK(BM_ReadOneMebibyte)->Unit(benchmark::kMillisecond);

void BM_SaveOneMebibyte(benchmark::State &state) {
  const fs::path root = fresh_folder();
  std::ofstream(root / "text") << "old";
  const std::string text(files::write::kSaveLimit, 'b');
  // Resolved once, outside the timing; std::get throws if the result holds another alternative.
  auto target = std::get<files::write::Target>(files::write::resolve(root, "text"));
  for (auto _ : state) {
    // Read again on each pass because the save before it replaced the content. This read is timed
    // too, though the throughput counts only the bytes saved; the first pass reads just "old".
    const auto revision = files::read_event(1, root, "text").text.edit->revision;
    auto saved = files::write::commit(target, text, revision);
    if (!std::holds_alternative<files::write::Written>(saved)) state.SkipWithError("refused");
  }
  state.SetBytesProcessed(state.iterations() * text.size());
  fs::remove_all(root);
}
BENCHMARK(BM_SaveOneMebibyte)->Unit(benchmark::kMillisecond);

} // namespace
