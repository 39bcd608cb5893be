#include "core/text/fit_text.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(FitText, Cases) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  } cases[] = {
      {"hello", 10, "hello"},
      {"hello", 3, "hel"},
      {"a\tb\nc\x7f" "d", 100, "a b c d"},
      {"x\xc2\x85y", 100, "x y"},                  // C1 control (NEL) becomes a space
      {"\xc3\xa9\xc3\xa9", 3, "\xc3\xa9"},          // cut before a character that would pass
      {"\xe2\x80\xa6", 2, ""},
      {"ok\xff", 10, "ok\xef\xbf\xbd"},             // invalid bytes never leave as they are
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_text(c.in, c.limit), c.out) << c.in;
}

TEST(Utf8, LossyAndValidity) {
  EXPECT_TRUE(is_valid_utf8("plain \xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_EQ(lossy_utf8("a\xe2\x82z"), "a\xef\xbf\xbd\xef\xbf\xbdz");
}

} // namespace
} // namespace core
