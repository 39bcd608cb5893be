#pragma once
// SipHash-1-3 with both 64-bit keys zero: a stable 64-bit name for a text, the same on every
// machine and build (file names derived from a path or a certificate). Not a secret check.

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace core {

// The digest of the concatenated parts, as the 64-bit value the algorithm defines (its bytes
// read least significant first).
std::uint64_t siphash13(std::initializer_list<std::string_view> parts);

} // namespace core
