#pragma once
// The check of a signed account grant (a JSON Web Token signed with EdDSA over Ed25519) against
// an issuer, the trusted keys, this host's audience and the clock; the audience itself; and the
// rule for account identifiers. Stateless.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/error/result.h"
#include "core/host/grant.h"

namespace terminal_host::identity {

using core::grant::GrantKey;

// Grants are bounded before anything is decoded.
inline constexpr std::size_t kMaxGrant = 4096;
// Clocks of the issuer and the host may disagree this much.
inline constexpr std::uint64_t kClockSkewSeconds = 90;

// The decoded first part of a grant.
struct Header {
  std::string alg;
  std::string kid;
};

// The decoded second part of a grant.
struct Claims {
  std::string iss;
  std::string sub;
  std::string aud;
  std::uint64_t exp = 0;
};

bool read_json(core::json::Reader &r, Header &v);
bool read_json(core::json::Reader &r, Claims &v);

// The account the grant names, or a refusal whose message says which check failed.
core::Result<std::string> verified(std::string_view grant, std::string_view issuer,
                                   std::span<const GrantKey> keys, std::string_view audience,
                                   std::uint64_t now);

// 64 lowercase hexadecimal digits of the SHA-256 of the first certificate's DER in a PEM file.
core::Result<std::string> audience_of(const std::filesystem::path &certificate);

// "user_" followed by ASCII letters, digits and "_", 5 to 128 bytes in all.
bool account(std::string_view text);

// Whole seconds since the Unix epoch; 0 before it.
std::uint64_t now_seconds();

} // namespace terminal_host::identity
