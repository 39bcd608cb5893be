/*
 * Turns a signed grant into the account it names, or into an error for the first check that fails.
 * `verified` splits the text at its dots, picks a key by the header's `kid`, checks the signature,
 * and only then decodes the claims and compares them. `audience_of` derives the audience those
 * claims must carry from the host's certificate, so a grant made for one certificate fails under
 * another. Nothing is kept between calls, and the time is passed to `verified` as an argument.
 */
#include "apps/server/terminal_host/identity/verified.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <chrono>
#include <limits>
#include <memory>

#include "core/storage/file_io.h"
#include "client/tls/pem.h"
#include "core/host/base64url.h"
#include "core/json/json.h"

namespace terminal_host::identity {
namespace {

core::Error malformed(core::Error cause) { return std::move(cause).context("malformed grant"); }

// Whether `signature` is the Ed25519 signature of `message` by the 32-byte `public_key`.
bool ed25519_verifies(std::span<const std::uint8_t> public_key, std::string_view message,
                      std::span<const std::uint8_t> signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()),
      &EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest argument is null because Ed25519 does its own hashing, and OpenSSL then accepts
  // only the one-shot EVP_DigestVerify.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  // Compared with 1 because OpenSSL may return a negative number on an error, which would count as
  // true in a plain test.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char *>(message.data()),
                          message.size()) == 1;
}

template <class T> core::Result<T> decode_part(std::string_view part) {
  const auto bytes = core::host::base64url_decode(part);
  if (!bytes.ok()) return malformed(bytes.error());
  // A view into `bytes`, so it must be parsed before this function returns.
  const std::string_view text(reinterpret_cast<const char *>(bytes->data()), bytes->size());
  auto value = core::json::parse<T>(text);
  if (!value.ok()) return malformed(std::move(value).error());
  return value;
}

} // namespace

bool read_json(core::json::Reader &r, Header &v) {
  return r.read_struct("Header",
                       {core::json::field("alg", v.alg), core::json::field("kid", v.kid)});
}

bool read_json(core::json::Reader &r, Claims &v) {
  return r.read_struct("Claims", {
                                     core::json::field("iss", v.iss),
                                     core::json::field("sub", v.sub),
                                     core::json::field("aud", v.aud),
                                     core::json::field("exp", v.exp),
                                 });
}

core::Result<std::string> verified(std::string_view grant, std::string_view issuer,
                                   std::span<const GrantKey> keys, std::string_view audience,
                                   std::uint64_t now) {
  // For "a.b.c" the dots are at 1 and 3, the parts are "a", "b" and "c", and the signed text is
  // "a.b". Texts with fewer or more dots, such as "a.b" or "a.b.c.d", are refused.
  const std::size_t first_dot = grant.find('.');
  const std::size_t second_dot =
      first_dot == std::string_view::npos ? first_dot : grant.find('.', first_dot + 1);
  if (grant.size() > kMaxGrant || second_dot == std::string_view::npos ||
      grant.find('.', second_dot + 1) != std::string_view::npos) {
    return core::Error("malformed grant");
  }
  const std::string_view header_part = grant.substr(0, first_dot);
  const std::string_view claims_part = grant.substr(first_dot + 1, second_dot - first_dot - 1);
  const std::string_view signature_part = grant.substr(second_dot + 1);

  // The header has to be read before the signature is checked, since it says which key to use.
  // Until then its content is unproven and serves only to select a key from the host's own list.
  const Header header = TRY(decode_part<Header>(header_part));
  // The algorithm is fixed here, so the header cannot talk the host into another one or into none.
  if (header.alg != "EdDSA") return core::Error("unsupported grant signature");
  const GrantKey *key = nullptr;
  // The first key with a matching `kid` is used; a second one under the same name would not be
  // tried.
  for (const GrantKey &k : keys) {
    if (k.kid == header.kid) {
      key = &k;
      break;
    }
  }
  if (key == nullptr) {
    return core::Error("signed with a key this host does not trust; enroll it again from a device "
                       "that has its token");
  }
  // Keys from an enrollment passed `usable_key`, but those loaded from the identity file by `open`
  // did not, so decoding can still fail here.
  const auto public_key = core::host::base64url_decode(key->public_key);
  if (!public_key.ok()) return core::Error("unusable signing key");
  const auto signature = core::host::base64url_decode(signature_part);
  if (!signature.ok()) return malformed(signature.error());
  // The signature covers the header and claims parts as sent, dot included.
  if (!ed25519_verifies(*public_key, grant.substr(0, second_dot), *signature)) {
    return core::Error("the grant's signature is wrong");
  }

  // Decoded only now, so that no claim is acted on before the signature has proven it.
  const Claims claims = TRY(decode_part<Claims>(claims_part));
  if (claims.iss != issuer) return core::Error("the grant comes from another issuer");
  if (claims.aud != audience) return core::Error("the grant is for another host");
  std::uint64_t expires = 0;
  // With `exp` 1000 the grant holds through 1089 and is refused from 1090. An `exp` near the top
  // of the range would wrap to a small number and look long expired, so the sum is held at the
  // maximum instead.
  if (__builtin_add_overflow(claims.exp, kClockSkewSeconds, &expires)) {
    expires = std::numeric_limits<std::uint64_t>::max();
  }
  if (now >= expires) return core::Error("the grant expired, or this host's clock is wrong");
  if (!account(claims.sub)) return core::Error("the grant names no account");
  return claims.sub;
}

core::Result<std::string> audience_of(const std::filesystem::path &certificate) {
  auto content = storage::read_file(certificate);
  if (!content.ok()) {
    return std::move(content).error().context(
        fmt::format("read certificate {}", certificate.string()));
  }
  tls::pem::Reader reader(*content);
  for (;;) {
    auto section = TRY(reader.next());
    if (!section) return core::Error("the certificate file holds no certificate");
    // Other sections, such as a private key stored ahead of the certificate, are passed over. The
    // loop ends at the first certificate, at a reading error or at the end of the file.
    if (section->kind != tls::pem::Kind::certificate) continue;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(section->der.data(), section->der.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    // The high half of each byte comes first, so 0x0a gives "0a", and 32 bytes give 64 digits.
    for (unsigned char b : digest) {
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    return out;
  }
}

bool account(std::string_view text) {
  // The bare prefix "user_" is 5 bytes long and passes.
  if (text.size() < 5 || text.size() > 128 || !text.starts_with("user_")) return false;
  for (char c : text) {
    const bool ok =
        c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!ok) return false;
  }
  return true;
}

std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count cast to unsigned would become a huge time and make nearly every grant look
  // expired.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

} // namespace terminal_host::identity
