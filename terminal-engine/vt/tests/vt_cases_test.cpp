// The reference recordings (vim, tmux, zsh, vttest, …) reproduce their expected screens exactly,
// whatever the size of the writes they arrive in.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "terminal-engine/vt/tests/support/vt_test.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a case without expected.txt is
// compared with empty text.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(VtCases, ReproduceExpectedScreensInAnyChunking) {
  const auto cases = vt::testing::reference_cases();
  if (!cases) GTEST_SKIP() << "no reference cases";
  int count = 0;
  for (const auto& entry : fs::directory_iterator(*cases)) {
    // Entries without a recording are passed over and not counted.
    if (!fs::exists(entry.path() / "recording")) continue;
    std::string recording = read_file(entry.path() / "recording");
    std::string expected = read_file(entry.path() / "expected.txt");
    int cols = 0, rows = 0;
    std::istringstream(read_file(entry.path() / "size")) >> cols >> rows;
    // One-byte writes split every multi-byte sequence, so the terminal has to keep its parsing
    // state between calls. The larger sizes move the cuts elsewhere, or leave none in a short
    // recording.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{65536}}) {
      vt::Terminal t(vt::testing::options(static_cast<uint16_t>(cols), static_cast<uint16_t>(rows)));
      vt::testing::feed_chunked(t, recording, chunk);
      EXPECT_EQ(t.viewport_text(), expected)
          << entry.path().filename() << " fed in chunks of " << chunk;
    }
    ++count;
  }
  // A folder that exists but holds no recordings would otherwise pass without comparing anything.
  EXPECT_GT(count, 0);
}

}  // namespace
