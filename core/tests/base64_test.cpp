/*
 * Checks that base64 text and bytes map to each other in exactly one way. One test encodes growing
 * byte strings and decodes them again, comparing the computed length as well. The other runs a
 * table of texts through the decoder and compares either the bytes or the reason and offset of the
 * refusal.
 */
#include "core/text/base64.h"

#include <gtest/gtest.h>

namespace core::text {
namespace {

using Reason = Base64Refusal::Reason;

TEST(Base64, RoundTripsEveryTailLengthInBothAlphabets) {
  std::string bytes;
  for (int i = 0; i < 20; ++i) {
    for (auto alphabet : {Base64Alphabet::Standard, Base64Alphabet::Url}) {
      const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
      const std::string text = base64_encode({data, bytes.size()}, alphabet);
      const auto back = base64_decode(text, alphabet, Base64Padding::Forbidden);
      ASSERT_TRUE(std::holds_alternative<std::string>(back)) << text;
      EXPECT_EQ(std::get<std::string>(back), bytes);
      EXPECT_EQ(std::get<std::size_t>(base64_decoded_length(text, Base64Padding::Forbidden)),
                bytes.size());
    }
    // The first byte added is 250, whose top six bits are 62, a value the two alphabets spell
    // differently.
    bytes += static_cast<char>(i * 37 + 250);
  }
}

struct Case {
  const char *text;
  Base64Padding padding;
  const char *decoded; // nullptr: refused with `reason`
  Reason reason = Reason::Character;
  // A Character refusal gives the index of the offending character; the Length and StrayBits rows
  // give the size of the whole text.
  std::size_t offset = 0;
};

TEST(Base64, AcceptsOnlyTheOneSpelling) {
  constexpr auto kNone = Base64Padding::Forbidden;
  constexpr auto kOptional = Base64Padding::Optional;
  // A tail of three characters holds 18 bits for two bytes, so the last two must be zero: E is 4
  // (000100) and passes, F is 5 (000101) and is refused.
  const Case cases[] = {
      {"Zm9vYmE", kNone, "fooba"},
      {"Zm9vYmE=", kOptional, "fooba"},
      {"Zm9vYg==", kOptional, "foob"},
      {"Zm9vYg", kOptional, "foob"},
      {"", kNone, ""},
      {"Zm9vYg==", kNone, nullptr, Reason::Character, 6},
      {"Zm9vYg=", kOptional, nullptr, Reason::Length, 7},   // padding short of a quad
      {"Zm=vYg==", kOptional, nullptr, Reason::Character, 2}, // "=" inside the text
      {"Zm9vY", kNone, nullptr, Reason::Length, 5},
      {"Zm9vYmF", kNone, nullptr, Reason::StrayBits, 7},     // canonical "Zm9vYmE"
      {"Zm9v Yg", kNone, nullptr, Reason::Character, 4},
      {"-_8", kNone, nullptr, Reason::Character, 0},          // the URL alphabet
  };
  for (const Case &c : cases) {
    const auto got = base64_decode(c.text, Base64Alphabet::Standard, c.padding);
    if (c.decoded != nullptr) {
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.text;
      EXPECT_EQ(std::get<std::string>(got), c.decoded) << c.text;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Base64Refusal>(got)) << c.text;
    EXPECT_EQ(std::get<Base64Refusal>(got).reason, c.reason) << c.text;
    EXPECT_EQ(std::get<Base64Refusal>(got).offset, c.offset) << c.text;
  }
}

} // namespace
} // namespace core::text
