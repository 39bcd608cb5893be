// Throughput of the VT core on the recorded workloads of ../shared/vt-workloads, seen from the
// checkout that `make bench` runs in (or VT_WORKLOADS_DIR): each file fed whole, in 64 KiB chunks,
// to a fresh terminal of the recorded size. Reports bytes per second per workload. When libvterm
// is installed, the same files fed to its screen layer give the reference figures (vt_libvterm/…).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "terminal-engine/vt/terminal.h"

#ifdef CALLOVERDINE_WITH_LIBVTERM
#include <vterm.h>
#endif

namespace {

namespace fs = std::filesystem;

fs::path workloads_dir() {
  if (const char* dir = std::getenv("VT_WORKLOADS_DIR")) return dir;
  return fs::path("..") / "shared" / "vt-workloads";
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void feed_workload(benchmark::State& state, const std::string& data, uint16_t cols,
                   uint16_t rows) {
  constexpr size_t kChunk = 64 * 1024;
  for (auto _ : state) {
    state.PauseTiming();
    vt::TerminalOptions options;
    options.size.cols = cols;
    options.size.rows = rows;
    auto term = std::make_unique<vt::Terminal>(options);
    state.ResumeTiming();
    for (size_t off = 0; off < data.size(); off += kChunk)
      term->feed(std::string_view(data).substr(off, kChunk));
    benchmark::DoNotOptimize(term->screen().cursor.x);
    state.PauseTiming();
    term.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

#ifdef CALLOVERDINE_WITH_LIBVTERM
// libvterm's screen with the alternate screen on and a scrollback callback, so that it does the
// same work as ours: every line leaving the top is handed over (and here let go).
void feed_libvterm(benchmark::State& state, const std::string& data, int cols, int rows) {
  constexpr size_t kChunk = 64 * 1024;
  static const VTermScreenCallbacks callbacks = [] {
    VTermScreenCallbacks cb{};
    cb.sb_pushline = [](int, const VTermScreenCell*, void*) { return 1; };
    return cb;
  }();
  for (auto _ : state) {
    state.PauseTiming();
    VTerm* vt = vterm_new(rows, cols);
    vterm_set_utf8(vt, 1);
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_set_callbacks(screen, &callbacks, nullptr);
    vterm_screen_enable_altscreen(screen, 1);
    vterm_screen_reset(screen, 1);
    state.ResumeTiming();
    for (size_t off = 0; off < data.size(); off += kChunk) {
      size_t n = std::min(kChunk, data.size() - off);
      vterm_input_write(vt, data.data() + off, n);
    }
    state.PauseTiming();
    vterm_free(vt);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
#endif

const bool registered = [] {
  fs::path dir = workloads_dir();
  if (!fs::is_directory(dir)) return false;
  int cols = 120, rows = 40;
  std::ifstream(dir / "size") >> cols >> rows;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".bin") continue;
    auto data = std::make_shared<std::string>(read_file(entry.path()));
    std::string name = "vt_feed/" + entry.path().stem().string();
    benchmark::RegisterBenchmark(name.c_str(), [data, cols, rows](benchmark::State& state) {
      feed_workload(state, *data, static_cast<uint16_t>(cols), static_cast<uint16_t>(rows));
    })->Unit(benchmark::kMillisecond);
#ifdef CALLOVERDINE_WITH_LIBVTERM
    std::string ref = "vt_libvterm/" + entry.path().stem().string();
    benchmark::RegisterBenchmark(ref.c_str(), [data, cols, rows](benchmark::State& state) {
      feed_libvterm(state, *data, cols, rows);
    })->Unit(benchmark::kMillisecond);
#endif
  }
  return true;
}();

}  // namespace
