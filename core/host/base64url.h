#pragma once
// Base64url (RFC 4648, URL-safe alphabet) without padding, read strictly: the form signed grants
// and their signing keys travel in. A text with "=", a character outside the alphabet, a length
// that leaves one character over, or set bits left over in its last character does not decode,
// so every byte string has exactly one accepted text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/result.h"

namespace core::host {

core::Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text);
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);

} // namespace core::host
