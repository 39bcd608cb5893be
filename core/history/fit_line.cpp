#include "core/history/fit_line.h"

#include <algorithm>

#include "core/host/unicode_space.h"
#include "core/text/controls.h"
#include "core/text/fit_text.h"

namespace core::history {

namespace {

// Characters that show nothing yet change how the text around them reads or joins: soft
// hyphen, joiners and marks of direction, the Mongolian vowel separator, the word joiner and
// invisible operators, the byte order mark.
bool is_invisible(char32_t c) {
  return c == 0x00AD || c == 0x034F || c == 0x061C || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF;
}

// Invalid bytes become U+FFFD; a valid text is used in place.
template <class F> std::string with_valid(std::string_view text, F&& fit) {
  if (is_valid_utf8(text)) return fit(text);
  const std::string valid = lossy_utf8(text);
  return fit(std::string_view(valid));
}

} // namespace

std::string fit_line(std::string_view text, std::size_t limit) {
  return with_valid(host::trim_unicode_space(text), [limit](std::string_view valid) {
    std::string out;
    out.reserve(std::min(limit, valid.size()));
    bool space = false;
    for (std::size_t i = 0; i < valid.size();) {
      char32_t c = 0;
      const std::size_t len = decode_utf8(valid, i, c);
      const std::string_view character(valid.data() + i, len);
      i += len;
      if (host::is_unicode_space(c)) {
        space = true;
        continue;
      }
      if (is_control(c) || is_invisible(c)) continue;
      const bool gap = space && !out.empty();
      if (out.size() + len + (gap ? 1 : 0) > limit) break;
      if (gap) out += ' ';
      space = false;
      out.append(character);
    }
    return out;
  });
}

std::string fit_message(std::string_view text, std::size_t limit) {
  // Only the end is trimmed: a message may open with indented or empty lines on purpose.
  const std::string_view trimmed = host::trim_unicode_space(text);
  const std::size_t kept = trimmed.empty() ? 0 : trimmed.data() + trimmed.size() - text.data();
  return with_valid(text.substr(0, kept), [limit](std::string_view valid) {
    std::string out;
    out.reserve(std::min(limit, valid.size()));
    for (std::size_t i = 0; i < valid.size();) {
      char32_t c = 0;
      const std::size_t len = decode_utf8(valid, i, c);
      std::string_view character(valid.data() + i, len);
      i += len;
      if (c == '\t') {
        character = " ";
      } else if (c != '\n' && (is_control(c) || is_invisible(c))) {
        continue;
      }
      if (out.size() + character.size() > limit) break;
      out.append(character);
    }
    return out;
  });
}

} // namespace core::history
