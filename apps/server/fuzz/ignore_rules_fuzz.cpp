// Ignore files as a hostile repository writes them: few bytes of input made into long lines and
// many lines, then names tested against them, as a listing does, within a budget per input. The
// first two bytes say how often each line is repeated inside itself (long lines) and how often
// the whole set of lines is repeated (many lines); the next line is the name tested, the rest are
// the patterns. A matcher whose cost grows with a line's length or the file's length for every
// name, rather than with the name, runs over the budget.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "apps/server/terminal_host/folders/gitignore.h"

namespace {

// Generous for a sanitised build on a loaded machine: compiling and asking take milliseconds.
constexpr auto kBudget = std::chrono::seconds(2);
constexpr std::size_t kLongestName = 255;
// About the most lines and bytes an ignore file is read with.
constexpr std::size_t kMostLines = 20'000;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t stretch = 1 + data[0] % 128;
  const std::size_t copies = 1 + data[1];
  std::string_view rest(reinterpret_cast<const char *>(data) + 2, size - 2);
  const auto end = rest.find('\n');
  std::string name(rest.substr(0, std::min(end, kLongestName)));
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);

  std::string lines;
  for (std::string_view body = rest; !body.empty();) {
    const auto cut = body.find('\n');
    const std::string_view line = body.substr(0, cut);
    for (std::size_t i = 0; i < stretch; ++i) lines.append(line);
    lines.push_back('\n');
    body = cut == std::string_view::npos ? std::string_view() : body.substr(cut + 1);
  }
  std::string text;
  std::size_t count = 0;
  for (std::size_t i = 0; i < copies && count < kMostLines &&
                          text.size() + lines.size() <= terminal_host::folders::kGitignoreLimit;
       ++i) {
    text += lines;
    count += static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
  }

  const auto started = std::chrono::steady_clock::now();
  terminal_host::folders::Gitignore rules("/r");
  rules.add_text(text);
  // The name, and every folder on its way, as a listing asks.
  for (std::size_t slash = 0;; ++slash) {
    slash = name.find('/', slash);
    const std::string_view asked = std::string_view(name).substr(0, slash);
    (void)rules.decide(asked, true);
    if (slash == std::string::npos) break;
  }
  (void)rules.decide(name, false);
  (void)terminal_host::folders::glob_matches(lines.substr(0, lines.find('\n')), name);
  if (std::chrono::steady_clock::now() - started > kBudget) {
    std::fprintf(stderr, "ignore_rules_fuzz: one input took more than its budget\n");
    std::abort();
  }
  return 0;
}
