#include "core/history/fit_line.h"

#include <utf8proc.h>

#include "core/host/unicode_space.h"
#include "core/text/controls.h"
#include "core/text/fit_text.h"

namespace core::history {

std::string fit_line(std::string_view text, std::size_t limit) {
  const std::string valid = lossy_utf8(text);
  std::string out;
  bool space = false;
  for (std::size_t i = 0; i < valid.size();) {
    char32_t c = 0;
    const std::size_t len = decode_utf8(valid, i, c);
    const std::string_view character(valid.data() + i, len);
    i += len;
    if (host::is_unicode_space(c)) {
      space = !out.empty();
      continue;
    }
    if (is_control(c) || utf8proc_category(static_cast<utf8proc_int32_t>(c)) == UTF8PROC_CATEGORY_CF) {
      continue;
    }
    const std::size_t need = len + (space ? 1 : 0);
    if (out.size() + need > limit) break;
    if (space) out += ' ';
    space = false;
    out.append(character);
  }
  return out;
}

} // namespace core::history
