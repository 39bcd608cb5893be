#include "terminal-engine/vt/unicode.h"

#include <utf8proc.h>

#include <array>

namespace vt::unicode {
namespace {

int compute_width(char32_t cp) {
  if (cp < 0x20) return 0;
  if (cp < 0x7F) return 1;
  // Hangul Jamo medial vowels and final consonants join the preceding syllable.
  if (cp >= 0x1160 && cp <= 0x11FF) return 0;
  if (cp == 0x200B || cp == kZeroWidthJoiner || cp == 0x200C) return 0;
  auto category = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  switch (category) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
      return 0;
    case UTF8PROC_CATEGORY_CC:
      return 0;
    default:
      break;
  }
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  if (w <= 0) return 1;  // unassigned and private-use characters take one column
  return w > 2 ? 2 : w;
}

// Widths of the Basic Multilingual Plane, computed once: most text never leaves it.
struct BmpWidths {
  std::array<uint8_t, 0x10000> w{};
  BmpWidths() {
    for (char32_t cp = 0; cp < 0x10000; ++cp) w[cp] = static_cast<uint8_t>(compute_width(cp));
  }
};

// Built before the program's other static objects (which may well print), so that reading it
// needs no check of a guard on every character.
[[gnu::init_priority(101)]] const BmpWidths kBmp;

}  // namespace

int width(char32_t cp) {
  if (cp < 0x10000) return kBmp.w[cp];
  if (cp > 0x10FFFF) return 1;
  return compute_width(cp);
}

bool is_grapheme_break(char32_t prev, char32_t next, int32_t& state) {
  return utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(prev),
                                          static_cast<utf8proc_int32_t>(next), &state);
}

bool has_emoji_variation(char32_t cp) {
  // Characters that have both presentations and default to text (Emoji_Presentation=No): the
  // common blocks are enough for width purposes.
  if (cp == 0x00A9 || cp == 0x00AE || cp == 0x203C || cp == 0x2049 || cp == 0x2122 ||
      cp == 0x2139)
    return true;
  if ((cp >= 0x2194 && cp <= 0x21AA) || (cp >= 0x2300 && cp <= 0x23FF) ||
      (cp >= 0x24C2 && cp <= 0x25FF) || (cp >= 0x2600 && cp <= 0x27BF) ||
      (cp >= 0x2900 && cp <= 0x2BFF) || cp == 0x3030 || cp == 0x303D || cp == 0x3297 ||
      cp == 0x3299)
    return width(cp) == 1;
  if (cp >= 0x1F000 && cp <= 0x1FAFF) return width(cp) == 1;
  if ((cp >= '0' && cp <= '9') || cp == '#' || cp == '*') return false;  // keycaps stay narrow
  return false;
}

}  // namespace vt::unicode
