#pragma once
// A free text from a repository (a name, an e-mail address, a subject) made one short line for
// display.

#include <cstddef>
#include <string>
#include <string_view>

namespace core::history {

// Trimmed; each run of white space one space; control characters and invisible format
// characters dropped; invalid UTF-8 replaced; cut at a character boundary to at most `limit`
// bytes. Never fails.
std::string fit_line(std::string_view text, std::size_t limit);

} // namespace core::history
