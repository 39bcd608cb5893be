/*
 * Converts between bytes and base64 text through a small bit accumulator that takes in one unit
 * and gives out the other. Both decoding functions strip the padding first and then test the
 * length; the full decode also checks the characters before it builds any output. Bad text comes
 * back as a refusal inside the variant, so callers must test which alternative they hold.
 */
#include "core/text/base64.h"

#include <array>
#include <cstdint>

namespace core::text {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Values = std::array<std::int8_t, 256>;

// -1 marks a byte outside the alphabet, since 0 is already the value of 'A'. The cast to unsigned
// char keeps bytes from 0x80 up from becoming negative indexes.
constexpr Values make_values(std::string_view alphabet) {
  Values values{};
  for (auto &v : values)
    v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}

constexpr Values kStandardValues = make_values(kStandard);
constexpr Values kUrlValues = make_values(kUrl);

Base64Refusal refuse(Base64Refusal::Reason reason, std::size_t offset) { return {reason, offset}; }

// The text without its padding, or a refusal when the padding is not allowed or misplaced.
std::variant<std::string_view, Base64Refusal> strip_padding(std::string_view text,
                                                            Base64Padding padding) {
  std::size_t pad = 0;
  // Strips at most two "=": in "A===" the third stays in the data, where decoding refuses it as a
  // character.
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=')
    ++pad;
  if (pad == 0) return text;
  if (padding == Base64Padding::Forbidden) return refuse(Base64Refusal::Reason::Character, text.size() - pad);
  if (text.size() % 4 != 0) return refuse(Base64Refusal::Reason::Length, text.size());
  return text.substr(0, text.size() - pad);
}

} // namespace

std::variant<std::size_t, Base64Refusal> base64_decoded_length(std::string_view text,
                                                               Base64Padding padding) {
  const auto data = strip_padding(text, padding);
  if (const auto *refusal = std::get_if<Base64Refusal>(&data)) return *refusal;
  const std::size_t size = std::get<std::string_view>(data).size();
  // One character left over carries six bits, too few for a byte.
  if (size % 4 == 1) return refuse(Base64Refusal::Reason::Length, text.size());
  // Two characters left over give 6 / 4 = 1 byte and three give 9 / 4 = 2, so 7 characters decode
  // to 3 + 2 = 5 bytes.
  return size / 4 * 3 + (size % 4) * 3 / 4;
}

std::variant<std::string, Base64Refusal> base64_decode(std::string_view text,
                                                       Base64Alphabet alphabet,
                                                       Base64Padding padding) {
  const auto stripped = strip_padding(text, padding);
  if (const auto *refusal = std::get_if<Base64Refusal>(&stripped)) return *refusal;
  const std::string_view data = std::get<std::string_view>(stripped);
  const Values &values = alphabet == Base64Alphabet::Standard ? kStandardValues : kUrlValues;
  // Runs before the remainder check, so a bad character is reported with its own offset even when
  // the length is wrong too.
  for (std::size_t i = 0; i < data.size(); ++i)
    if (values[static_cast<unsigned char>(data[i])] < 0)
      return refuse(Base64Refusal::Reason::Character, i);
  if (data.size() % 4 == 1) return refuse(Base64Refusal::Reason::Length, text.size());
  std::string out;
  out.reserve(data.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : data) {
    bits = (bits << 6) | static_cast<std::uint32_t>(values[static_cast<unsigned char>(c)]);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xFF));
      // Keeps only the bits not yet written, which bounds the accumulator and leaves the tail for
      // the final check. "QQ" leaves 1040 & 15 = 0 and decodes to "A"; "QR" leaves 1041 & 15 = 1
      // and is refused.
      bits &= (1u << held) - 1;
    }
  }
  // Left-over bits must be zero, or two texts would decode to one byte string.
  if (bits != 0) return refuse(Base64Refusal::Reason::StrayBits, text.size());
  return out;
}

std::string base64_encode(std::span<const unsigned char> bytes, Base64Alphabet alphabet) {
  const std::string_view chars = alphabet == Base64Alphabet::Standard ? kStandard : kUrl;
  std::string out;
  // 4/3 of the size rounded up: 1, 2 and 3 bytes need 2, 3 and 4 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t bits = 0;
  int held = 0;
  for (unsigned char b : bytes) {
    bits = (bits << 8) | b;
    held += 8;
    while (held >= 6) {
      held -= 6;
      out += chars[(bits >> held) & 63];
    }
    bits &= (1u << held) - 1;
  }
  // The last 2 or 4 bits move to the top of a final character, with zeros below. For "A" (0x41)
  // the left-over 1 becomes 1 << 4 = 16, giving "QQ".
  if (held > 0) out += chars[(bits << (6 - held)) & 63];
  return out;
}

} // namespace core::text
