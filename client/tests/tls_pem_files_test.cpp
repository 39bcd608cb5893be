// Reading certificate and key files: section order, skipped kinds, and the exact refusals.

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "client/tests/support/temp_dir.h"
#include "client/tls/certificate_id.h"
#include "client/tls/certificates.h"
#include "client/tls/dev_cert.h"
#include "client/tls/gnutls_handles.h"

namespace {

using client_test::read_text;
using client_test::TempDir;
using client_test::write_text;
namespace fs = std::filesystem;

// Two development pairs, with each key also in its SEC1 form ("EC PRIVATE KEY").
class PemFiles : public ::testing::Test {
protected:
  void SetUp() override {
    for (const char *name : {"a", "b"}) {
      ASSERT_TRUE(
          tls::init_dev_cert(dir / (std::string(name) + ".pem"), dir / (std::string(name) + ".key"))
              .ok());
    }
    cert_a = read_text(dir / "a.pem");
    cert_b = read_text(dir / "b.pem");
    pkcs8_a = read_text(dir / "a.key");
    sec1_a = sec1_of(pkcs8_a);
    sec1_b = sec1_of(read_text(dir / "b.key"));
  }

  static std::string sec1_of(const std::string &pkcs8) {
    gnutls_x509_privkey_t raw = nullptr;
    gnutls_x509_privkey_init(&raw);
    tls::X509Privkey key(raw);
    const gnutls_datum_t in{reinterpret_cast<unsigned char *>(const_cast<char *>(pkcs8.data())),
                            static_cast<unsigned>(pkcs8.size())};
    EXPECT_EQ(gnutls_x509_privkey_import(key.get(), &in, GNUTLS_X509_FMT_PEM), 0);
    tls::GnutlsDatum out;
    EXPECT_EQ(gnutls_x509_privkey_export2(key.get(), GNUTLS_X509_FMT_PEM, out.out()), 0);
    EXPECT_TRUE(out.str().starts_with("-----BEGIN EC PRIVATE KEY-----"));
    return out.str();
  }

  fs::path put(const std::string &name, const std::string &text) {
    write_text(dir / name, text);
    return dir / name;
  }

