#pragma once
// PEM text: sections "-----BEGIN <label>-----" ... "-----END <label>-----" holding base64 DER.
//
// Text outside sections is ignored. Sections are read one at a time so a caller can stop at the
// first one it wants and never judge what follows.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/result.h"

namespace tls {

// The DER bytes of one certificate or key.
using Der = std::vector<std::uint8_t>;

namespace pem {

enum class Kind {
  certificate,       // "CERTIFICATE"
  rsa_private_key,   // "RSA PRIVATE KEY" (PKCS#1)
  ec_private_key,    // "EC PRIVATE KEY" (SEC1)
  pkcs8_private_key, // "PRIVATE KEY"
  other,             // anything else: public keys, requests, revocation lists, encrypted keys
};

struct Section {
  std::string label;
  Kind kind = Kind::other;
  Der der;

  bool is_private_key() const {
    return kind == Kind::rsa_private_key || kind == Kind::ec_private_key ||
           kind == Kind::pkcs8_private_key;
  }
};

class Reader {
public:
  explicit Reader(std::string_view text) : rest_(text) {}

  // The next section; nullopt at the end of the text; an error for a section without its end
  // line, with a mismatched end line, or with a body that is not base64.
  core::Result<std::optional<Section>> next();

private:
  std::string_view rest_;
};

// One PEM section of `der` under `label`, lines of 64 characters.
std::string encode(std::string_view label, std::span<const std::uint8_t> der);

} // namespace pem
} // namespace tls
