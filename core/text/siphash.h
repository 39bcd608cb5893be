#pragma once
// SipHash-1-3 (one compression round, three finishing rounds) of bytes under a 128-bit key, as
// the 64-bit value its eight output bytes give little-endian first. A keyed hash: names and ids
// made from it cannot be predicted without the key.

#include <array>
#include <cstdint>
#include <string_view>

namespace core {

std::uint64_t siphash_1_3(const std::array<unsigned char, 16>& key, std::string_view bytes);

} // namespace core
