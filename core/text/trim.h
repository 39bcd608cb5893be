#pragma once
// Trimming ASCII white space off texts read from headers, files and programs. Texts a person
// typed are trimmed of Unicode white space instead (core/host/unicode_space.h).

#include <string_view>

namespace core::text {

namespace detail {

constexpr std::string_view trim_set(std::string_view text, std::string_view set) {
  const std::size_t first = text.find_first_not_of(set);
  if (first == std::string_view::npos) return text.substr(text.size());
  return text.substr(first, text.find_last_not_of(set) - first + 1);
}

} // namespace detail

// The text without spaces and tabs at either end: HTTP's optional white space around a header
// value or list element, the blanks around a setting.
constexpr std::string_view trim_blanks(std::string_view text) {
  return detail::trim_set(text, " \t");
}

// The text without ASCII white space (space, \t, \n, \v, \f, \r: C's isspace) at either end.
constexpr std::string_view trim_ascii_space(std::string_view text) {
  return detail::trim_set(text, " \t\n\v\f\r");
}

} // namespace core::text
