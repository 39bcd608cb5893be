#pragma once
// Helpers shared by the VT core tests.

#include <filesystem>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal-engine/vt/terminal.h"

namespace vt::testing {

vt::TerminalOptions options(uint16_t cols, uint16_t rows, size_t scrollback = 4 << 20);

// The visible rows, trailing blanks trimmed, without the final empty rows.
std::vector<std::string> lines(const vt::Terminal& t);

// Text of one grid row, trailing blanks trimmed.
std::string row_text(const vt::Terminal& t, uint16_t y);

// Feeds `bytes` in pieces of `chunk` bytes.
void feed_chunked(vt::Terminal& t, std::string_view bytes, size_t chunk);

// Style of the grid cell at (x, y).
const vt::Style& style_at(const vt::Terminal& t, uint16_t x, uint16_t y);

// The folder of reference recordings: $VT_CASES_DIR, else ../shared/vt-cases beside the checkout
// (read in place). Missing, it is nullopt and the caller skips; with CI set, it is also a failure,
// so a lost folder can never turn the tests that replay it silently green.
std::optional<std::filesystem::path> reference_cases();

// One recorded program from ../shared/vt-cases: its output and the size it was recorded at.
struct RecordedCase {
  std::string name;
  std::string recording;
  uint16_t cols = 0;
  uint16_t rows = 0;
};
// Every recorded case of reference_cases(); none when the folder is missing.
std::optional<std::vector<RecordedCase>> recorded_cases();

// Everything later output can observe of a terminal, as comparable text: both screens with their
// history, the cursor and each screen's saved cursor, modes, margins, tab stops, keyboard state,
// colours and saved titles (the current title
// travels beside a checkpoint). Two terminals with the same description answer every input alike.
std::string describe_state(const vt::Terminal& t);

}  // namespace vt::testing
