#include "client/tests/support/test_certificate.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "client/tls/dev_cert.h"

namespace quic_test {

tls::CertifiedKey make_test_certificate() {
  std::string folder = (std::filesystem::temp_directory_path() / "quic-test-XXXXXX").string();
  if (!mkdtemp(folder.data())) throw std::runtime_error("make a temporary folder");
  const std::filesystem::path cert = std::filesystem::path(folder) / "localhost.pem";
  const std::filesystem::path key = std::filesystem::path(folder) / "localhost.key";
  auto made = tls::init_dev_cert(cert, key);
  auto loaded = made ? tls::load_certified_key(cert, key) : core::Result<tls::CertifiedKey>(made.error());
  std::filesystem::remove_all(folder);
  if (!loaded) throw std::runtime_error(loaded.error().report());
  return *loaded;
}

} // namespace quic_test
