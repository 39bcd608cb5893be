#include "apps/server/terminal_host/no_follow/no_follow.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace terminal_host::no_follow {

core::Result<storage::UniqueFd> open_at(int dir, std::string_view name, bool directory) {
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
  storage::UniqueFd start(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!start) return core::Error::from_errno(errno);
  return open_within(std::move(start), folders, true);
}

} // namespace terminal_host::no_follow
