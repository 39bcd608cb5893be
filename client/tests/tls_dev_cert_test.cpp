// The development certificate pair: what it holds, the files' modes, the refusals, and that
// GnuTLS serves it and checks the name "localhost" against it in a real TLS 1.3 handshake.

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <span>
#include <string_view>
#include <thread>

#include "client/tests/support/temp_dir.h"
#include "client/tls/certificates.h"
#include "client/tls/dev_cert.h"
#include "client/tls/gnutls_handles.h"

namespace {

using client_test::mode_of;
using client_test::read_text;
using client_test::TempDir;
namespace fs = std::filesystem;

class UmaskScope {
public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

private:
  mode_t old_;
};

gnutls_datum_t datum_of(std::span<const unsigned char> bytes) {
  return {const_cast<unsigned char *>(bytes.data()), static_cast<unsigned>(bytes.size())};
}
gnutls_datum_t datum_of(std::string_view text) {
  return datum_of({reinterpret_cast<const unsigned char *>(text.data()), text.size()});
}

tls::X509Crt import_certificate(const tls::Der &der) {
  gnutls_x509_crt_t raw = nullptr;
  EXPECT_EQ(gnutls_x509_crt_init(&raw), 0);
  tls::X509Crt crt(raw);
  const gnutls_datum_t datum = datum_of(der);
  EXPECT_EQ(gnutls_x509_crt_import(crt.get(), &datum, GNUTLS_X509_FMT_DER), 0);
  return crt;
}

TEST(DevCert, MakesSelfSignedLocalhostEcdsaPair) {
  TempDir dir;
  const fs::path cert = dir / "certs/nested/localhost.pem";
  const fs::path key = dir / "keys/localhost.key";
  ASSERT_TRUE(tls::init_dev_cert(cert, key).ok());

  const std::string cert_text = read_text(cert);
  EXPECT_TRUE(cert_text.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_EQ(cert_text.find("-----BEGIN", 1), std::string::npos) << "one section only";
  const std::string key_text = read_text(key);
  EXPECT_TRUE(key_text.starts_with("-----BEGIN PRIVATE KEY-----\n")) << "PKCS#8";

  auto certificates = tls::read_certificates(cert);
  ASSERT_TRUE(certificates.ok());
  ASSERT_EQ(certificates->size(), 1u);
  const tls::X509Crt crt = import_certificate(certificates->front());

  unsigned bits = 0;
  EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(crt.get(), &bits), GNUTLS_PK_ECDSA);
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  EXPECT_EQ(gnutls_x509_crt_get_pk_ecc_raw(crt.get(), &curve, nullptr, nullptr), 0);
  EXPECT_EQ(curve, GNUTLS_ECC_CURVE_SECP256R1);
  EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(crt.get()), GNUTLS_SIGN_ECDSA_SHA256);

  char san[256];
  size_t san_size = sizeof san;
  EXPECT_EQ(gnutls_x509_crt_get_subject_alt_name(crt.get(), 0, san, &san_size, nullptr),
            GNUTLS_SAN_DNSNAME);
  EXPECT_EQ(std::string(san, san_size), "localhost");
  san_size = sizeof san;
  EXPECT_LT(gnutls_x509_crt_get_subject_alt_name(crt.get(), 1, san, &san_size, nullptr), 0)
      << "exactly one name";

  EXPECT_EQ(gnutls_x509_crt_get_activation_time(crt.get()), 157766400);   // 1975-01-01
  EXPECT_EQ(gnutls_x509_crt_get_expiration_time(crt.get()), 67090118400); // 4096-01-01
  unsigned critical = 0;
  EXPECT_LT(gnutls_x509_crt_get_basic_constraints(crt.get(), &critical, nullptr, nullptr), 0)
      << "no CA extension";
  unsigned verify = 0;
  gnutls_x509_crt_t self = crt.get();
  EXPECT_EQ(gnutls_x509_crt_verify(self, &self, 1, 0, &verify), 0);
  EXPECT_EQ(verify, 0u) << "signed by its own key";
}

