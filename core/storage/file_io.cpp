/*
 * Reads and writes whole files through POSIX descriptors, turning a failed call into an Error made
 * from errno. read_file keeps the descriptor in a UniqueFd while read_all drains it, so it closes
 * on return; functions given a bare fd leave it open.
 */
#include "core/storage/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace storage {

core::Result<UniqueFd> open_read_only(const std::filesystem::path &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Error::from_errno(errno);
  return UniqueFd(fd);
}

// One below max_size(), so the extra byte read past the limit still fits in a string.
core::Result<std::string> read_all(int fd) { return read_all(fd, std::string().max_size() - 1); }

core::Result<std::string> read_all(int fd, std::size_t limit) {
  std::string out;
  char buffer[16384];
  while (out.size() <= limit) {
    // Never more than one byte past the limit: that byte is what tells a larger file.
    const std::size_t room = limit - out.size();
    // With limit 10 and 4 bytes held, room is 6 and 7 bytes are asked for, so the text ends at 11
    // at most.
    const ssize_t n = ::read(fd, buffer, room < sizeof buffer ? room + 1 : sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Error::from_errno(errno);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

core::Result<std::string> read_file(const std::filesystem::path &path) {
  UniqueFd fd = TRY(open_read_only(path));
  return read_all(fd.get());
}

core::Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Error::from_errno(errno);
    }
    // Without this, a write that takes nothing would repeat forever.
    if (n == 0) return core::Error("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return core::ok();
}

core::Status sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return core::Error::from_errno(errno);
  }
  return core::ok();
}

} // namespace storage
