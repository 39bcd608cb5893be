#pragma once
// Certificate and key files as the QUIC side needs them: the host's chain and key, and the
// certificates a client pins.
//
// Only file and PEM handling lives here; the TLS sessions are configured from these values in
// memory, so a configuration never rereads a file and a later change of the files affects only
// configurations built after it.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "client/tls/pem.h"
#include "core/error/result.h"

namespace tls {

// The DER bytes of every certificate section of a PEM file, in file order; never empty.
// Sections of other kinds are skipped.
// Errors: "open certificate {path}" / "parse PEM certificate" over the cause;
// "certificate file contains no PEM certificates".
core::Result<std::vector<Der>> read_certificates(const std::filesystem::path &path);

// The certificates of a PEM text that a client is told to trust (a host's pinned certificate).
// Errors: "parse PEM certificate" over the cause; "no PEM certificate to trust".
core::Result<std::vector<Der>> certificates_to_trust(std::string_view pem_text);

// A server's certificate chain and private key, both as PEM text ready for GnuTLS
// (gnutls_certificate_set_x509_key_mem2 with GNUTLS_X509_FMT_PEM).
struct CertifiedKey {
  // Every certificate of the certificate file in file order, the host's own first.
  std::string cert_chain_pem;
  // The first supported private key of the key file: PKCS#1 RSA ("RSA PRIVATE KEY"), SEC1 EC
  // ("EC PRIVATE KEY") or PKCS#8 ("PRIVATE KEY").
  std::string key_pem;
};

// Reads a server's chain (errors as `read_certificates`) and key.
// Key errors: "open private key {path}" / "parse PEM private key" over the cause;
// "private key file contains no supported PEM private key".
core::Result<CertifiedKey> load_certified_key(const std::filesystem::path &cert_path,
                                              const std::filesystem::path &key_path);

// PEM text of DER certificates, in order.
std::string certificates_pem(const std::vector<Der> &certificates);

} // namespace tls
