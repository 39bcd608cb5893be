#pragma once
// The self-signed development certificate: an ECDSA P-256 key and a certificate for the DNS name
// "localhost", written as a PEM certificate file and a PKCS#8 PEM key file (mode exactly 0600).

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error/result.h"

namespace tls {

// What a self-signed certificate names and how long it is valid. The first DNS name is also the
// subject's common name; IP addresses are written as text ("127.0.0.1", "::1").
struct SelfSignedSubject {
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  std::time_t not_before = 0;
  std::time_t not_after = 0;
};

// A fresh ECDSA P-256 key and a SHA-256 self-signed certificate over it.
struct SelfSigned {
  std::string cert_pem;
  std::string cert_der;
  std::string key_pem; // PKCS#8, unencrypted
};

core::Result<SelfSigned> self_signed_certificate(const SelfSignedSubject &subject);

// Writes both files or neither; never touches a file that existed before the call (both are
// created exclusively). Missing parent folders are created and stay even on failure.
core::Status init_dev_cert(const std::filesystem::path &cert_path,
                           const std::filesystem::path &key_path);

} // namespace tls
