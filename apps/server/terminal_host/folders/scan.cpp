/*
 * Lists one folder and returns its entries sorted by name, with the ignore rules in force for
 * them. Names noticed while listing decide afterwards whether the folder is passed over as a cache
 * and whether it starts a new chain of rules. No result means that the folder could not be opened,
 * lies on another device than expected or is tagged as a cache.
 */
#include "apps/server/terminal_host/folders/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "apps/server/terminal_host/repository/place.h"
#include "core/text/fit_text.h"

namespace terminal_host::folders {

namespace {

mode_t type_of_dirent(unsigned char type) {
  switch (type) {
  case DT_DIR: return S_IFDIR;
  case DT_REG: return S_IFREG;
  case DT_LNK: return S_IFLNK;
  case DT_FIFO: return S_IFIFO;
  case DT_SOCK: return S_IFSOCK;
  case DT_CHR: return S_IFCHR;
  case DT_BLK: return S_IFBLK;
  default: return 0;
  }
}

struct ScanDirCloser {
  void operator()(DIR *dir) const { ::closedir(dir); }
};

} // namespace

bool leads_to_folder(const std::filesystem::path &path) {
  // `stat` follows links, so a link to a folder counts and a broken one does not.
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<Scanned> scan(const Pending &pending, const std::optional<std::filesystem::path> &stop) {
  const int fd = ::open(pending.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<DIR, ScanDirCloser> dir(::fdopendir(fd));
  // On success the stream owns `fd` and closes it; only a failure leaves that to this code.
  if (!dir) {
    ::close(fd);
    return std::nullopt;
  }
  struct stat own{};
  if (::fstat(fd, &own) != 0 || own.st_dev != pending.device) return std::nullopt;

  Scanned scanned;
  bool cache = false, gitignore_file = false, git = false;
  while (const dirent *entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!core::is_valid_utf8(name)) continue;
    mode_t type = type_of_dirent(entry->d_type);
    // Some file systems do not report a type here, so the entry is asked directly, without
    // following a link.
    if (type == 0) {
      struct stat st{};
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = st.st_mode & S_IFMT;
    }
    if (name == "CACHEDIR.TAG" && type == S_IFREG) cache = true;
    if (name == ".gitignore" && type == S_IFREG) gitignore_file = true;
    if (name == ".git") git = true;
    scanned.entries.push_back({std::string(name), type});
  }
  if (cache) return std::nullopt;
  // `.git` may be of any type; the costlier repository check runs only when that name was seen.
  const bool repository =
      git && (!stop || pending.path != *stop) && repository::holds_repository(pending.path);
  std::sort(scanned.entries.begin(), scanned.entries.end(),
            [](const ScanEntry &a, const ScanEntry &b) { return a.name < b.name; });
  scanned.rules = rules_at(pending.path, pending.rules, repository, gitignore_file);
  return scanned;
}

} // namespace terminal_host::folders
