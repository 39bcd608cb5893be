/*
 * Takes over the socket whose number an environment variable holds, checking the number before
 * owning the descriptor.
 */
#include "apps/server/terminal_host/live_upgrade/inherited_upgrade.h"

#include <fcntl.h>

#include <charconv>
#include <cstdlib>
#include <string>

namespace terminal_host::live_upgrade {

core::Result<std::optional<InheritedUpgrade>> InheritedUpgrade::from_environment() {
  const char *value = std::getenv(kLiveUpgradeFdVariable);
  if (value == nullptr) return std::optional<InheritedUpgrade>();
  const std::string text = value;
  ::unsetenv(kLiveUpgradeFdVariable);

  int fd = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  // Parsing stops at the first character that is no digit, so "7x" is caught by the end check.
  // Numbers below 3 are the standard streams.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || fd < 3) {
    return core::Error("invalid inherited live upgrade socket");
  }
  // Checked before ownership is taken, so that UniqueFd never closes a number that was not open.
  if (::fcntl(fd, F_GETFD) == -1) return core::Error("inherited live upgrade socket is not open");
  // Ours from now on: no shell started later may inherit it.
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return std::optional<InheritedUpgrade>(InheritedUpgrade{storage::UniqueFd(fd)});
}

} // namespace terminal_host::live_upgrade
