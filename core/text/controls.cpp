/*
 * Walks a text by decoded characters rather than bytes, because C1 controls take two bytes in
 * UTF-8.
 */
#include "core/text/controls.h"

#include "core/text/fit_text.h"

namespace core {

bool has_control(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = 0;
    const std::size_t len = decode_utf8(text, at, c);
    if (len == 0 || is_control(c)) return true;
    at += len;
  }
  return false;
}

} // namespace core
