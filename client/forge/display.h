#pragma once
// Free text and times from a forge, made safe to show: invisible formatting characters removed,
// texts fitted to byte limits, branch names held to a visible form, UTC times read strictly.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace forge {

// Without invisible formatting characters (soft hyphen, bidirectional controls, zero-width
// characters, U+2060..U+206F, the byte order mark), trimmed of white space, control characters
// as spaces, cut after the last whole character within `limit` bytes.
std::string display_text(std::string_view text, std::size_t limit);

// 1 to 256 bytes with no control character and no invisible formatting character.
bool branch_text(std::string_view text);

// "YYYY-MM-DDTHH:MM:SSZ" exactly (whole seconds, UTC, real dates, no leap second) as Unix
// seconds; none for anything else.
std::optional<std::int64_t> parse_time(std::string_view text);

// Days from 1970-01-01 to the date of the proleptic Gregorian calendar (negative before it).
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

} // namespace forge
