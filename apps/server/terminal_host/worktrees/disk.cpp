/*
 * Looks up and reads single entries of a worktree relative to one open folder handle, and sorts
 * them into the kinds and status words used for changes. look and read both go through parent,
 * which opens the entry's folder without following links; they then act on the last name alone and
 * close that handle themselves.
 */
#include "apps/server/terminal_host/worktrees/disk.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace terminal_host::worktrees {

// Only the type bits choose the case, then the owner's execute bit splits regular files: 0100755
// gives executable, 0100644 gives file. Git's submodule mode 0160000 falls to the default, commit.
Kind kind_of_mode(std::uint32_t mode) {
  switch (mode & 0170000) {
  case 0040000:
  case 0140000:
    return Kind::tree;
  case 0120000:
    return Kind::link;
  case 0100000:
    return (mode & 0100) != 0 ? Kind::executable : Kind::file;
  default:
    return Kind::commit;
  }
}

// The order of the tests decides: a submodule on either side wins over untracked, added and
// deleted. Only a change to or from a link is a typechange; file to executable is "modified".
std::string change_status(Kind older, Kind newer, bool untracked) {
  if (older == Kind::commit || newer == Kind::commit) return "submodule";
  if (untracked) return "untracked";
  if (older == Kind::absent) return "added";
  if (newer == Kind::absent) return "deleted";
  if ((older == Kind::link) != (newer == Kind::link)) return "typechange";
  return "modified";
}

std::optional<WorktreeFolder> WorktreeFolder::open(const std::filesystem::path &folder) {
  const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return WorktreeFolder(fd);
}

WorktreeFolder::WorktreeFolder(WorktreeFolder &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

WorktreeFolder::~WorktreeFolder() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns a new descriptor that the caller must close, or a negative value. "src/a.txt" opens
// "src" and gives the name "a.txt"; a bare "a.txt" duplicates fd_, so callers can close the result
// in both cases.
int WorktreeFolder::parent(std::string_view relative, std::string &name) const {
  const std::size_t slash = relative.rfind('/');
  name.assign(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
  if (name.empty() || name == "." || name == "..") return -1;
  if (slash == std::string_view::npos) return ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  const std::string folder(relative.substr(0, slash));
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  // Makes the kernel refuse a path that leaves the worktree through ".." or an absolute path, or
  // that has a link among its folders.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, fd_, folder.c_str(), &how, sizeof how));
}

DiskEntry WorktreeFolder::look(std::string_view relative) const {
  std::string name;
  const int dir = parent(relative, name);
  if (dir < 0) return {};
  struct stat st {};
  const bool found = ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  ::close(dir);
  if (!found) return {};
  DiskEntry entry;
  entry.size = static_cast<std::uint64_t>(st.st_size);
  if (S_ISLNK(st.st_mode)) {
    entry.kind = Kind::link;
  } else if (S_ISDIR(st.st_mode)) {
    // A folder standing where an entry is expected gets the kind that kind_of_mode gives a
    // submodule.
    entry.kind = Kind::commit;
    entry.size = 0;
  } else {
    entry.kind = (st.st_mode & 0111) != 0 ? Kind::executable : Kind::file;
    entry.special = !S_ISREG(st.st_mode);
    if (entry.special) entry.size = 0;
  }
  return entry;
}

core::Result<std::string> WorktreeFolder::read(std::string_view relative, Kind kind,
                                               std::size_t limit) const {
  std::string name;
  const int dir = parent(relative, name);
  if (dir < 0) return core::Error::from_errno(errno);
  std::string out;
  if (kind == Kind::link) {
    // readlinkat cuts a long target silently, so one spare byte reveals it: with a limit of 10, a
    // result of 11 means too long.
    out.resize(limit + 1);
    const ssize_t n = ::readlinkat(dir, name.c_str(), out.data(), out.size());
    const int err = errno;
    ::close(dir);
    if (n < 0) return core::Error::from_errno(err);
    if (static_cast<std::size_t>(n) > limit) return core::Error("the link's target is too long");
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and O_NOFOLLOW fails if
  // the name is now a link. The type and size are then checked on the opened descriptor, so they
  // belong to the file that is read.
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  const int open_err = errno;
  ::close(dir);
  if (fd < 0) return core::Error::from_errno(open_err);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return core::Error("it is not a regular file");
  }
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    ::close(fd);
    return core::Error("the file is too large");
  }
  // The extra byte lets an unchanged file reach end of file inside the loop. For a size of 5 the
  // buffer is 6: a file grown to 8 yields 6 bytes and is cut to 5, while one shrunk to 3 yields 3.
  out.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) break;
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return core::Error::from_errno(err);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // A file that grew while it was read is cut where its size said, like a snapshot.
  out.resize(std::min(got, static_cast<std::size_t>(st.st_size)));
  return out;
}

} // namespace terminal_host::worktrees
