// vt-replay: feeds a recording to a fresh terminal and prints the visible screen.
//   vt-replay [--cols C] [--rows R] [--repeat N] [--quiet] FILE
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "terminal-engine/vt/terminal.h"

namespace {

int usage() {
  // Goes to standard error and yields exit status 2, which keeps a bad command line apart from an
  // unreadable file (1).
  std::fprintf(stderr, "usage: vt-replay [--cols C] [--rows R] [--repeat N] [--quiet] FILE\n");
  return 2;
}

// Takes the whole text or nothing: "80x" fails because parsing stops at the x, and `out` keeps its
// old value on failure. A number too big for long comes back clamped to its limit, which the
// callers' ranges reject.
bool parse_number(const char* text, long min, long max, long& out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < min || v > max) return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long cols = 80, rows = 24, repeat = 1;
  bool quiet = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Advances `i` past the option's value; when the option is the last argument, the bounds test
    // fails first and `argv` is not read.
    auto value = [&](long min, long max, long& out) {
      return i + 1 < argc && parse_number(argv[++i], min, max, out);
    };
    if (arg == "--cols") {
      if (!value(1, 1000, cols)) return usage();
    } else if (arg == "--rows") {
      if (!value(1, 500, rows)) return usage();
    } else if (arg == "--repeat") {
      if (!value(1, 1000000, repeat)) return usage();
    } else if (arg == "--quiet") {
      quiet = true;
    } else if (!path && !arg.starts_with("--")) {
      path = argv[i];
    } else {
      return usage();
    }
  }
  if (!path) return usage();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "vt-replay: cannot read %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  vt::TerminalOptions options;
  options.size.cols = static_cast<uint16_t>(cols);
  options.size.rows = static_cast<uint16_t>(rows);
  vt::Terminal term(options);
  constexpr size_t kChunk = 64 * 1024;
  auto start = std::chrono::steady_clock::now();
  // Every pass feeds the same terminal, so state carries over between repeats. `substr` shortens
  // the last chunk: 150,000 bytes go in as 65,536, 65,536 and 18,928.
  for (long r = 0; r < repeat; ++r)
    for (size_t off = 0; off < data.size(); off += kChunk)
      term.feed(std::string_view(data).substr(off, kChunk));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  if (!quiet) std::cout << term.viewport_text() << std::flush;
  double bytes = static_cast<double>(data.size()) * static_cast<double>(repeat);
  // Statistics go to standard error, leaving standard output to the screen text alone; a zero
  // duration prints 0.0 instead of dividing by it.
  std::fprintf(stderr, "fed %.0f bytes in %.3f s (%.1f MB/s)\n", bytes, seconds,
               seconds > 0 ? bytes / seconds / 1e6 : 0.0);
  return 0;
}
