// Lines of plain text with carriage returns and line feeds take a shorter road through the
// emulator when a write holds many of them. Each case here is fed in one write and again one
// byte at a time (which never takes that road); the two terminals must be alike in everything
// later output can see, including what a repeat (REP) or a combining mark sent afterwards does.
#include <gtest/gtest.h>

#include "terminal-engine/vt/tests/support/vt_test.h"

namespace line_output_test {

using vt::testing::describe_state;
using vt::testing::feed_chunked;
using vt::testing::options;

struct Case {
  const char* name;
  std::string input;
};

std::string lines_of(const std::string& text, int n, const char* end = "\r\n") {
  std::string s;
  for (int i = 0; i < n; ++i) s += text + std::to_string(i % 10) + end;
  return s;
}

const std::vector<Case> kCases = {
    {"short lines scroll into history", lines_of("y", 40)},
    // Eight columns: seven letters and a digit fill a row.
    {"rows filled without line ends wrap", lines_of("abcdefg", 30, "") + "\r\n"},
    {"full-width lines then cr lf", lines_of("abcdefg", 20)},
    {"long lines wrap", lines_of("0123456789abcdefghij", 12)},
    {"line feeds without carriage returns", lines_of("ab", 20, "\n")},
    {"carriage returns alone overwrite", "first\rsecond\rX\r\n" + lines_of("z", 12)},
    {"empty lines", std::string(30, '\n') + "a\r\n\r\n\r\nb"},
    {"cursor starts mid-row", "\x1b[4;3Habc\r\n" + lines_of("q", 10)},
    {"coloured background scrolls in coloured rows", "\x1b[44m" + lines_of("bg", 12)},
    {"foreground colour carries over", "\x1b[31;1m" + lines_of("red", 12) + "\x1b[0m" + lines_of("plain", 3)},
    {"scroll region", "\x1b[2;4r\x1b[4H" + lines_of("in", 10)},
    {"left and right margins", "\x1b[?69h\x1b[2;6s\x1b[8;3H" + lines_of("mm", 10)},
    {"alternate screen keeps no history", "\x1b[?1049h" + lines_of("alt", 15) + "\x1b[?1049l"},
    {"line feed mode", "\x1b[20h" + lines_of("lnm", 10, "\n")},
    {"insert mode", "\x1b[4hXYZ\r\n" + lines_of("ins", 10)},
    {"dec special graphics", "\x1b(0" + lines_of("qqx", 10) + "\x1b(B" + lines_of("ascii", 2)},
    {"hyperlinked lines", "\x1b]8;;http://x/\x1b\\" + lines_of("link", 10) + "\x1b]8;;\x1b\\"},
    {"protected lines", "\x1b[1\"q" + lines_of("prot", 10) + "\x1b[0\"q"},
    {"wide characters scroll away", lines_of("\xe4\xb8\xad", 12)},
    {"combining marks on scrolled rows", lines_of("e\xcc\x81", 12)},
    {"autowrap off", "\x1b[?7l" + lines_of("0123456789abcdef", 10)},
    {"tabs and backspaces between lines", lines_of("a\tb\bc", 12)},
};

TEST(LineOutput, OneWriteMatchesByteByByte) {
  // The tail shows what the last printed character and the cursor left behind.
  const std::string tail = "\x1b[2b\xcc\x81!";
  for (const auto& c : kCases) {
    vt::Terminal whole(options(8, 4, 2048));
    vt::Terminal bytes(options(8, 4, 2048));
    whole.feed(c.input);
    feed_chunked(bytes, c.input, 1);
    ASSERT_EQ(describe_state(whole), describe_state(bytes)) << c.name;
    whole.feed(tail);
    feed_chunked(bytes, tail, 1);
    EXPECT_EQ(describe_state(whole), describe_state(bytes)) << c.name << ", then REP and a mark";
  }
}

TEST(LineOutput, ScrolledBackViewportFollowsItsText) {
  vt::Terminal t(options(8, 4));
  t.feed(lines_of("a", 20));
  t.scroll_viewport_delta(-3);
  const std::string before = t.viewport_text();
  t.feed(lines_of("b", 10));
  EXPECT_EQ(t.viewport_text(), before);
}

TEST(LineOutput, HistoryHoldsEveryLineInOrder) {
  // Many writes' worth of lines, some crossing the write boundaries mid-line.
  vt::Terminal t(options(8, 4));
  std::string input;
  for (int i = 0; i < 500; ++i) input += std::to_string(i) + "\r\n";
  feed_chunked(t, input, 61);
  ASSERT_EQ(t.total_rows(vt::ScreenKind::primary), 501u);  // and the blank row of the cursor
  for (int i = 0; i < 500; ++i) {
    auto row = t.line(vt::ScreenKind::primary, static_cast<size_t>(i));
    std::string text;
    for (uint16_t x = 0; x < row.used; ++x) text += static_cast<char>(row.cell(x).codepoint());
    ASSERT_EQ(text, std::to_string(i)) << "row " << i;
  }
}

}  // namespace line_output_test
