/*
 * Prepares forge text and times for display. `display_text` and `branch_text` share one test for
 * invisible characters, but the first drops them and the second refuses the whole name.
 * `parse_time` checks the layout, then the digits, then the ranges, and only then has
 * `days_from_civil` count the days.
 */
#include "client/forge/display.h"

#include "core/host/unicode_space.h"
#include "core/text/fit_text.h"

namespace forge {
namespace {

// The line and paragraph separators U+2028 and U+2029 are in here too, so they vanish instead of
// becoming spaces.
bool invisible(char32_t c) {
  return c == 0x00AD || c == 0x034F || c == 0x061C || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF;
}

bool control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The number of `count` ASCII digits at `at`, or none.
std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t count) {
  // Has no bounds check: the caller must know that the text reaches `at + count`, as `parse_time`
  // does from its size test.
  unsigned value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

bool leap(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned month_length(unsigned year, unsigned month) {
  switch (month) {
  case 4:
  case 6:
  case 9:
  case 11:
    return 30;
  case 2:
    return leap(year) ? 29 : 28;
  default:
    return 31;
  }
}

} // namespace

std::string display_text(std::string_view text, std::size_t limit) {
  std::string visible;
  visible.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    std::size_t len = core::decode_utf8(text, i, c);
    // A malformed byte becomes U+FFFD and counts as one byte, so the loop moves on.
    if (len == 0) {
      c = 0xFFFD;
      len = 1;
    }
    if (!invisible(c)) core::append_utf8(visible, c);
    i += len;
  }
  // Trimmed after the removal, so that a space behind a leading zero-width character goes too; the
  // limit then applies to the cleaned text.
  return core::fit_text(core::host::trim_unicode_space(visible), limit);
}

bool branch_text(std::string_view text) {
  if (text.empty() || text.size() > 256) return false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t len = core::decode_utf8(text, i, c);
    if (len == 0 || control(c) || invisible(c)) return false;
    i += len;
  }
  return true;
}

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // The year is counted from March, which puts the leap day last. 1970-01-01 becomes month 10 of
  // 1969: era 4, year 369 of it, day 306, day 135080 of the era, and 584388 + 135080 - 719468 = 0.
  year -= month <= 2;
  // Rounds down for negative years as well: -1 gives era -1 and year 399 of it, where plain
  // division would give era 0.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

std::optional<std::int64_t> parse_time(std::string_view text) {
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
      text[13] != ':' || text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > month_length(*year, *month) || *hour > 23 ||
      *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  return days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

} // namespace forge
