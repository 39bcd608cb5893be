#pragma once
// A git object id as the history keeps it: the hash kind and up to 32 bytes, compared and
// hashed by value. Sorted by kind first (SHA-1 before SHA-256), then by bytes.

#include <git2.h>

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace terminal_host::git {

// The value of each byte as a hexadecimal digit (either case), or 16.
inline constexpr std::array<std::uint8_t, 256> kHexDigitValues = [] {
  std::array<std::uint8_t, 256> out{};
  for (auto& v : out)
    v = 16;
  for (int c = 0; c < 10; ++c)
    out['0' + c] = static_cast<std::uint8_t>(c);
  for (int c = 0; c < 6; ++c) {
    out['a' + c] = static_cast<std::uint8_t>(10 + c);
    out['A' + c] = static_cast<std::uint8_t>(10 + c);
  }
  return out;
}();

struct ObjectId {
  enum class Kind : std::uint8_t { Sha1 = 1, Sha256 = 2 };

  Kind kind = Kind::Sha1;
  // Bytes past the kind's length are zero.
  std::array<std::uint8_t, 32> bytes{};

  std::size_t size() const { return kind == Kind::Sha1 ? 20 : 32; }

  static ObjectId sha1(const std::uint8_t* raw) {
    ObjectId id;
    std::memcpy(id.bytes.data(), raw, 20);
    return id;
  }
  static ObjectId of(const git_oid& oid) { return sha1(oid.id); }
  // The SHA-1 id spelt by 40 hexadecimal digits of either case; none when `hex` is anything
  // else. Read from commits and requests, so every byte is looked at once, without a branch.
  static std::optional<ObjectId> sha1_hex(std::string_view hex) {
    if (hex.size() != 40) return std::nullopt;
    ObjectId id;
    std::uint8_t bad = 0;
    for (std::size_t i = 0; i < 20; ++i) {
      const std::uint8_t hi = kHexDigitValues[static_cast<unsigned char>(hex[2 * i])];
      const std::uint8_t lo = kHexDigitValues[static_cast<unsigned char>(hex[2 * i + 1])];
      bad |= (hi | lo) & 16;
      id.bytes[i] = static_cast<std::uint8_t>(hi << 4 | (lo & 15));
    }
    if (bad != 0) return std::nullopt;
    return id;
  }
  git_oid to_git() const {
    git_oid oid;
    std::memcpy(oid.id, bytes.data(), GIT_OID_RAWSZ);
    return oid;
  }

  // In full, lower-case hexadecimal.
  std::string hex() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(size() * 2, '0');
    for (std::size_t i = 0; i < size(); ++i) {
      out[2 * i] = kDigits[bytes[i] >> 4];
      out[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    return out;
  }

  bool operator==(const ObjectId&) const = default;
  auto operator<=>(const ObjectId&) const = default;
};

struct ObjectIdHash {
  std::size_t operator()(const ObjectId& id) const {
    // The bytes of an object id are already uniformly spread.
    std::size_t h;
    std::memcpy(&h, id.bytes.data(), sizeof h);
    return h;
  }
};

} // namespace terminal_host::git
