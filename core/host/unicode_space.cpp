/*
 * Recognises Unicode White_Space characters and trims them from both ends of a UTF-8 text,
 * returning a view into the caller's text.
 */
#include "core/host/unicode_space.h"

#include "core/text/fit_text.h"

namespace core::host {

bool is_unicode_space(char32_t c) {
  switch (c) {
  case 0x09:
  case 0x0A:
  case 0x0B:
  case 0x0C:
  case 0x0D:
  case 0x20:
  case 0x85:
  case 0xA0:
  case 0x1680:
  case 0x2028:
  case 0x2029:
  case 0x202F:
  case 0x205F:
  case 0x3000:
    return true;
  default:
    return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    const std::size_t len = core::decode_utf8(text, begin, c);
    if (len == 0 || !is_unicode_space(c)) break;
    begin += len;
  }
  // Moves past each non-space character, so inner spaces stay; an all-space text gives an empty
  // view.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    char32_t c;
    std::size_t len = core::decode_utf8(text, i, c);
    const bool space = len != 0 && is_unicode_space(c);
    // Bytes that do not decode count as text and are stepped over singly.
    if (len == 0) len = 1;
    i += len;
    if (!space) end = i;
  }
  return text.substr(begin, end - begin);
}

} // namespace core::host
