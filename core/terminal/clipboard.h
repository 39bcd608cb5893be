#pragma once
// A clipboard write that a terminal's program asked for, passed on to the terminal's viewers.

#include <string>

#include "core/terminal/selection.h"

namespace core::terminal {

struct ClipboardWrite {
  std::string text;
  ClipboardLocation location = ClipboardLocation::Standard;

  bool operator==(const ClipboardWrite&) const = default;
};

} // namespace core::terminal
