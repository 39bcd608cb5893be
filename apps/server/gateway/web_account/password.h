#pragma once
// Account passwords at rest: never the password itself, only a salted PBKDF2-HMAC-SHA256 digest
// written as "pbkdf2-sha256$<iterations>$<salt, 32 hex digits>$<digest, 64 hex digits>".

#include <string>
#include <string_view>

#include "core/error/result.h"

namespace gateway::web_account {

inline constexpr unsigned kPasswordIterations = 600000;

// A fresh salt from the system's secure random source. Errors: "a password cannot contain a NUL
// character" (the digest could not tell "pw" from "pw\0"), "operating system randomness is
// unavailable".
core::Result<std::string> hash_password(std::string_view password);

// Whether the text claims to be a digest (starts with "pbkdf2-sha256$"); such a text must then
// parse, while any other text is a password someone wrote into the file by hand.
bool claims_password_hash(std::string_view stored);

// Whether a stored text is a digest this program can check: the scheme, 1 to 10,000,000
// iterations, and the salt and digest of their lengths in lowercase hexadecimal.
bool is_password_hash(std::string_view stored);

// Recomputes the digest with the stored salt and iterations and compares it in constant time.
// False for a stored text that is not a digest and for a presented password holding a NUL.
bool password_matches(std::string_view stored, std::string_view presented);

} // namespace gateway::web_account
