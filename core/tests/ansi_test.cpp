/*
 * Checks the ANSI decoder and the style parser behind it. decode() has to turn raw terminal output
 * into plain text plus spans whose offsets are bytes of that text. apply() has to fold one list of
 * parameters into a style that already holds a colour.
 */
#include "core/shared/ansi.h"

#include <gtest/gtest.h>

namespace core::shared::ansi {
namespace {

std::string sgr(std::string_view params) { return "\x1b[" + std::string(params) + "m"; }

TEST(AnsiDecode, TextAndCarriageReturns) {
  // A carriage return drops the line only once text follows it: "a\rb" leaves "b", while "ab\r"
  // and a reset keep "ab". The literal is split after \x7f because the c would otherwise be read
  // as part of the hex escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"a\rb", "b"},
      {"abc\r", "abc"},
      {"ab\r" + sgr("0"), "ab"},
      {"\x1b]0;title\atext", "text"},
      {"\x1b]0;title\x1b\\text", "text"},
      {"\x1b]0;ti\x1bxtle\x1b\x1b\\text", "text"},
      {"before\x1b]0;never ends", "before"},
      {"x\x1b[31", "x"},
      {"\x1b(Bx", "Bx"},
      {"a\nb\x7f" "c\u0085d\te", "abcd\te"},
      {"tail\x1b", "tail"},
  };
  for (const auto& [input, text] : cases) {
    EXPECT_EQ(decode(input).text, text) << input;
  }
}

TEST(AnsiDecode, RedPlainGivesOneBoldSpan) {
  const Decoded d = decode("\x1b[1;31mred\x1b[0m plain");
  EXPECT_EQ(d.text, "red plain");
  ASSERT_EQ(d.spans.size(), 1u);
  EXPECT_EQ(d.spans[0].start, 0u);
  EXPECT_EQ(d.spans[0].end, 3u);
  Style bold_red;
  bold_red.bold = true;
  bold_red.color = Indexed{1};
  EXPECT_EQ(d.spans[0].style, bold_red);
}

TEST(AnsiDecode, SpansMergeOnlyWhenTouchingWithTheSameStyle) {
  EXPECT_EQ(decode(sgr("31") + "a" + sgr("31") + "b").spans.size(), 1u);
  // The unstyled space keeps the red letters apart, at bytes 0 to 1 and 2 to 3.
  EXPECT_EQ(decode(sgr("31") + "a" + sgr("0") + " " + sgr("31") + "b").spans.size(), 2u);
  // Multi-byte characters are spanned by their bytes.
  const Decoded d = decode(sgr("4") + "é€");
  ASSERT_EQ(d.spans.size(), 1u);
  EXPECT_EQ(d.spans[0].end, d.text.size());
}

TEST(AnsiApply, Colours) {
  struct Case {
    std::string params;
    std::optional<Color> color;
    bool bold;
  };
  const std::vector<Case> cases = {
      {"38;5;196", Rgb{255, 0, 0}, false},
      {"38;5;244", Rgb{128, 128, 128}, false},
      {"38;5;9", Indexed{9}, false},
      {"38;5;256", Indexed{2}, false},
      {"38;2;10;20;30", Rgb{10, 20, 30}, false},
      {"38;2;300;1", Indexed{2}, true},
      {"48;5;196;1", Indexed{2}, true},
      {"41", Indexed{2}, false},
      {"7", Indexed{2}, false},
      {"97", Indexed{15}, false},
      {"39", std::nullopt, false},
      {"", std::nullopt, false},
      {";", std::nullopt, false},
      {"1:22", Indexed{2}, false},
      {"x;+1", std::nullopt, true},
  };
  for (const auto& c : cases) {
    Style style;
    // Starting from colour 2 tells untouched from cleared: "38;5;256" is out of range and leaves
    // 2, while an empty list resets to no colour.
    style.color = Indexed{2};
    ansi::apply(c.params, style);
    EXPECT_EQ(style.color, c.color) << c.params;
    EXPECT_EQ(style.bold, c.bold) << c.params;
  }
}

} // namespace
} // namespace core::shared::ansi
