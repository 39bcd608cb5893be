#pragma once
// UTF-8 checks shared by the JSON reader and writer (internal to core/json).

#include <cstddef>

namespace core::json::detail {

// The length of the valid UTF-8 sequence that starts at p (with `avail` bytes available), or 0
// when the bytes there are not valid UTF-8 (overlong forms, surrogates and values above U+10FFFF
// included). ASCII is not handled here: callers test it first.
inline std::size_t utf8_length(const unsigned char* p, std::size_t avail) {
  const unsigned char b0 = p[0];
  if (b0 >= 0xC2 && b0 <= 0xDF) return avail >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (avail < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    if (b0 == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (b0 == 0xED && p[1] >= 0xA0) return 0; // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (avail < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80)
      return 0;
    if (b0 == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (b0 == 0xF4 && p[1] >= 0x90) return 0; // above U+10FFFF
    return 4;
  }
  return 0;
}

} // namespace core::json::detail
