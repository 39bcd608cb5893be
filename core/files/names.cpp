/*
 * Decides from bytes alone whether an entry name may be listed and whether a file's head carries a
 * known image signature.
 */
#include "core/files/names.h"

#include "core/text/fit_text.h"

namespace core::files {

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos) return false;
  for (std::size_t at = 0; at < name.size();) {
    char32_t c = 0;
    const std::size_t length = decode_utf8(name, at, c);
    if (length == 0) {
      // A byte that is no character cannot be a control character; callers refuse non-UTF-8
      // names on their own.
      ++at;
      continue;
    }
    // Tested on decoded characters, not bytes: U+0085 is a control, yet the byte 0x85 is also the
    // second half of "Å" (C3 85).
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
    at += length;
  }
  return true;
}

bool is_preview_image(std::string_view head) {
  const auto starts = [&](std::string_view signature) { return head.starts_with(signature); };
  using namespace std::string_view_literals;
  if (starts("\x89PNG\r\n\x1a\n"sv) || starts("\xff\xd8\xff"sv)) return true;
  if (starts("GIF87a"sv) || starts("GIF89a"sv)) return true;
  // RIFF also opens other formats such as WAV, so bytes 8 to 11 must read WEBP; the size test
  // keeps that substr in range.
  if (head.size() >= 12 && starts("RIFF"sv) && head.substr(8, 4) == "WEBP"sv) return true;
  // The sv suffix keeps the leading NUL: as a C string this signature would be empty and match
  // every head.
  return starts("BM"sv) || starts("\x00\x00\x01\x00"sv);
}

} // namespace core::files