// The generator names IP addresses as well as DNS names, and keeps the window it is given; the
// names are what a TLS peer checks, and a malformed address is refused rather than left out.
TEST(DevCert, SelfSignedCertificateCarriesEveryNameAndItsWindow) {
  auto made = tls::self_signed_certificate({.dns_names = {"localhost"},
                                            .ip_addresses = {"127.0.0.1", "::1"},
                                            .not_before = 1'700'000'000,
                                            .not_after = 1'700'000'000 + 1'209'600});
  ASSERT_TRUE(made.ok()) << made.error().report();
  const tls::Der der(made->cert_der.begin(), made->cert_der.end());
  const tls::X509Crt crt = import_certificate(der);
  for (const char *name : {"localhost", "127.0.0.1", "::1"}) {
    EXPECT_NE(gnutls_x509_crt_check_hostname(crt.get(), name), 0u) << name;
  }
  for (const char *name : {"127.0.0.2", "example.com", "::2"}) {
    EXPECT_EQ(gnutls_x509_crt_check_hostname(crt.get(), name), 0u) << name;
  }
  EXPECT_EQ(gnutls_x509_crt_get_activation_time(crt.get()), 1'700'000'000);
  EXPECT_EQ(gnutls_x509_crt_get_expiration_time(crt.get()), 1'701'209'600);
  EXPECT_TRUE(made->cert_pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_TRUE(made->key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));

  for (const char *bad : {"", "localhost", "127.0.0.256", "1::2::3"}) {
    auto refused = tls::self_signed_certificate(
        {.dns_names = {"localhost"}, .ip_addresses = {bad}, .not_before = 0, .not_after = 1});
    EXPECT_FALSE(refused.ok()) << bad;
  }
}

TEST(DevCert, KeyIsExactly0600WhateverTheUmask) {
  for (mode_t mask : {mode_t{0277}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    TempDir dir;
    {
      UmaskScope scope(mask);
      ASSERT_TRUE(tls::init_dev_cert(dir / "c.pem", dir / "k.pem").ok());
    }
    EXPECT_EQ(mode_of(dir / "k.pem"), 0600u);
    EXPECT_EQ(mode_of(dir / "c.pem"), 0666u & ~mask);
  }
}

TEST(DevCert, SamePathTwiceIsRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  const std::string d = dir.path().string();
  const std::pair<std::string, std::string> cases[] = {
      {d + "/x.pem", d + "/x.pem"},
      {d + "/x.pem", d + "//x.pem"},
      {d + "/sub/x.pem", d + "/sub/./x.pem"},
      {d + "/sub/", d + "/sub"},
      {"rel/x", "rel//x/"},
  };
  for (const auto &[cert, key] : cases) {
    SCOPED_TRACE(cert + " | " + key);
    const core::Status status = tls::init_dev_cert(cert, key);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().joined(), "certificate and private key paths must differ");
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_FALSE(fs::exists("rel"));
}

TEST(DevCert, ExistingCertificateIsNeverOverwritten) {
  TempDir dir;
  client_test::write_text(dir / "c.pem", "mine");
  const core::Status status = tls::init_dev_cert(dir / "c.pem", dir / "k.pem");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "create certificate " + (dir / "c.pem").string() + " (will not overwrite)");
  EXPECT_EQ(status.error().system_error(), std::errc::file_exists);
  EXPECT_EQ(read_text(dir / "c.pem"), "mine");
  EXPECT_FALSE(fs::exists(dir / "k.pem"));
}

TEST(DevCert, ExistingKeyIsKeptAndTheNewCertificateRemoved) {
  TempDir dir;
  client_test::write_text(dir / "k.pem", "my key");
  const core::Status status = tls::init_dev_cert(dir / "c.pem", dir / "k.pem");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "create private key " + (dir / "k.pem").string() + " (will not overwrite)");
  EXPECT_EQ(read_text(dir / "k.pem"), "my key");
  EXPECT_FALSE(fs::exists(dir / "c.pem"));
}

TEST(DevCert, SymbolicLinkAtTheKeyPathIsNotFollowed) {
  TempDir dir;
  fs::create_symlink(dir / "target", dir / "k.pem");
  const core::Status status = tls::init_dev_cert(dir / "c.pem", dir / "k.pem");
  ASSERT_FALSE(status.ok());
  EXPECT_FALSE(fs::exists(dir / "target"));
  EXPECT_FALSE(fs::exists(dir / "c.pem"));
}

TEST(DevCert, FolderThatCannotBeMadeIsNamed) {
  TempDir dir;
  client_test::write_text(dir / "file", "");
  const core::Status status = tls::init_dev_cert(dir / "c.pem", dir / "file/keys/k.pem");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(),
            "create certificate directory " + (dir / "file/keys").string());
  EXPECT_FALSE(fs::exists(dir / "c.pem"));
}

// Runs one side's TLS 1.3 handshake on `fd` to its end, then frees the side.
int complete_handshake(gnutls_session_t session, gnutls_certificate_credentials_t creds, int fd) {
  gnutls_priority_set_direct(session, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr);
  gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, creds);
  gnutls_transport_set_int(session, fd);
  gnutls_handshake_set_timeout(session, 10000);
  int rc = 0;
  do {
    rc = gnutls_handshake(session);
  } while (rc < 0 && !gnutls_error_is_fatal(rc));
  if (rc == 0) {
    EXPECT_EQ(gnutls_protocol_get_version(session), GNUTLS_TLS1_3);
  }
  gnutls_deinit(session);
  gnutls_certificate_free_credentials(creds);
  ::close(fd);
  return rc;
}

// One handshake over a socket pair: a server with the given chain and key, a client that trusts
// `trusted` and dials `server_name`. Returns the client's handshake result.
int handshake(const tls::CertifiedKey &server_key, const std::vector<tls::Der> &trusted,
              const char *server_name) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);

  auto server = std::async(std::launch::async, [&] {
    gnutls_certificate_credentials_t creds = nullptr;
    gnutls_certificate_allocate_credentials(&creds);
    const gnutls_datum_t chain = datum_of(server_key.cert_chain_pem);
    const gnutls_datum_t key = datum_of(server_key.key_pem);
    const int rc =
        gnutls_certificate_set_x509_key_mem2(creds, &chain, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
    EXPECT_GE(rc, 0) << gnutls_strerror(rc);
    gnutls_session_t session = nullptr;
    gnutls_init(&session, GNUTLS_SERVER);
    return complete_handshake(session, creds, fds[1]);
  });

  gnutls_certificate_credentials_t creds = nullptr;
  gnutls_certificate_allocate_credentials(&creds);
  for (const tls::Der &der : trusted) {
    const gnutls_datum_t datum = datum_of(der);
    EXPECT_EQ(gnutls_certificate_set_x509_trust_mem(creds, &datum, GNUTLS_X509_FMT_DER), 1);
  }
  gnutls_session_t session = nullptr;
  gnutls_init(&session, GNUTLS_CLIENT);
  gnutls_server_name_set(session, GNUTLS_NAME_DNS, server_name, std::strlen(server_name));
  gnutls_session_set_verify_cert(session, server_name, 0);
  const int rc = complete_handshake(session, creds, fds[0]);
  server.get();
  return rc;
}

TEST(DevCert, GnutlsServesThePairAndChecksTheName) {
  TempDir dir;
  ASSERT_TRUE(tls::init_dev_cert(dir / "c.pem", dir / "k.pem").ok());
  ASSERT_TRUE(tls::init_dev_cert(dir / "other.pem", dir / "other.key").ok());
  const auto server_key = tls::load_certified_key(dir / "c.pem", dir / "k.pem");
  ASSERT_TRUE(server_key.ok()) << server_key.error().joined();
  const auto pinned = tls::certificates_to_trust(read_text(dir / "c.pem"));
  ASSERT_TRUE(pinned.ok());
  const auto other = tls::read_certificates(dir / "other.pem");
  ASSERT_TRUE(other.ok());

  EXPECT_EQ(handshake(*server_key, *pinned, "localhost"), 0);
  EXPECT_EQ(handshake(*server_key, *pinned, "example.com"),
            GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR);
  EXPECT_EQ(handshake(*server_key, *other, "localhost"), GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR);
}

} // namespace
