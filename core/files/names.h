#pragma once
// Which names a folder listing may show, and which file heads are shown as image previews.

#include <string_view>

namespace core::files {

// 1 to 255 bytes, not "." or "..", no "/" and no control character (below U+0020, U+007F to
// U+009F).
bool valid_name(std::string_view name);

// The head (at most its first 12 bytes are looked at) starts with a PNG, JPEG, GIF, WebP, BMP or
// ICO signature.
bool is_preview_image(std::string_view head);

} // namespace core::files
