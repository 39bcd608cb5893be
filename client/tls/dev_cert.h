#pragma once
// The self-signed development certificate: an ECDSA P-256 key and a certificate for the DNS name
// "localhost", written as a PEM certificate file and a PKCS#8 PEM key file (mode exactly 0600).

#include <filesystem>

#include "core/error/result.h"

namespace tls {

// Writes both files or neither; never touches a file that existed before the call (both are
// created exclusively). Missing parent folders are created and stay even on failure.
core::Status init_dev_cert(const std::filesystem::path &cert_path,
                           const std::filesystem::path &key_path);

} // namespace tls
