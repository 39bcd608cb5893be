/*
 * Builds a self-signed certificate in memory with GnuTLS and writes a localhost one to disk as a
 * certificate and key pair. init_dev_cert compares the paths, generates the pair, creates the
 * directories and then both files, and fills them last, so a failure before the files exist leaves
 * none to remove. From then on a failure unlinks what this call created. GnuTLS calls go through
 * check, which turns a negative code into an error that TRY returns.
 */
#include "client/tls/dev_cert.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <system_error>
#include <vector>

#include "client/tls/gnutls_handles.h"
#include "core/storage/file_io.h"

namespace tls {
namespace {

// Paths compared as written, component by component: repeated separators, a trailing separator
// and "." inside the path make no difference; symbolic links are not resolved.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  // The root counts as a component, so "/a" and "a" differ; "/a//b/./c/" becomes "/", "a", "b",
  // "c".
  if (path.starts_with('/')) out.emplace_back("/");
  bool first = true;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    // Without a slash the rest is the last part; npos + 1 would wrap to 0 and the loop would never
    // end.
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    // A leading "." of a relative path is kept: "./a" and "a" name the same file but are
    // written differently.
    if (!part.empty() && (part != "." || (first && out.empty()))) out.push_back(part);
    first = false;
  }
  return out;
}

core::Status check(int rc) {
  if (rc < 0) return gnutls_error(rc);
  return core::ok();
}

// Days since 1970-01-01 turned into seconds, in UTC whatever the local time zone: 1975-01-01 is
// day 1826, so 1826 * 86400 = 157766400.
time_t utc_midnight(std::chrono::year_month_day day) {
  return static_cast<time_t>(
      std::chrono::sys_seconds(std::chrono::sys_days(day)).time_since_epoch().count());
}

core::Status create_parent(const std::filesystem::path &path) {
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return core::ok();
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) {
    return core::Error::from_error_code(ec).context(
        fmt::format("create certificate directory {}", parent.native()));
  }
  return core::ok();
}

core::Result<storage::UniqueFd> create_new(const std::filesystem::path &path, mode_t mode) {
  // O_EXCL makes the open fail when the path exists, even as a dangling symbolic link, so no
  // present file is opened or cut short.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return core::Error::from_errno(errno);
  return storage::UniqueFd(fd);
}

// The mode given to open is reduced by the umask; fchmod is not, so this makes it exactly 0600.
core::Status restrict_to_owner(int fd) {
  while (::fchmod(fd, 0600) != 0) {
    if (errno != EINTR) return core::Error::from_errno(errno);
  }
  return core::ok();
}

core::Status write_pair(int cert_fd, int key_fd, const SelfSigned &pair) {
  TRY(restrict_to_owner(key_fd).context("restrict private key permissions"));
  TRY(storage::write_all(key_fd, pair.key_pem).context("write private key"));
  TRY(storage::sync(key_fd).context("persist private key"));
  TRY(storage::write_all(cert_fd, pair.cert_pem).context("write certificate"));
  TRY(storage::sync(cert_fd).context("persist certificate"));
  return core::ok();
}

} // namespace

