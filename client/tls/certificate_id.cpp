#include "client/tls/certificate_id.h"

#include <gnutls/crypto.h>

#include <array>

#include "core/storage/file_io.h"
#include "client/tls/gnutls_handles.h"
#include "client/tls/pem.h"

namespace remote_hosts {

core::Result<std::string> certificate_id(const std::filesystem::path &path) {
  storage::UniqueFd fd = TRY(storage::open_read_only(path).context("open the host certificate"));
  const std::string text = TRY(storage::read_all(fd.get()).context("read the host certificate"));
  tls::pem::Reader reader(text);
  for (;;) {
    std::optional<tls::pem::Section> section =
        TRY(reader.next().context("read the host certificate"));
    if (!section) return core::Error("host certificate is empty");
    if (section->kind != tls::pem::Kind::certificate) continue;

    std::array<unsigned char, 32> digest{};
    const int rc = gnutls_hash_fast(GNUTLS_DIG_SHA256, section->der.data(), section->der.size(),
                                    digest.data());
    if (rc < 0) return tls::gnutls_error(rc).context("digest the host certificate");
    std::string id = "cert-sha256:";
    for (unsigned char byte : digest)
      id += fmt::format("{:02x}", byte);
    return id;
  }
}

} // namespace remote_hosts
