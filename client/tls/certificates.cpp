/*
 * Turns PEM files and texts into DER certificates, finds the private key of a key file, and
 * encodes both back to PEM. Certificate input is walked to its end, so a malformed section
 * anywhere in it fails the whole read; the key search stops at its first match. load_certified_key
 * joins the two and passes on just the chosen sections, freshly encoded.
 */
#include "client/tls/certificates.h"

#include "core/storage/file_io.h"

namespace tls {
namespace {

// Every certificate of a PEM text, in order (possibly none).
core::Result<std::vector<Der>> parse_certificates(std::string_view text) {
  std::vector<Der> out;
  pem::Reader reader(text);
  for (;;) {
    std::optional<pem::Section> section = TRY(reader.next().context("parse PEM certificate"));
    if (!section) return out;
    if (section->kind == pem::Kind::certificate) out.push_back(std::move(section->der));
  }
}

core::Result<pem::Section> read_private_key(const std::filesystem::path &path) {
  storage::UniqueFd fd = TRY(storage::open_read_only(path).with_context(
      [&] { return fmt::format("open private key {}", path.native()); }));
  const std::string text = TRY(storage::read_all(fd.get()).context("parse PEM private key"));
  pem::Reader reader(text);
  for (;;) {
    std::optional<pem::Section> section = TRY(reader.next().context("parse PEM private key"));
    if (!section) return core::Error("private key file contains no supported PEM private key");
    // Sections of other kinds are passed over, so a file with EC PARAMETERS before EC PRIVATE KEY
    // still works, and nothing after the key is parsed.
    if (section->is_private_key()) return std::move(*section);
  }
}

} // namespace

core::Result<std::vector<Der>> read_certificates(const std::filesystem::path &path) {
  storage::UniqueFd fd = TRY(storage::open_read_only(path).with_context(
      [&] { return fmt::format("open certificate {}", path.native()); }));
  const std::string text = TRY(storage::read_all(fd.get()).context("parse PEM certificate"));
  std::vector<Der> certificates = TRY(parse_certificates(text));
  // An empty file or one with only keys parses without error, so emptiness has to be caught here.
  if (certificates.empty()) return core::Error("certificate file contains no PEM certificates");
  return certificates;
}

core::Result<std::vector<Der>> certificates_to_trust(std::string_view pem_text) {
  std::vector<Der> certificates = TRY(parse_certificates(pem_text));
  if (certificates.empty()) return core::Error("no PEM certificate to trust");
  return certificates;
}

core::Result<CertifiedKey> load_certified_key(const std::filesystem::path &cert_path,
                                              const std::filesystem::path &key_path) {
  const std::vector<Der> chain = TRY(read_certificates(cert_path));
  const pem::Section key = TRY(read_private_key(key_path));
  // The key keeps its own label, because that names the format of the DER bytes under it.
  return CertifiedKey{certificates_pem(chain), pem::encode(key.label, key.der)};
}

std::string certificates_pem(const std::vector<Der> &certificates) {
  std::string out;
  for (const Der &der : certificates)
    out += pem::encode("CERTIFICATE", der);
  return out;
}

} // namespace tls
