#pragma once
// Strict base64 (RFC 4648) in both alphabets. Every text a peer sends has one spelling: characters
// from the alphabet only, padding only where the caller allows it and only at the end, and no bits
// set in the last character beyond the data. Callers turn a refusal into their own message.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace core::text {

enum class Base64Alphabet { Standard, Url };

// Padding::Optional takes "=" padding when the text is a whole number of quads and ends with it.
enum class Base64Padding { Forbidden, Optional };

struct Base64Refusal {
  enum class Reason { Character, Length, StrayBits };
  Reason reason;
  // The offending character's offset for Reason::Character, else the text's length.
  std::size_t offset;
};

// The length the text decodes to, or nothing when no base64 text has that length. Trailing "="
// count as padding. Cheap: lets callers bound the output before decoding.
std::variant<std::size_t, Base64Refusal> base64_decoded_length(std::string_view text,
                                                               Base64Padding padding);

std::variant<std::string, Base64Refusal> base64_decode(std::string_view text,
                                                       Base64Alphabet alphabet,
                                                       Base64Padding padding);

// Unpadded encoding.
std::string base64_encode(std::span<const unsigned char> bytes, Base64Alphabet alphabet);

} // namespace core::text
