/*
 * Runs one table through both trimming functions, so each input shows where they differ: line
 * breaks, vertical tabs and form feeds go only with trim_ascii_space. NUL bytes stay, and need an
 * explicit length to get into the string.
 */
#include "core/text/trim.h"

#include <gtest/gtest.h>

#include <string>

namespace core::text {
namespace trim_test {

TEST(Trim, BlanksAndAsciiSpace) {
  struct Case {
    std::string in;
    std::string blanks;
    std::string ascii;
  } cases[] = {
      {"", "", ""},
      {" \t ", "", ""},
      {"word", "word", "word"},
      {" \tgzip; q=0\t ", "gzip; q=0", "gzip; q=0"},
      {"\r\n id \v\f", "\r\n id \v\f", "id"},     // only spaces and tabs are blanks
      {"\n \t\n", "\n \t\n", ""},
      {" a \n b ", "a \n b", "a \n b"},            // white space inside stays
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"}, // no Unicode space
      {std::string("\0 x \0", 5), std::string("\0 x \0", 5), std::string("\0 x \0", 5)},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(trim_blanks(c.in), c.blanks) << ::testing::PrintToString(c.in);
    EXPECT_EQ(trim_ascii_space(c.in), c.ascii) << ::testing::PrintToString(c.in);
  }
  // Fails to compile if the function stops being usable in constant expressions.
  static_assert(trim_ascii_space(" x\n") == "x");
}

} // namespace trim_test
} // namespace core::text
