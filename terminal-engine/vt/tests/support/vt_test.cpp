#include "terminal-engine/vt/tests/support/vt_test.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace vt::testing {

vt::TerminalOptions options(uint16_t cols, uint16_t rows, size_t scrollback) {
  vt::TerminalOptions o;
  o.size.cols = cols;
  o.size.rows = rows;
  o.scrollback_bytes = scrollback;
  return o;
}

std::vector<std::string> lines(const vt::Terminal& t) {
  std::vector<std::string> out;
  std::istringstream in(t.viewport_text());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::string row_text(const vt::Terminal& t, uint16_t y) {
  auto all = t.viewport_text();
  size_t start = 0;
  for (uint16_t i = 0; i < y; ++i) start = all.find('\n', start) + 1;
  return all.substr(start, all.find('\n', start) - start);
}

void feed_chunked(vt::Terminal& t, std::string_view bytes, size_t chunk) {
  for (size_t off = 0; off < bytes.size(); off += chunk) t.feed(bytes.substr(off, chunk));
}

const vt::Style& style_at(const vt::Terminal& t, uint16_t x, uint16_t y) {
  return t.styles().get(t.grid_row(y).cell(x).style);
}

std::optional<std::filesystem::path> reference_cases() {
  std::filesystem::path dir =
      std::filesystem::path(CALLOVERDINE_SOURCE_DIR) / ".." / "shared" / "vt-cases";
  if (const char* chosen = std::getenv("VT_CASES_DIR")) dir = chosen;
  if (std::filesystem::is_directory(dir)) return dir;
  if (std::getenv("CI")) ADD_FAILURE() << "no reference cases at " << dir << " (CI is set)";
  return std::nullopt;
}

}  // namespace vt::testing
