#pragma once
// Unicode White_Space: trimming and splitting texts taken from files and programs.

#include <string_view>

namespace core::host {

bool is_unicode_space(char32_t c);
// The text without leading and trailing White_Space characters (invalid UTF-8 is kept as it is).
std::string_view trim_unicode_space(std::string_view text);

} // namespace core::host
