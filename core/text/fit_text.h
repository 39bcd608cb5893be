#pragma once
// Fitting a text for a client: control characters become spaces and the text is cut at a
// character boundary so it never exceeds a byte limit.

#include <cstddef>
#include <string>
#include <string_view>

namespace core {

// Control characters (U+0000..U+001F, U+007F, U+0080..U+009F) become spaces; characters are
// copied while the output stays within `limit` bytes. Invalid UTF-8 bytes become U+FFFD first,
// so the output is always valid UTF-8. Never fails.
std::string fit_text(std::string_view text, std::size_t limit);

// The longest prefix of `text` of at most `limit` bytes that ends at a character boundary.
std::string_view cut_at_character(std::string_view text, std::size_t limit);

// Decodes one UTF-8 character at `text[at]`. Returns its length in bytes (1..4) and stores the
// code point, or returns 0 for an invalid or truncated sequence (one byte should then be skipped).
std::size_t decode_utf8(std::string_view text, std::size_t at, char32_t& code_point);
// Appends the UTF-8 encoding of `code_point`.
void append_utf8(std::string& out, char32_t code_point);
// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string lossy_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text);

} // namespace core
