#pragma once
// Owning handles for the GnuTLS objects the certificate helpers use, and GnuTLS return codes as
// errors.

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>

#include "core/error/error.h"

namespace tls {

namespace detail {
struct CrtDeleter {
  void operator()(gnutls_x509_crt_t crt) const { gnutls_x509_crt_deinit(crt); }
};
struct PrivkeyDeleter {
  void operator()(gnutls_x509_privkey_t key) const { gnutls_x509_privkey_deinit(key); }
};
} // namespace detail

using X509Crt = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, detail::CrtDeleter>;
using X509Privkey =
    std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, detail::PrivkeyDeleter>;

// A buffer that GnuTLS allocated for us (exports, base64 results).
class GnutlsDatum {
public:
  GnutlsDatum() = default;
  GnutlsDatum(const GnutlsDatum &) = delete;
  GnutlsDatum &operator=(const GnutlsDatum &) = delete;
  ~GnutlsDatum() { gnutls_free(datum_.data); }

  gnutls_datum_t *out() { return &datum_; }
  std::span<const std::uint8_t> bytes() const { return {datum_.data, datum_.size}; }
  std::string str() const {
    return std::string(reinterpret_cast<const char *>(datum_.data), datum_.size);
  }

private:
  gnutls_datum_t datum_{nullptr, 0};
};

// A GnuTLS failure code as an error with the library's own text.
inline core::Error gnutls_error(int code) { return core::Error(gnutls_strerror(code)); }

} // namespace tls