  TempDir dir;
  std::string cert_a, cert_b, pkcs8_a, sec1_a, sec1_b;
};

std::string error_of(const core::Error &error) { return error.joined(" / "); }

TEST_F(PemFiles, ChainKeepsCertificatesInFileOrderAndSkipsKeys) {
  const fs::path file =
      put("chain.pem", "leading text\n" + pkcs8_a + cert_b + "between\r\n" + cert_a);
  auto chain = tls::read_certificates(file);
  ASSERT_TRUE(chain.ok()) << error_of(chain.error());
  ASSERT_EQ(chain->size(), 2u);
  EXPECT_EQ(tls::certificates_pem(*chain), cert_b + cert_a);
}

TEST_F(PemFiles, CertificateIdDigestsTheFirstCertificateOnly) {
  const fs::path file = put("chain.pem", pkcs8_a + cert_b + cert_a + "-----BEGIN X-----\n");
  auto id = remote_hosts::certificate_id(file);
  ASSERT_TRUE(id.ok()) << error_of(id.error());
  ASSERT_EQ(id->size(), 76u);

  // An independent digest of the first certificate's DER bytes.
  const std::string command = "openssl x509 -in '" + file.string() + "' -outform DER | sha256sum";
  FILE *pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char hex[65] = {};
  ASSERT_EQ(std::fread(hex, 1, 64, pipe), 64u);
  ::pclose(pipe);
  EXPECT_EQ(*id, "cert-sha256:" + std::string(hex));

  auto id_b = remote_hosts::certificate_id(put("b_only.pem", cert_b));
  ASSERT_TRUE(id_b.ok());
  EXPECT_EQ(*id_b, *id);
}

TEST_F(PemFiles, KeyIsTheFirstSupportedKeySection) {
  struct Case {
    std::string name;
    std::string key_file;
    std::string chain;
    std::string expected_key;
  };
  const Case cases[] = {
      {"certificate before a SEC1 key", cert_b + sec1_a, cert_a, sec1_a},
      {"two keys: the first wins", sec1_b + pkcs8_a, cert_b, sec1_b},
      {"PKCS#8", pkcs8_a, cert_a, pkcs8_a},
      {"public key skipped",
       "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n" + pkcs8_a, cert_a, pkcs8_a},
      {"bad sections after the key are not read", sec1_a + "-----BEGIN CERTIFICATE-----\n", cert_a,
       sec1_a},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = tls::load_certified_key(put("chain.pem", c.chain), put("key.pem", c.key_file));
    ASSERT_TRUE(loaded.ok()) << error_of(loaded.error());
    EXPECT_EQ(loaded->cert_chain_pem, c.chain);
    EXPECT_EQ(loaded->key_pem, c.expected_key);

    // GnuTLS takes the pair as server credentials (key matches the certificate).
    gnutls_certificate_credentials_t creds = nullptr;
    gnutls_certificate_allocate_credentials(&creds);
    const gnutls_datum_t chain{reinterpret_cast<unsigned char *>(loaded->cert_chain_pem.data()),
                               static_cast<unsigned>(loaded->cert_chain_pem.size())};
    const gnutls_datum_t key{reinterpret_cast<unsigned char *>(loaded->key_pem.data()),
                             static_cast<unsigned>(loaded->key_pem.size())};
    EXPECT_GE(
        gnutls_certificate_set_x509_key_mem2(creds, &chain, &key, GNUTLS_X509_FMT_PEM, nullptr, 0),
        0);
    gnutls_certificate_free_credentials(creds);
  }
}

TEST_F(PemFiles, BadFilesGiveTheirMessages) {
  const std::string no_end = "-----BEGIN CERTIFICATE-----\nMIIB\n";
  const std::string bad_base64 =
      "-----BEGIN CERTIFICATE-----\n#not base64#\n-----END CERTIFICATE-----\n";
  const std::string mismatched = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END PRIVATE KEY-----\n";
  const fs::path missing = dir / "missing.pem";
  fs::create_directory(dir / "folder");
  const std::string m = missing.string();

  struct Case {
    std::string name;
    core::Status status;
    std::string expected;
  };
  auto status_of = [](auto result) {
    return result.ok() ? core::ok() : core::Status(std::move(result).error());
  };
  const Case cases[] = {
      {"missing certificate file", status_of(tls::read_certificates(missing)),
       "open certificate " + m + " / No such file or directory"},
      {"empty certificate file", status_of(tls::read_certificates(put("empty", ""))),
       "certificate file contains no PEM certificates"},
      {"keys only", status_of(tls::read_certificates(put("keys", pkcs8_a + sec1_a))),
       "certificate file contains no PEM certificates"},
      {"no end line", status_of(tls::read_certificates(put("no_end", cert_a + no_end))),
       "parse PEM certificate / PEM section `CERTIFICATE` has no end line"},
      {"mismatched end", status_of(tls::read_certificates(put("mismatch", mismatched))),
       "parse PEM certificate / PEM section `CERTIFICATE` ends with `-----END PRIVATE KEY-----`"},
      {"bad base64", status_of(tls::read_certificates(put("b64", bad_base64))),
       "parse PEM certificate / PEM section `CERTIFICATE` holds invalid base64: Base64 decoding "
       "error."},
      {"folder as certificate", status_of(tls::read_certificates(dir / "folder")),
       "parse PEM certificate / Is a directory"},
      {"missing key file", status_of(tls::load_certified_key(dir / "a.pem", missing)),
       "open private key " + m + " / No such file or directory"},
      {"certificates only as key",
       status_of(tls::load_certified_key(dir / "a.pem", put("certs", cert_a + cert_b))),
       "private key file contains no supported PEM private key"},
      {"malformed before the key",
       status_of(tls::load_certified_key(dir / "a.pem", put("bad_key", no_end + pkcs8_a))),
       "parse PEM private key / PEM section `CERTIFICATE` has no end line"},
      {"bad chain before the key is read",
       status_of(tls::load_certified_key(put("empty2", ""), missing)),
       "certificate file contains no PEM certificates"},
      {"empty text to trust", status_of(tls::certificates_to_trust("")),
       "no PEM certificate to trust"},
      {"key text to trust", status_of(tls::certificates_to_trust(pkcs8_a)),
       "no PEM certificate to trust"},
      {"malformed text to trust", status_of(tls::certificates_to_trust(no_end)),
       "parse PEM certificate / PEM section `CERTIFICATE` has no end line"},
      {"missing host certificate", status_of(remote_hosts::certificate_id(missing)),
       "open the host certificate / No such file or directory"},
      {"empty host certificate", status_of(remote_hosts::certificate_id(put("empty3", ""))),
       "host certificate is empty"},
      {"malformed host certificate",
       status_of(remote_hosts::certificate_id(put("bad_host", pkcs8_a + no_end + cert_a))),
       "read the host certificate / PEM section `CERTIFICATE` has no end line"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.status.ok());
    EXPECT_EQ(error_of(c.status.error()), c.expected);
  }
}

} // namespace
