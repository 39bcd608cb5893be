#pragma once
// Quoting of texts for diagnostics and logs.

#include <string>
#include <string_view>

namespace core {

// The text in double quotes with '"', '\\' and control characters escaped (\n, \t, \r, \u{1b}).
std::string debug_quote(std::string_view text);

} // namespace core
