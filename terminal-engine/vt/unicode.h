#pragma once
// Character widths and grapheme cluster breaks, from libutf8proc's tables.

#include <cstdint>

namespace vt::unicode {

// Columns a code point takes on its own: 0 (combining, joiners, variation selectors), 1 or 2.
int width(char32_t cp);

// Stateful grapheme-break test between two adjacent code points; `state` starts at 0 for each
// cluster and is carried from one pair to the next.
bool is_grapheme_break(char32_t prev, char32_t next, int32_t& state);

inline constexpr char32_t kReplacement = 0xFFFD;
inline constexpr char32_t kZeroWidthJoiner = 0x200D;
inline constexpr char32_t kVs15 = 0xFE0E;  // text presentation
inline constexpr char32_t kVs16 = 0xFE0F;  // emoji presentation

// Whether a narrow code point turns wide when followed by VS16 (emoji with text default).
bool has_emoji_variation(char32_t cp);

// Appends the UTF-8 form of cp to out.
template <class String>
void append_utf8(String& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace vt::unicode
