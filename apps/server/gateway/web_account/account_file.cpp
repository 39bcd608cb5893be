/*
 * Turns an account's saved remote hosts into connection targets and stores the account itself as
 * JSON. Reading checks the JSON shape and the socket address syntax; the other host rules are
 * applied by build_targets, which goes through the hosts in list order and writes each certificate
 * to a file that the target names by path. persist serialises the account with the write_json
 * functions and replaces the file. Neither of the two calls the other, and both derive their
 * locations from the account file's path.
 */
#include "apps/server/gateway/web_account/account_file.h"

#include <fcntl.h>
#include <gnutls/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "client/tls/gnutls_handles.h"
#include "client/tls/pem.h"
#include "core/log/log.h"
#include "core/storage/file_io.h"
#include "core/text/siphash.h"

namespace gateway::web_account {
namespace {

namespace fs = std::filesystem;

// Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. "é" is C3 A9:
// C3 counts, A9 masks to 80 and does not, giving 1. Malformed text is not detected.
std::size_t code_points(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++count;
  }
  return count;
}

// Makes every missing folder of `folder` private to the owner; existing ones stay as they are.
core::Status make_private_folder(const fs::path &folder) {
  // A bare file name such as "web.json" has an empty parent path, so there is nothing to make.
  if (folder.empty()) return core::ok();
  fs::path partial;
  for (const fs::path &part : folder) {
    partial /= part;
    // For "/a/b" this tries "/", "/a", then "/a/b", since mkdir makes one level at a time. EEXIST
    // also covers another process making the folder first.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return core::Error::from_errno(errno);
    }
  }
  return core::ok();
}

// Every certificate block of the text must be one a TLS client could trust.
core::Status check_certificates(std::string_view pem_text) {
  tls::pem::Reader reader(pem_text);
  bool found = false;
  for (;;) {
    auto section = TRY(reader.next());
    if (!section) break;
    // Other PEM blocks are passed over, so a text holding just a key ends in the "required" error
    // below.
    if (section->kind != tls::pem::Kind::certificate) continue;
    found = true;
    gnutls_x509_crt_t raw = nullptr;
    if (const int rc = gnutls_x509_crt_init(&raw); rc < 0) return tls::gnutls_error(rc);
    // Ownership is taken before the import, so the early return on a bad certificate releases the
    // handle too.
    const tls::X509Crt crt(raw);
    // The datum borrows the section's bytes, so the section must outlive the import.
    const gnutls_datum_t der{section->der.data(), static_cast<unsigned>(section->der.size())};
    if (const int rc = gnutls_x509_crt_import(crt.get(), &der, GNUTLS_X509_FMT_DER); rc < 0) {
      return tls::gnutls_error(rc).context("Invalid daemon certificate.");
    }
  }
  if (!found) return core::Error("A PEM daemon certificate is required.");
  return core::ok();
}

core::Status write_certificate(const fs::path &file, std::string_view pem_text) {
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link. O_TRUNC drops
  // old content, so rewriting an existing certificate leaves no stale tail.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return core::Error::from_errno(errno);
  const storage::UniqueFd owned(fd);
  return storage::write_all(fd, pem_text);
}

} // namespace

