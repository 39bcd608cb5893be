// Random bytes as ".gitignore" lines and as the paths tested against them: the matcher must never
// crash and must answer within a budget. The first line is a pattern for the bare glob matcher,
// the second a path for it and for the whole file, the rest more patterns. A matcher that
// backtracks takes seconds, or years, on inputs of a few dozen bytes, so an input that runs over
// the budget is a fault of its own (libFuzzer's own timeout is far longer).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "apps/server/terminal_host/folders/gitignore.h"

namespace {

// Generous for a sanitised build on a loaded machine: a linear matcher needs microseconds.
constexpr auto kBudget = std::chrono::seconds(2);

std::string_view line_at(std::string_view &rest) {
  const auto end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  std::string_view rest = text;
  const std::string_view pattern = line_at(rest);
  const std::string_view path = line_at(rest);

  const auto started = std::chrono::steady_clock::now();
  (void)terminal_host::folders::glob_matches(pattern, path);
  terminal_host::folders::Gitignore rules("/r");
  rules.add_text(text);
  (void)rules.decide(path, false);
  (void)rules.decide(path, true);
  if (std::chrono::steady_clock::now() - started > kBudget) {
    std::fprintf(stderr, "gitignore_fuzz: one input took more than its budget\n");
    std::abort();
  }
  return 0;
}
