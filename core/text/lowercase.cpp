#include "core/text/lowercase.h"

#include <utf8proc.h>

#include <vector>

namespace core::text {

namespace {

struct Char {
  utf8proc_int32_t code;
  std::string_view bytes; // the character as written, or one invalid byte (code -1)
};

std::vector<Char> decode(std::string_view text) {
  std::vector<Char> out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    utf8proc_int32_t c = -1;
    utf8proc_ssize_t n =
        utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(text.size() - i), &c);
    if (n <= 0) {
      n = 1;
      c = -1;
    }
    out.push_back({c, text.substr(i, static_cast<std::size_t>(n))});
    i += static_cast<std::size_t>(n);
  }
  return out;
}

// Letters that have case: the letter categories with case, and anything with a case mapping
// (Roman numerals, circled letters) or a lower-case property of its own.
bool cased(utf8proc_int32_t c) {
  if (c < 0) return false;
  switch (utf8proc_category(c)) {
  case UTF8PROC_CATEGORY_LU:
  case UTF8PROC_CATEGORY_LL:
  case UTF8PROC_CATEGORY_LT:
    return true;
  default:
    return utf8proc_tolower(c) != c || utf8proc_toupper(c) != c || utf8proc_islower(c) ||
           utf8proc_isupper(c);
  }
}

// Characters a word's case passes over: marks, format characters, modifiers, and the
// punctuation that may stand inside a word (apostrophes, the middle dot, the colon, the period).
bool case_ignorable(utf8proc_int32_t c) {
  if (c < 0) return false;
  switch (c) {
  case 0x27: case 0x2E: case 0x3A: case 0x5E: case 0x60: case 0xA8: case 0xAD: case 0xAF:
  case 0xB4: case 0xB7: case 0xB8: case 0x387: case 0x55F: case 0x5F4: case 0x2018:
  case 0x2019: case 0x2024: case 0x2027: case 0xFE13: case 0xFE52: case 0xFE55: case 0xFF07:
  case 0xFF0E: case 0xFF1A:
    return true;
  default:
    break;
  }
  switch (utf8proc_category(c)) {
  case UTF8PROC_CATEGORY_MN:
  case UTF8PROC_CATEGORY_ME:
  case UTF8PROC_CATEGORY_CF:
  case UTF8PROC_CATEGORY_LM:
  case UTF8PROC_CATEGORY_SK:
    return true;
  default:
    return false;
  }
}

// A capital sigma becomes final when a cased letter comes before it and none after it, case
// ignorable characters between them not counting.
bool ends_word(const std::vector<Char>& chars, std::size_t at) {
  std::size_t before = at;
  bool after_letter = false;
  while (before > 0) {
    const utf8proc_int32_t c = chars[--before].code;
    if (case_ignorable(c)) continue;
    after_letter = cased(c);
    break;
  }
  if (!after_letter) return false;
  for (std::size_t next = at + 1; next < chars.size(); ++next) {
    const utf8proc_int32_t c = chars[next].code;
    if (case_ignorable(c)) continue;
    return !cased(c);
  }
  return true;
}

void append(std::string& out, utf8proc_int32_t c) {
  utf8proc_uint8_t buffer[4];
  const utf8proc_ssize_t n = utf8proc_encode_char(c, buffer);
  out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

} // namespace

std::string unicode_lowercase(std::string_view text) {
  const std::vector<Char> chars = decode(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const utf8proc_int32_t c = chars[i].code;
    if (c < 0) {
      out += chars[i].bytes;
    } else if (c == 0x130) {
      append(out, 'i'); // LATIN CAPITAL LETTER I WITH DOT ABOVE: i and a combining dot above
      append(out, 0x307);
    } else if (c == 0x3A3) {
      append(out, ends_word(chars, i) ? 0x3C2 : 0x3C3);
    } else {
      append(out, utf8proc_tolower(c));
    }
  }
  return out;
}

} // namespace core::text
