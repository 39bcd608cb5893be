/*
 * Reads process facts from /proc and from process descriptors without waiting for any process.
 * `adopted_has_exited` asks the descriptor when there is one, and otherwise combines a signal
 * probe with the state field that `proc_stat_tail` and `fields` extract.
 */
#include "apps/server/terminal_host/process/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

namespace terminal_host::process {

std::optional<std::string> read_proc_file(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    // Reads until 0 bytes come back, since /proc files do not report a usable size beforehand.
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::optional<std::string> proc_stat_tail(pid_t pid) {
  auto stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // The command name may itself contain ")": "7 (a) b) S 1" must give " S 1", so the last one is
  // sought.
  const std::size_t paren = stat->rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  return stat->substr(paren + 1);
}

std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
      ++at;
    const std::size_t start = at;
    while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at])))
      ++at;
    if (at > start) out.push_back(text.substr(start, at - start));
  }
  return out;
}

bool poll_readable(int fd) {
  struct pollfd p {
    fd, POLLIN, 0
  };
  return ::poll(&p, 1, 0) > 0;
}

bool adopted_has_exited(pid_t pid, int pidfd) {
  if (pidfd >= 0) return poll_readable(pidfd);
  if (pid < 0) return true;
  // Signal 0 only probes. EPERM means the process exists, so ESRCH alone counts as gone.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  auto tail = proc_stat_tail(pid);
  if (!tail) return false;
  auto f = fields(*tail);
  return !f.empty() && f[0] == "Z";
}

} // namespace terminal_host::process
