#pragma once
// A trusted grant-signing key of the account a host is enrolled to: the key id that a grant's
// header names, and the Ed25519 public key in base64url without padding (decoded only when a
// grant uses it).

#include <string>

#include "core/json/reader.h"
#include "core/json/writer.h"

namespace core::grant {

struct GrantKey {
  std::string kid;
  std::string public_key;

  bool operator==(const GrantKey&) const = default;
};

// {"kid":…,"public_key":…} or [kid, public_key]; both required. The reader checks only the form.
bool read_json(json::Reader& r, GrantKey& out);
void write_json(json::Writer& w, const GrantKey& v);

} // namespace core::grant