core::Result<SelfSigned> self_signed_certificate(const SelfSignedSubject &subject) {
  if (subject.dns_names.empty()) return core::Error("a certificate needs a DNS name");
  gnutls_x509_privkey_t raw_key = nullptr;
  TRY(check(gnutls_x509_privkey_init(&raw_key)));
  const X509Privkey key(raw_key);
  TRY(check(gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA,
                                         GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0)));

  gnutls_x509_crt_t raw_crt = nullptr;
  TRY(check(gnutls_x509_crt_init(&raw_crt)));
  const X509Crt crt(raw_crt);
  // Version 3 is what allows extensions, and the alternative names below are one.
  TRY(check(gnutls_x509_crt_set_version(crt.get(), 3)));
  // A random positive serial number of 16 bytes.
  std::array<unsigned char, 16> serial{};
  TRY(check(gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size())));
  // Clearing the top bit keeps the DER integer positive; setting the lowest keeps the first byte
  // from being zero: 0x80 becomes 0x01, 0xff becomes 0x7f.
  serial[0] = static_cast<unsigned char>((serial[0] & 0x7f) | 0x01);
  TRY(check(gnutls_x509_crt_set_serial(crt.get(), serial.data(), serial.size())));
  const std::string &common_name = subject.dns_names.front();
  TRY(check(gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0,
                                          common_name.data(), common_name.size())));
  for (const std::string &name : subject.dns_names) {
    TRY(check(gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_DNSNAME, name.data(),
                                                   name.size(), GNUTLS_FSAN_APPEND)));
  }
  for (const std::string &text : subject.ip_addresses) {
    in6_addr address{};
    std::size_t size = sizeof(in6_addr);
    if (::inet_pton(AF_INET6, text.c_str(), &address) != 1) {
      size = sizeof(in_addr);
      if (::inet_pton(AF_INET, text.c_str(), &address) != 1) {
        return core::Error(fmt::format("not an IP address: {}", text));
      }
    }
    TRY(check(gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_IPADDRESS, &address, size,
                                                   GNUTLS_FSAN_APPEND)));
  }
  TRY(check(gnutls_x509_crt_set_activation_time(crt.get(), subject.not_before)));
  TRY(check(gnutls_x509_crt_set_expiration_time(crt.get(), subject.not_after)));
  TRY(check(gnutls_x509_crt_set_key(crt.get(), key.get())));
  // Signing covers the fields set so far, so it comes after all of them; passing the certificate
  // as its own issuer makes it self-signed.
  TRY(check(gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0)));

  GnutlsDatum cert_pem;
  TRY(check(gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_PEM, cert_pem.out())));
  GnutlsDatum cert_der;
  TRY(check(gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, cert_der.out())));
  GnutlsDatum key_pem;
  TRY(check(gnutls_x509_privkey_export2_pkcs8(key.get(), GNUTLS_X509_FMT_PEM, nullptr,
                                              GNUTLS_PKCS_PLAIN, key_pem.out())));
  return SelfSigned{cert_pem.str(), cert_der.str(), key_pem.str()};
}

core::Status init_dev_cert(const std::filesystem::path &cert_path,
                           const std::filesystem::path &key_path) {
  // Paths that differ in text but reach one file, say through a symbolic link, pass this test and
  // fail later at the key's exclusive create.
  if (components(cert_path.native()) == components(key_path.native())) {
    return core::Error("certificate and private key paths must differ");
  }
  using namespace std::chrono;
  const SelfSigned pair =
      TRY(self_signed_certificate({.dns_names = {"localhost"},
                                   .ip_addresses = {},
                                   .not_before = utc_midnight(year{1975} / 1 / 1),
                                   .not_after = utc_midnight(year{4096} / 1 / 1)})
              .context("generate localhost development certificate"));
  TRY(create_parent(cert_path));
  TRY(create_parent(key_path));

  storage::UniqueFd cert_fd = TRY(create_new(cert_path, 0666).with_context([&] {
    return fmt::format("create certificate {} (will not overwrite)", cert_path.native());
  }));
  // The key is private from its first byte on disk: created 0600, never widened and narrowed.
  core::Result<storage::UniqueFd> key_fd = create_new(key_path, 0600);
  if (!key_fd.ok()) {
    // The certificate file is this call's own and goes; the key path is left alone, since a file
    // already there was not made by this call.
    cert_fd.reset();
    ::unlink(cert_path.c_str());
    return std::move(key_fd).error().context(
        fmt::format("create private key {} (will not overwrite)", key_path.native()));
  }
  core::Status written = write_pair(cert_fd.get(), key_fd->get(), pair);
  if (!written.ok()) {
    // Both files were created by this call, so both can go.
    cert_fd.reset();
    key_fd->reset();
    ::unlink(key_path.c_str());
    ::unlink(cert_path.c_str());
  }
  return written;
}

} // namespace tls
