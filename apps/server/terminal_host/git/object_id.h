#pragma once
// A git object id as the history keeps it: the hash kind and up to 32 bytes, compared and
// hashed by value. Sorted by kind first (SHA-1 before SHA-256), then by bytes.

#include <git2.h>

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

namespace terminal_host::git {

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
