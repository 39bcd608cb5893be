/*
 * Turns a password into a salted text record and checks a presented password against such a
 * record. hash_password draws a salt, derives a digest and joins scheme, iteration count, salt and
 * digest with dollar signs; parse takes that text apart again and refuses what deviates from the
 * form. password_matches goes through parse, then derives again with the salt and count found in
 * the record, so records written with another count stay checkable.
 */
#include "apps/server/gateway/web_account/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <charconv>
#include <optional>

namespace gateway::web_account {
namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256$";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kDigestBytes = 32;
// Caps the work a stored record can demand from one check, and keeps the count within int for the
// cast in derive.
constexpr unsigned kMaxIterations = 10'000'000;

std::string to_hex(const unsigned char *bytes, std::size_t size) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xf]);
  }
  return out;
}

// Lowercase digits only: the stored form is written in lower case.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Exactly two digits per byte are required, so the result has the requested size or there is none.
// The digits "af" give 10 * 16 + 15 = 175.
std::optional<std::string> from_hex(std::string_view text, std::size_t bytes) {
  if (text.size() != bytes * 2) return std::nullopt;
  std::string out(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) {
    const int high = nibble(text[i * 2]);
    const int low = nibble(text[i * 2 + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out[i] = static_cast<char>(high * 16 + low);
  }
  return out;
}

struct Parsed {
  unsigned iterations = 0;
  std::string salt;
  std::string digest;
};

std::optional<Parsed> parse(std::string_view stored) {
  if (!stored.starts_with(kScheme)) return std::nullopt;
  stored.remove_prefix(kScheme.size());
  // For a count of 600000 the first dollar sign is at 6 and the second at 39, leaving 32 salt
  // digits from 7 and 64 digest digits from 40.
  const std::size_t first = stored.find('$');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = stored.find('$', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  Parsed out;
  const std::string_view count = stored.substr(0, first);
  const auto [end, error] =
      std::from_chars(count.data(), count.data() + count.size(), out.iterations);
  // from_chars stops at the first character that is no digit, so the end is compared to refuse
  // "600x". A leading zero is refused too, which leaves one spelling for each count.
  if (error != std::errc() || end != count.data() + count.size() || count.starts_with('0') ||
      out.iterations < 1 || out.iterations > kMaxIterations) {
    return std::nullopt;
  }
  auto salt = from_hex(stored.substr(first + 1, second - first - 1), kSaltBytes);
  auto digest = from_hex(stored.substr(second + 1), kDigestBytes);
  if (!salt || !digest) return std::nullopt;
  out.salt = std::move(*salt);
  out.digest = std::move(*digest);
  return out;
}

using Digest = std::array<unsigned char, kDigestBytes>;

// None only when the library cannot allocate.
std::optional<Digest> derive(std::string_view password, std::string_view salt,
                             unsigned iterations) {
  Digest out{};
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char *>(salt.data()),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(out.size()), out.data()) != 1) {
    return std::nullopt;
  }
  return out;
}

} // namespace

core::Result<std::string> hash_password(std::string_view password) {
  if (password.find('\0') != std::string_view::npos) {
    return core::Error("a password cannot contain a NUL character");
  }
  std::array<unsigned char, kSaltBytes> salt{};
  // Going on after a failure could leave the zeroed array as the salt, and equal passwords would
  // then get equal digests.
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    return core::Error("operating system randomness is unavailable");
  }
  // The size is passed along because a random salt may contain zero bytes.
  const std::string_view salt_text(reinterpret_cast<const char *>(salt.data()), salt.size());
  const auto digest = derive(password, salt_text, kPasswordIterations);
  if (!digest) return core::Error("derive the password digest");
  return std::string(kScheme) + std::to_string(kPasswordIterations) + "$" +
         to_hex(salt.data(), salt.size()) + "$" + to_hex(digest->data(), digest->size());
}

bool claims_password_hash(std::string_view stored) { return stored.starts_with(kScheme); }

bool is_password_hash(std::string_view stored) { return parse(stored).has_value(); }

bool password_matches(std::string_view stored, std::string_view presented) {
  // The key of HMAC is padded with zero bytes, so "pw" and "pw\0" would give one digest.
  if (presented.find('\0') != std::string_view::npos) return false;
  const auto parsed = parse(stored);
  if (!parsed) return false;
  const auto digest = derive(presented, parsed->salt, parsed->iterations);
  // from_hex has fixed the stored digest at kDigestBytes, so both sides hold the 32 bytes compared
  // here.
  return digest && CRYPTO_memcmp(digest->data(), parsed->digest.data(), digest->size()) == 0;
}

} // namespace gateway::web_account
