#pragma once
// A replacement of whole lines of a text: the edits a window makes to a file's index version or
// to its text on disk travel as these.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/reader.h"
#include "core/json/writer.h"

namespace core::worktrees {

struct LineSplice {
  // Lines [start, end), counted from 0, are replaced by `text`, which carries its own newlines.
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::string text;

  bool operator==(const LineSplice&) const = default;

  // The text with the splice applied: the bytes before line `start`, the splice's text, then the
  // bytes from line max(start, end) on (an `end` at or before `start` only inserts). A line ends
  // just after a newline; a last line without one is a line too. None when the text has fewer
  // than max(start, end) lines.
  std::optional<std::string> apply(std::string_view text) const;
};

// {"start":…,"end":…,"text":…} or [start, end, text]; all three required.
bool read_json(json::Reader& r, LineSplice& out);
void write_json(json::Writer& w, const LineSplice& v);

} // namespace core::worktrees
