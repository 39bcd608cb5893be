// Formatting back into text: the VT form replays into an identical terminal; the plain form gives
// what a selection or a find sees.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "terminal-engine/vt/formatter.h"
#include "terminal-engine/vt/tests/support/vt_test.h"

namespace {

using vt::testing::options;
namespace fs = std::filesystem;

// Checks that terminal contents survive being turned into text. For the VT form, a terminal is
// formatted, the text is fed to a new terminal of the same size, and both the described state and
// a second formatting must agree; hand-written inputs, resized screens and recorded sessions all
// pass through this one helper. For the plain form, expected strings pin down selection bounds,
// wrapping and trimming. The last test formats a long history in pieces and needs the trailing
// state passed from each piece to the next, in row order.
void expect_round_trip(const vt::Terminal& original, const std::string& name) {
  std::string text = vt::format_vt(original);
  // The text has to open with a full reset, so replaying does not depend on what the receiving
  // terminal held. The literal is in two parts because `c` is a hex digit and would otherwise be
  // read as part of the escape. A failed assert returns from this helper alone, so the caller's
  // loop goes on to the next case.
  ASSERT_TRUE(text.starts_with("\x1b" "c")) << name;
  // The same size is needed: at another width the rows would wrap elsewhere and the states could
  // not match.
  vt::Terminal replay(options(original.cols(), original.rows()));
  replay.feed(text);
  EXPECT_EQ(vt::testing::describe_state(replay), vt::testing::describe_state(original)) << name;
  // A second round gives the very same text.
  EXPECT_TRUE(vt::format_vt(replay) == text) << name << ": the replay formats differently";
}

struct Fixture {
  const char* name;
  std::string input;
};

// Inputs for a grid of 40 columns and 6 rows. The 40 digits of the pending wrap case fill a row
// exactly and leave the cursor waiting to wrap; the 62 characters of the soft wrap case take 40 +
// 22 cells. Several inputs end with a mode, pen or screen still switched on, because the replay
// must restore that too.
const std::vector<Fixture> kFixtures = {
    {"fresh terminal", ""},
    {"colours", "\x1b[1;31mred\x1b[0;38;2;1;2;3;48;5;200mrgb\x1b[4:3;58;5;9mcurl\x1b[m plain"},
    {"background erase", "\x1b[44m\x1b[2K\x1b[m\r\nnext"},
    {"both screens", "main text\x1b[?1049h\x1b[2;5Halt text\x1b[?1049l"},
    {"alternate active", "main\x1b[?1049h\x1b[3;3Halt"},
    {"scroll region and origin", "\x1b[2;5r\x1b[?6h\x1b[3;4Hx"},
    {"left right margins", "\x1b[?69h\x1b[3;10sabc"},
    {"wide characters", "a\u4e2d\u6587b\r\n012345678\u4e2d"},
    {"graphemes", "e\u0301 \U0001F44D\U0001F3FD"},
    {"hyperlinks", "\x1b]8;id=x;https://a.example/\x1b\\link\x1b]8;;\x1b\\ no \x1b]8;;https://b/\x1b\\open"},
    {"pending wrap", "0123456789012345678901234567890123456789"},
    {"soft wraps", "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz1234567890\r\nnext"},
    {"wrapped then empty continuation", "0123456789012345678901234567890123456789\x1b[K\r\n\r\nx"},
    {"scrollback", [] {
       std::string s;
       // 50 line ends make 51 rows with the cursor's blank one, so 45 of them leave the 6-row
       // grid.
       for (int i = 0; i < 50; ++i) s += "line " + std::to_string(i) + "\r\n";
       return s;
     }()},
    {"modes", "\x1b[?1h\x1b[?1002h\x1b[?1006h\x1b[?2004h\x1b[?1004h\x1b[4h\x1b[20h\x1b[?7l\x1b[?25l"},
    {"keyboard", "\x1b[>4;2m\x1b[>1u\x1b[>5u"},
    {"tabs", "\x1b[3g\x1b[5G\x1bH\x1b[13G\x1bH"},
    {"palette and overrides", "\x1b]4;5;#123456\x07\x1b]10;#aabbcc\x07\x1b]11;#010203\x07"},
    {"cursor style", "\x1b[6 q"},
    {"pwd", "\x1b]7;file://h/tmp\x07"},
    {"protection", "a\x1b[1\"qbc\x1b[0\"qd\x1b[1\"q"},
    {"charsets", "\x1b(0\x1b)A\x0e"},
    {"current style", "\x1b[3;35mx\x1b[1;44m"},
    {"blank lines at bottom", "top\r\n\r\n\r\n"},
    // Runs of plain text, with the blanks and empty cells between words and what ends a run.
    {"words and blanks", "a  b   c\r\nlead\x1b[5Cgap\x1b[2Cend   \r\n   indented"},
    {"runs meeting a pen", "plain \x1b[41m red \x1b[m plain \x1b[1mbold\x1b[m  \x1b[41m  \x1b[m"},
    {"runs meeting a link", "before \x1b]8;;https://c/\x1b\\in link\x1b]8;;\x1b\\ after"},
    {"runs meeting other characters", "ascii\u00e9ascii \u4e2d ascii\x1b[1\"qkept\x1b[0\"q tail"},
};

TEST(FormatVt, FixturesRoundTrip) {
  for (const auto& f : kFixtures) {
    vt::Terminal t(options(40, 6));
    t.feed(f.input);
    expect_round_trip(t, f.name);
  }
}

// A reflowed screen (spacers where wide characters moved, rewrapped scrollback, a cursor that
// followed its text) replays like any other.
TEST(FormatVt, ReflowedScreensRoundTrip) {
  std::string input;
  // A row takes 38 or 39 columns, counting the ideographs as two and the accented e as one, so at
  // width 40 nothing wraps before the resize. At width 13, "row 10 abc" and the first ideograph
  // fill 12 columns and the second has to move on, leaving a spacer.
  for (int i = 0; i < 30; ++i)
    input += "row " + std::to_string(i) + " abc\u4e2d\u6587 e\u0301 0123456789012345678901\r\n";
  // No line end follows, so the cursor sits behind this text and has to move with it when the rows
  // are rewrapped.
  input += "\x1b]8;;https://x.org\x1b\\linked text\x1b]8;;\x1b\\ \x1b[1;33mlast\x1b[m";
  for (uint16_t w : {7, 13, 29, 61}) {
    vt::Terminal t(options(40, 6));
    t.feed(input);
    // The resize comes after the feed, so the rows are rewrapped from existing cells and not
    // simply printed at the new width. The helper then reads the new size from the terminal.
    t.resize({w, 6, 1, 1});
    expect_round_trip(t, "reflowed to width " + std::to_string(w));
  }
}

TEST(FormatVt, ReferenceCasesRoundTrip) {
  const auto cases = vt::testing::reference_cases();
  if (!cases) GTEST_SKIP() << "no reference cases";
  for (const auto& entry : fs::directory_iterator(*cases)) {
    // A case is a directory holding a `recording` and a `size` file; entries without a recording
    // are passed over.
    if (!fs::exists(entry.path() / "recording")) continue;
    // Binary mode, so that carriage returns and line feeds reach the terminal exactly as recorded.
    std::ifstream in(entry.path() / "recording", std::ios::binary);
    std::string recording{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    int cols = 0, rows = 0;
    std::ifstream(entry.path() / "size") >> cols >> rows;
    vt::Terminal t(options(static_cast<uint16_t>(cols), static_cast<uint16_t>(rows)));
    t.feed(recording);
    expect_round_trip(t, entry.path().filename().string());
  }
}

// The numbers are start row, start column, end row and end column, with both ends included; the
// first flag selects a rectangle. The next two, on when left out, join wrapped rows and trim
// trailing blanks.
TEST(FormatPlain, SelectionsOfText) {
  vt::Terminal t(options(10, 4));
  t.feed("hello world wraps\r\nsecond   \r\n\u4e2d\u6587 x");
  // row 0 "hello worl" wraps into row 1 "d wraps"
  EXPECT_EQ(vt::format_plain(t, vt::ScreenKind::primary, 0, 0, 1, 9, false), "hello world wraps");
  EXPECT_EQ(vt::format_plain(t, vt::ScreenKind::primary, 0, 0, 1, 9, false, false),
            "hello worl\nd wraps");
  // rows: "hello worl" (wrapped), "d wraps", "second", "中文 x"
  EXPECT_EQ(vt::format_plain(t, vt::ScreenKind::primary, 0, 6, 3, 1, false),
            "world wraps\nsecond\n\u4e2d");
  // Columns 1 to 3 of each row. A rectangle keeps a line break even between rows that were
  // wrapped. In the last row column 1 is the second half of the first ideograph, which is left
  // out, and columns 2 and 3 hold the other one.
  EXPECT_EQ(vt::format_plain(t, vt::ScreenKind::primary, 0, 1, 3, 3, true),
            "ell\n wr\neco\n\u6587");
  // Without trimming, rows are padded to 10 columns: the last has 2 + 2 + 1 + 1 = 6 columns of
  // text and gets four blanks.
  EXPECT_EQ(vt::format_plain(t, vt::ScreenKind::primary, 1, 0, 3, 9, false, false, false),
            "d wraps   \nsecond    \n\u4e2d\u6587 x    ");
  // Reversed points select the same text.
  EXPECT_EQ(vt::format_plain(t, vt::ScreenKind::primary, 3, 1, 0, 6, false),
            vt::format_plain(t, vt::ScreenKind::primary, 0, 6, 3, 1, false));
}

TEST(FormatPlain, ChunkedFormattingCarriesTheTrailingState) {
  vt::Terminal t(options(8, 3, 64 * 1024));
  std::string input;
  // At 8 columns the text wraps over three rows and an empty row follows, so wrapped lines and
  // blank rows recur throughout the range being cut.
  for (int i = 0; i < 300; ++i) input += "w" + std::to_string(i) + " long line text\r\n\r\n";
  t.feed(input);
  auto chunks = vt::row_chunks(t, vt::ScreenKind::primary);
  // With three chunks or more, at least one both receives a state and hands one on.
  ASSERT_GT(chunks.size(), 2u);
  // Whole at once, or chunk by chunk with the state handed over: the same text.
  vt::RowFormatter whole(t, vt::ScreenKind::primary, {vt::FormatEmit::vt, true, true});
  std::string a;
  whole.format(0, t.total_rows(vt::ScreenKind::primary), a);
  std::string b;
  vt::FormatTrailing state;
  for (const auto& c : chunks) {
    vt::RowFormatter f(t, vt::ScreenKind::primary, {vt::FormatEmit::vt, true, true});
    // The state must be set before formatting and read back after it; a new formatter otherwise
    // starts as if nothing came before its first row.
    f.set_trailing(state);
    f.format(c.first_row, c.row_count, b);
    state = f.trailing();
  }
  EXPECT_EQ(a, b);
}

}  // namespace
