#pragma once
// Find: a window's search of a terminal's text, scrollback included. Matches are cell spans per
// row, found on logical lines (rows joined where the terminal soft-wrapped them); a query is
// case-insensitive unless it holds an upper-case letter.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace terminal_engine::search {

inline constexpr std::size_t kMaxQuery = 256;
inline constexpr std::size_t kMaxMatches = 5000;

// Cells of one match on one row; rows count from the oldest row the screen holds.
struct Span {
  std::uint64_t row = 0;
  std::uint16_t first_col = 0;
  std::uint16_t last_col = 0; // inclusive
  bool operator==(const Span&) const = default;
};

struct Match {
  std::vector<Span> spans; // in row order
  bool operator==(const Match&) const = default;
};

struct Query {
  std::string text; // at most 256 bytes, cut on a character boundary
  std::string lowered;
  bool case_sensitive = false;

  static Query make(std::string_view text);
  // Byte ranges [start, end) of the query's non-overlapping occurrences, left to right.
  std::vector<std::pair<std::size_t, std::size_t>> occurrences(std::string_view text) const;
};

struct Search {
  std::optional<std::size_t> selected;
  Query query;
  std::vector<Match> matches; // top of the scrollback first
  std::uint64_t generation = std::numeric_limits<std::uint64_t>::max(); // never searched
  bool truncated = false;
};

// One cell of a logical line: where its text starts in the line's text.
struct LineCell {
  std::size_t offset = 0;
  std::uint64_t row = 0;
  std::uint16_t col = 0;
  std::uint8_t width = 1;
};

// The spans the occurrences [start, end) of a line cover: consecutive cells of one row extend a
// span, a cell of another row starts one.
std::vector<Match> spans_of(const std::vector<std::pair<std::size_t, std::size_t>>& occurrences,
                            const std::vector<LineCell>& cells);

} // namespace terminal_engine::search
