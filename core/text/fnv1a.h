#pragma once
// The 64-bit FNV-1a digest: one byte at a time, xor then multiply modulo 2^64. Cheap, stable
// across machines and builds, and good enough to tell texts apart (never a security check).

#include <cstdint>
#include <string_view>

namespace core {

constexpr std::uint64_t kFnv1aOffsetBasis = 0xcbf29ce484222325ULL;

constexpr std::uint64_t fnv1a_64(std::string_view bytes, std::uint64_t hash = kFnv1aOffsetBasis) {
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

} // namespace core
