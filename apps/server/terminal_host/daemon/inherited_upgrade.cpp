/*
 * Takes over a descriptor whose number came in an environment variable: the variable is removed,
 * the number checked, and the descriptor returned as owned.
 */
#include "apps/server/terminal_host/daemon/inherited_upgrade.h"

#include <fcntl.h>

#include <charconv>
#include <cstdlib>
#include <string>

namespace terminal_host::daemon {

namespace {
constexpr const char *kVariable = "CALLOVERDINE_LIVE_UPGRADE_FD";
}

core::Result<std::optional<InheritedUpgrade>> InheritedUpgrade::from_environment() {
  const char *value = std::getenv(kVariable);
  if (value == nullptr) return std::optional<InheritedUpgrade>();
  // Copied first, since unsetenv may invalidate the pointer from getenv.
  const std::string text = value;
  ::unsetenv(kVariable);

  int fd = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  // "7x" stops at the x and "-1" parses as negative; both are refused.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || fd < 0) {
    return core::Error("invalid inherited live upgrade socket");
  }
  if (::fcntl(fd, F_GETFD) == -1) return core::Error("inherited live upgrade socket is not open");
  // Ours from now on: no shell started later may inherit it.
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // Owned only after the checks, so a refused number is never closed here.
  return std::optional<InheritedUpgrade>(InheritedUpgrade{storage::UniqueFd(fd)});
}

} // namespace terminal_host::daemon