// Sets no upper length; build_targets adds the limit of 64.
bool is_host_id_text(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

bool is_token_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool read_socket_address(core::json::Reader &r, SocketAddress &out) {
  std::string text;
  if (!r.read_string(text)) return false;
  const auto parsed = terminal_host::daemon::parse_socket_address(text);
  // The output is assigned only after a successful parse, so bad syntax leaves it as it was.
  if (!parsed) return r.fail("invalid socket address syntax");
  out = *parsed;
  return true;
}

bool read_json(core::json::Reader &r, SavedRemoteHost &v) {
  return r.read_struct("SavedRemoteHost",
                       {
                           core::json::field("id", v.id),
                           core::json::field("label", v.label),
                           core::json::field("server", v.server, read_socket_address),
                           core::json::field("server_name", v.server_name),
                           core::json::field("certificate_pem", v.certificate_pem),
                           core::json::field("auth_token", v.auth_token),
                       });
}

// The keys must match those in read_json, and the address goes out as text because
// read_socket_address expects a string.
void write_json(core::json::Writer &w, const SavedRemoteHost &v) {
  w.begin_object();
  w.field("id", v.id);
  w.field("label", v.label);
  w.field("server", v.server.to_string());
  w.field("server_name", v.server_name);
  w.field("certificate_pem", v.certificate_pem);
  w.field("auth_token", v.auth_token);
  w.end_object();
}

bool read_json(core::json::Reader &r, AccountData &v) {
  return r.read_struct("AccountData", {
                                          core::json::field("version", v.version),
                                          core::json::field("username", v.username),
                                          core::json::field("password", v.password),
                                          core::json::field("connections", v.connections),
                                      });
}

void write_json(core::json::Writer &w, const AccountData &v) {
  w.begin_object();
  w.field("version", v.version);
  w.field("username", v.username);
  w.field("password", v.password);
  w.field("connections", v.connections);
  w.end_object();
}

// Replaces the last extension or adds one, so "web.json" and "web" both give "web.certificates"
// and would share that folder.
fs::path certificates_folder(const fs::path &account_file) {
  fs::path folder = account_file;
  folder.replace_extension("certificates");
  return folder;
}

// The name follows from the content: hosts with the same PEM text share one file, and a changed
// text gets a new name. Zero padding keeps the width fixed, so a hash of 0x1a2b gives
// "0000000000001a2b.pem".
std::string certificate_file_name(std::string_view pem_text) {
  return fmt::format("{:016x}.pem", core::siphash13({pem_text, "\xff"}));
}

// Stops at the first bad host; certificate files already written for earlier hosts stay on disk.
core::Result<Targets> build_targets(const fs::path &account_file,
                                    const std::vector<SavedRemoteHost> &hosts) {
  if (hosts.size() > kMaxRemoteHosts) {
    return core::Error("An account supports up to 16 remote hosts.");
  }
  const fs::path folder = certificates_folder(account_file);
  // Must come before the loop, because opening a certificate file does not create its folder.
  TRY(make_private_folder(folder));
  Targets targets;
  for (const SavedRemoteHost &host : hosts) {
    if (host.id.size() > 64 || !is_host_id_text(host.id))
      return core::Error("Invalid remote host ID.");
    // Characters are counted, not bytes: 120 times "é" is 240 bytes and still passes.
    const std::size_t label = code_points(host.label);
    if (label < 1 || label > 120) {
      return core::Error("A remote host name is required (up to 120 characters).");
    }
    if (host.server_name.empty()) return core::Error("A server name is required.");
    if (!is_token_text(host.auth_token)) return core::Error("Invalid daemon token.");
    // Checked before writing, so a text that fails never reaches the folder.
    TRY(check_certificates(host.certificate_pem));
    const fs::path file = folder / certificate_file_name(host.certificate_pem);
    TRY(write_certificate(file, host.certificate_pem));
    shared_client::ClientConfig config{host.server.udp(), host.server_name, file, host.auth_token};
    // emplace leaves an existing entry alone and reports false, which exposes a repeated id.
    if (!targets.emplace(host.id, std::move(config)).second) {
      return core::Error("Duplicate remote host ID.");
    }
  }
  return targets;
}

core::Result<storage::WriteOutcome> persist(const fs::path &account_file, const AccountData &data) {
  const fs::path parent = account_file.parent_path();
  TRY(make_private_folder(parent));
  // Serialising comes before the write, so a failure here leaves the account file untouched.
  const std::string text = TRY(core::json::to_string(data, core::json::Layout::Pretty));
  auto written = storage::atomic_write(account_file, text).context("save browser account");
  // The replacement has already succeeded at this point, so the warning is logged and the outcome
  // is still returned as a success.
  if (written && written->folder_sync_warning) {
    kLog.warn("persist browser account directory error=\"{}\"",
              written->folder_sync_warning->message());
  }
  return written;
}

} // namespace gateway::web_account
