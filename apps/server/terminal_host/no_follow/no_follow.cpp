/*
 * Opens files one path component at a time and reads small files whole, handing failures back as
 * error results. `open_parent` splits a relative path and passes its folders to `open_within`,
 * which walks them through `open_at`, each opened folder being the base for the next. `read_small`
 * stands apart: it opens a full path in one call, so only a link in the last component is refused.
 */
#include "apps/server/terminal_host/no_follow/no_follow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace terminal_host::no_follow {

core::Result<storage::UniqueFd> open_at(int dir, std::string_view name, bool directory) {
  // `c_str()` below ends at the first zero byte, so without this check "a\0b" would open "a".
  if (name.find('\0') != std::string_view::npos) {
    return core::Error::with_payload(std::make_error_code(std::errc::invalid_argument),
                                     "a name holds a zero byte");
  }
  const std::string text(name);
  int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (directory) flags |= O_DIRECTORY;
  int fd;
  do {
    fd = ::openat(dir, text.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return core::Error::from_errno(errno);
  return storage::UniqueFd(fd);
}

core::Result<storage::UniqueFd> open_within(storage::UniqueFd dir,
                                            const std::vector<std::string>& components,
                                            bool last_directory) {
  storage::UniqueFd current = std::move(dir);
  for (std::size_t i = 0; i < components.size(); ++i) {
    const bool last = i + 1 == components.size();
    // Each step closes the folder it came from, whatever happens.
    current = TRY(open_at(current.get(), components[i], !last || last_directory));
  }
  return current;
}

// For "a/b/c" the loop collects "a" and "b" and leaves "c" in `name`. A leading, doubled or
// trailing slash gives an empty part and fails. `name` is set before any folder is opened, so it
// may hold a value even when the call fails.
core::Result<storage::UniqueFd> open_parent(int dir, std::string_view relative, std::string& name) {
  std::vector<std::string> folders;
  for (;;) {
    const std::size_t slash = relative.find('/');
    const std::string_view part = relative.substr(0, slash);
    if (part.empty() || part == "." || part == "..") {
      return core::Error::with_payload(std::make_error_code(std::errc::invalid_argument),
                                       "a path must name a file beneath its folder");
    }
    if (slash == std::string_view::npos) {
      name.assign(part);
      break;
    }
    folders.emplace_back(part);
    relative.remove_prefix(slash + 1);
  }
  // `open_within` closes the folder it is given, so it gets a duplicate and the caller's `dir`
  // stays open.
  storage::UniqueFd start(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!start) return core::Error::from_errno(errno);
  return open_within(std::move(start), folders, true);
}

core::Result<std::string> read_small(const std::filesystem::path &path, std::size_t limit) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return core::Error::from_errno(errno);
  const storage::UniqueFd file(fd);
  struct stat meta {};
  // Asking the open descriptor, not the path, makes the type check apply to the very file that is
  // read.
  if (::fstat(fd, &meta) != 0) return core::Error::from_errno(errno);
  if (!S_ISREG(meta.st_mode)) {
    return core::Error::with_payload(std::make_error_code(std::errc::invalid_argument),
                                     "not a regular file");
  }
  // One byte more than the limit tells a file that is too large from one that just fits, also
  // when it grew after the metadata was read.
  std::string text(std::min<std::size_t>(static_cast<std::size_t>(meta.st_size), limit) + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Error::from_errno(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    // A full buffer within the limit means the file outgrew its reported size. With limit 10 and
    // size 4 the buffer is 5 bytes; a fifth byte read grows it to 11, and an eleventh ends the
    // loop as too large.
    if (got == text.size() && got <= limit) text.resize(std::min(limit, text.size() * 2) + 1);
  }
  if (got > limit) {
    return core::Error::with_payload(std::make_error_code(std::errc::file_too_large),
                                     "the file is larger than " + std::to_string(limit) + " bytes");
  }
  text.resize(got);
  return text;
}

} // namespace terminal_host::no_follow
