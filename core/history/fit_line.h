#pragma once
// Free texts from a repository (a name, an e-mail address, a subject, a whole message) made fit
// for a window: no control or invisible characters, cut at a character boundary to a byte limit.

#include <cstddef>
#include <string>
#include <string_view>

namespace core::history {

// One line: trimmed; each run of white space between two kept characters becomes one space;
// control and invisible characters dropped. Never ends in a space, even after a cut.
std::string fit_line(std::string_view text, std::size_t limit);

// A multi-line message: trailing white space removed; a tab becomes a space; line feeds and
// every other character kept as they are; other control characters (a carriage return among
// them) and invisible characters dropped. Nothing is collapsed or trimmed after a cut.
std::string fit_message(std::string_view text, std::size_t limit);

} // namespace core::history
