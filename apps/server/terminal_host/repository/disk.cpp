/*
 * Looks at and reads entries of one worktree through a descriptor held on its folder, and turns
 * file modes into the kinds that comparisons use. look reports kind and size without opening the
 * file; read is told the kind and checks the opened file again, since the path may have changed
 * meanwhile.
 */
#include "apps/server/terminal_host/repository/disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "apps/server/terminal_host/no_follow/no_follow.h"

namespace terminal_host::repository {

// 0100644 masks to 0100000 with the owner's execute bit clear, giving file; 0100755 gives
// executable. Mode 0 falls to the default, so callers handle absence themselves.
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

// The order matters: an untracked path is also absent in the older version, so it must be tested
// before "added".
std::string change_status(Kind older, Kind newer, bool untracked) {
  if (older == Kind::commit || newer == Kind::commit) return "submodule";
  if (untracked) return "untracked";
  if (older == Kind::absent) return "added";
  if (newer == Kind::absent) return "deleted";
  if ((older == Kind::link) != (newer == Kind::link)) return "typechange";
  return "modified";
}

std::optional<WorktreeFolder> WorktreeFolder::open(const std::filesystem::path &folder) {
  // O_PATH gives a starting point for relative lookups without needing read permission on the
  // folder.
  const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return WorktreeFolder(fd);
}

// The source keeps -1, which the destructor skips, so the descriptor is closed once.
WorktreeFolder::WorktreeFolder(WorktreeFolder &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

WorktreeFolder::~WorktreeFolder() {
  if (fd_ >= 0) ::close(fd_);
}

DiskEntry WorktreeFolder::look(std::string_view relative) const {
  std::string name;
  auto dir = no_follow::open_parent(fd_, relative, name);
  // Failures here give a default entry, not an error.
  if (!dir) return {};
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  DiskEntry entry;
  entry.size = static_cast<std::uint64_t>(st.st_size);
  if (S_ISLNK(st.st_mode)) {
    entry.kind = Kind::link;
  } else if (S_ISDIR(st.st_mode)) {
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
  const storage::UniqueFd dir = TRY(no_follow::open_parent(fd_, relative, name));
  std::string out;
  if (kind == Kind::link) {
    // readlinkat cuts silently, so one spare byte reveals an overlong target: with a limit of 10,
    // a result of 11 is refused.
    out.resize(limit + 1);
    const ssize_t n = ::readlinkat(dir.get(), name.c_str(), out.data(), out.size());
    if (n < 0) return core::Error::from_errno(errno);
    if (static_cast<std::size_t>(n) > limit) return core::Error("the link's target is too long");
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  const storage::UniqueFd opened = TRY(no_follow::open_at(dir.get(), name, false));
  const int fd = opened.get();
  struct stat st {};
  // Asked of the open descriptor, so it describes the very file read below.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return core::Error("it is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > limit) return core::Error("the file is too large");
  out.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Error::from_errno(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A file that grew while it was read is cut where its size said, like a snapshot.
  out.resize(std::min(got, static_cast<std::size_t>(st.st_size)));
  return out;
}

} // namespace terminal_host::repository
