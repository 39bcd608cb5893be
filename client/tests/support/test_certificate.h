#pragma once
// A fresh development certificate pair for a test, read back into memory.

#include "client/tls/certificates.h"

namespace quic_test {

// A new self-signed pair for "localhost" (a new key every call).
tls::CertifiedKey make_test_certificate();

} // namespace quic_test
