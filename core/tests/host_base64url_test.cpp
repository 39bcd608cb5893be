#include "core/host/base64url.h"

#include <gtest/gtest.h>

namespace core::host {
namespace {

std::string as_text(const std::vector<std::uint8_t> &bytes) { return {bytes.begin(), bytes.end()}; }

TEST(Base64Url, RoundTripsEveryLength) {
  std::string bytes;
  for (int i = 0; i < 40; ++i) {
    const std::string text = base64url_encode(bytes);
    EXPECT_EQ(text.find('='), std::string::npos);
    auto back = base64url_decode(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(as_text(*back), bytes);
    bytes += static_cast<char>(i * 37 + 250);
  }
}

TEST(Base64Url, KnownTexts) {
  EXPECT_EQ(base64url_encode(std::string("\xfb\xff")), "-_8");
  EXPECT_EQ(as_text(*base64url_decode("-_8")), "\xfb\xff");
  EXPECT_EQ(as_text(*base64url_decode("")), "");
}

TEST(Base64Url, RefusesEverythingButTheOneForm) {
  // Padding, a lone last character, other alphabets, white space, set bits left over ("QR",
  // "QUJ", "Zm9vYmF" have canonical forms "QQ", "QUI", "Zm9vYmE").
  for (const char *text : {"QQ==", "QQ=", "Q", "QUJD\n", "+/8", "Q R", "QR", "QUJ", "Zm9vYmF"}) {
    EXPECT_FALSE(base64url_decode(text).ok()) << text;
  }
  for (const char *text : {"QQ", "QUI", "Zm9vYmE"})
    EXPECT_TRUE(base64url_decode(text).ok()) << text;
}

} // namespace
} // namespace core::host
