#pragma once
// Outside text in a log line: fitted as a client's text is (control characters become spaces,
// invalid UTF-8 is replaced) and cut, so that a peer can neither write lines of its own into the
// log nor send escape sequences to the terminal that shows it.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/text/fit_text.h"

namespace core {

inline constexpr std::size_t kLogTextLimit = 1024;

inline std::string log_text(std::string_view text) { return fit_text(text, kLogTextLimit); }

} // namespace core
