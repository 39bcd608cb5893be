/*
 * Does the file-level work of a save: finds the target, reads the present file and prepares its
 * replacement. resolve gives the canonical target, read_current checks and reads a file through an
 * open folder, and fill puts the text and the old metadata into a temporary file made by the
 * caller. The descriptor in Current ties the last two together, so the metadata copied belongs to
 * the file that was read. Nothing here renames or removes a file.
 */
#include "apps/server/terminal_host/files/write/disk.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "apps/server/terminal_host/files/read.h"
#include "apps/server/terminal_host/files/write/revision.h"
#include "apps/server/terminal_host/repository/sides.h"
#include "core/text/fit_text.h"

namespace terminal_host::files::write {
namespace {

std::error_code errno_code() { return {errno, std::system_category()}; }

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t wrote = ::write(fd, text.data(), text.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) return false;
    if (wrote == 0) {
      errno = EIO; // a write that takes nothing would loop for ever
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

int sync_fd(int fd) {
  int rc;
  do rc = ::fsync(fd);
  while (rc != 0 && errno == EINTR);
  return rc;
}

} // namespace

Refused Refused::failed(std::error_code error) { return because(cannot("save this file", error)); }
Refused Refused::failed(const core::Error &error) {
  return because(cannot("save this file", error));
}

Outcome<Target> resolve(const std::filesystem::path &folder, std::string_view path) {
  std::error_code error;
  // canonical follows links, so for a link that stays within the folder the save replaces the file
  // it leads to, and the link remains.
  auto real = std::filesystem::canonical(folder / path, error);
  if (error == std::errc::no_such_file_or_directory) return Refused::because(kGone);
  if (error) return Refused::failed(error);
  if (!within(folder, real) || real == folder) return Refused::because(kLinkOutside);
  struct stat meta {};
  if (::stat(real.c_str(), &meta) != 0) return Refused::failed(errno_code());
  if (!S_ISREG(meta.st_mode)) return Refused::because(kNotAFileToSave);
  return Target{folder, std::string(path), std::move(real)};
}

namespace disk {

Outcome<Current> read_current(int dir, const std::string &name) {
  Current current;
  current.fd.reset(::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!current.fd) {
    if (errno == ELOOP) return Refused::because(kMoved);
    if (errno == ENOENT) return Refused::because(kGone);
    return Refused::failed(errno_code());
  }
  if (::fstat(current.fd.get(), &current.meta) != 0) return Refused::failed(errno_code());
  if (!S_ISREG(current.meta.st_mode)) return Refused::because(kNotAFileToSave);
  // A rename changes one name only, so the file's other hard links would keep the old text.
  if (current.meta.st_nlink >= 2) return Refused::because(kHardLinks);
  if (static_cast<std::uint64_t>(current.meta.st_size) > kSaveLimit) {
    return Refused::because(kTooLarge);
  }
  // The spare byte lets an unchanged file end without growing the buffer: 100 bytes fill 100 of
  // 101 and the next read returns 0. If all 101 fill, the buffer grows to 203, and never beyond
  // one byte over kSaveLimit, enough to see that the file is too large.
  current.bytes.resize(static_cast<std::size_t>(current.meta.st_size) + 1);
  std::size_t held = 0;
  for (;;) {
    if (held == current.bytes.size()) {
      if (held > kSaveLimit) break;
      current.bytes.resize(std::min(held * 2 + 1, kSaveLimit + 1));
    }
    const ssize_t got = ::read(current.fd.get(), current.bytes.data() + held,
                               current.bytes.size() - held);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Refused::failed(errno_code());
    if (got == 0) break;
    held += static_cast<std::size_t>(got);
  }
  current.bytes.resize(held);
  if (held > kSaveLimit) return Refused::because(kTooLarge);
  if (!core::is_valid_utf8(current.bytes) || repository::diff::is_binary(current.bytes)) {
    return Refused::because(kNotText);
  }
  return current;
}

core::Result<std::string> attribute(int fd, const char *name) {
  const ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
  if (size < 0) return core::Error::from_errno(errno);
  std::string value(static_cast<std::size_t>(size), '\0');
  const ssize_t got = ::fgetxattr(fd, name, value.data(), value.size());
  if (got < 0) return core::Error::from_errno(errno);
  // The value may have shrunk between the two calls. For an empty one the second call has size 0
  // and again returns only a length, so the smaller figure is kept.
  value.resize(std::min(value.size(), static_cast<std::size_t>(got)));
  return value;
}

Outcome<std::monostate> fill(int fd, std::string_view text, const Current &current) {
  if (!write_all(fd, text)) return Refused::failed(errno_code());
  struct stat made {};
  if (::fstat(fd, &made) != 0) return Refused::failed(errno_code());
  const auto &old = current.meta;
  if (made.st_uid != old.st_uid || made.st_gid != old.st_gid) {
    const uid_t owner = made.st_uid != old.st_uid ? old.st_uid : static_cast<uid_t>(-1);
    const gid_t group = made.st_gid != old.st_gid ? old.st_gid : static_cast<gid_t>(-1);
    if (::fchown(fd, owner, group) != 0) return Refused::because(kOwner);
  }
  // Comes after fchown, which can clear the set-user-ID and set-group-ID bits that 07777 includes.
  if (::fchmod(fd, old.st_mode & 07777) != 0) return Refused::failed(errno_code());

  const int from = current.fd.get();
  ssize_t size = ::flistxattr(from, nullptr, 0);
  // A file system without extended attributes has none to lose, so the save goes on.
  if (size < 0 && (errno == ENOTSUP || errno == ENOSYS)) size = 0;
  if (size < 0) return Refused::because(kAttributes);
  std::string names(static_cast<std::size_t>(size), '\0');
  if (size > 0) {
    const ssize_t got = ::flistxattr(from, names.data(), names.size());
    if (got < 0) return Refused::because(kAttributes);
    names.resize(static_cast<std::size_t>(got));
  }
  for (std::size_t at = 0; at < names.size();) {
    // Each name in the list ends with a NUL: for "user.a" and "user.b" the first ends at 6, the
    // second runs from 7 to 13, and 14 ends the loop.
    const std::size_t end = std::min(names.find('\0', at), names.size());
    const std::string name = names.substr(at, end - at);
    at = end + 1;
    if (name.empty()) continue;
    auto value = attribute(from, name.c_str());
    if (!value) return Refused::because(kAttributes);
    // An equal value already there is left alone, since setting it may need a right this process
    // lacks.
    if (auto present = attribute(fd, name.c_str()); present && *present == *value) continue;
    if (::fsetxattr(fd, name.c_str(), value->data(), value->size(), 0) != 0) {
      return Refused::because(kAttributes);
    }
  }
  // Flushed before the caller's rename, so that after a crash the name does not lead to text that
  // never reached the disk.
  if (sync_fd(fd) != 0) return Refused::failed(errno_code());
  return std::monostate{};
}

} // namespace disk
} // namespace terminal_host::files::write
