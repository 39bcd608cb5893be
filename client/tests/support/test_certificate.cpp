#include "client/tests/support/test_certificate.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cstring>
#include <ctime>
#include <stdexcept>

namespace quic_test {
namespace {

void check(int rv, const char* what) {
  if (rv < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rv));
}

std::string take(gnutls_datum_t& d) {
  std::string out(reinterpret_cast<const char*>(d.data), d.size);
  gnutls_free(d.data);
  return out;
}

} // namespace

TestCertificate make_test_certificate(const std::string& dns_name) {
  gnutls_x509_privkey_t key;
  gnutls_x509_crt_t crt;
  check(gnutls_x509_privkey_init(&key), "key init");
  check(gnutls_x509_privkey_generate2(key, GNUTLS_PK_ECDSA,
                                      GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0, nullptr, 0),
        "key generate");
  check(gnutls_x509_crt_init(&crt), "crt init");
  check(gnutls_x509_crt_set_version(crt, 3), "version");
  unsigned char serial[8];
  check(gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof serial), "serial");
  serial[0] &= 0x7f;
  check(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), "serial");
  time_t now = time(nullptr);
  check(gnutls_x509_crt_set_activation_time(crt, now - 3600), "activation");
  check(gnutls_x509_crt_set_expiration_time(crt, now + 86400), "expiration");
  check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, dns_name.data(),
                                             dns_name.size(), GNUTLS_FSAN_SET),
        "san");
  check(gnutls_x509_crt_set_key(crt, key), "set key");
  check(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), "sign");
  gnutls_datum_t cert_pem, key_pem;
  check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &cert_pem), "export crt");
  check(gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN,
                                          &key_pem),
        "export key");
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return TestCertificate{take(cert_pem), take(key_pem)};
}

} // namespace quic_test
