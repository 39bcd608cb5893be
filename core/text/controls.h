#pragma once
// Control characters in texts that reach a terminal or a client: C0 controls, DEL and C1
// controls (U+0000..U+001F, U+007F, U+0080..U+009F).

#include <string_view>

namespace core {

constexpr bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Whether the text holds a control character, or bytes that are not UTF-8.
bool has_control(std::string_view text);

} // namespace core
