/*
 * Computes the hash through OpenSSL's EVP_MAC interface, feeding the parts in turn to one context.
 * `ok` chains the steps, so after a failure the later ones are skipped and the result is 0.
 */
#include "core/text/siphash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

namespace core {

std::uint64_t siphash13(std::initializer_list<std::string_view> parts) {
  EVP_MAC *mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  EVP_MAC_CTX *ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  // Set explicitly because OpenSSL defaults to a 16-byte result and 2 and 4 rounds. `params`
  // points at these locals, so they must live until the init call.
  std::size_t size = 8;
  unsigned int c_rounds = 1;
  unsigned int d_rounds = 3;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  const unsigned char key[16] = {};
  unsigned char digest[8] = {};
  std::size_t written = 0;
  bool ok = ctx && EVP_MAC_init(ctx, key, sizeof key, params) == 1;
  // Part boundaries leave no trace: {"ab", "c"} and {"a", "bc"} hash alike.
  for (const std::string_view part : parts) {
    ok = ok && EVP_MAC_update(ctx, reinterpret_cast<const unsigned char *>(part.data()),
                              part.size()) == 1;
  }
  ok = ok && EVP_MAC_final(ctx, digest, &written, sizeof digest) == 1;
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  std::uint64_t value = 0;
  if (ok) {
    for (int i = 7; i >= 0; --i)
      value = (value << 8) | digest[i];
  }
  return value;
}

} // namespace core
