#pragma once
// Lines added and removed between two texts, as git's histogram comparison counts them. A line
// ends just after each line feed, which belongs to it; a last line without one is a line too, so
// adding or dropping the final line feed changes that line.

#include <cstdint>
#include <string_view>

namespace terminal_host::repository {

struct LineCounts {
  std::uint32_t added = 0;
  std::uint32_t removed = 0;
  bool operator==(const LineCounts &) const = default;
};

LineCounts count_lines(std::string_view old_text, std::string_view new_text);

} // namespace terminal_host::repository
