#pragma once
// A self-signed certificate made in memory for tests (ECDSA P-256, one DNS name).

#include <string>

namespace quic_test {

struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};

TestCertificate make_test_certificate(const std::string& dns_name = "localhost");

} // namespace quic_test
