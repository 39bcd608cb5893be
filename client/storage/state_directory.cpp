#include "client/storage/state_directory.h"

#include <cstdlib>

namespace local_host {
namespace {

// An empty variable counts as unset: it would turn the state folder into a path relative to
// whatever folder the daemon was started in.
const char *variable(const char *name) {
  const char *value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

} // namespace

core::Result<std::filesystem::path> state_directory() {
  const char *home = variable("HOME");
  if (home == nullptr) return core::Error("home directory is unavailable");
  const char *xdg_state_home = variable("XDG_STATE_HOME");
  const std::filesystem::path base = xdg_state_home != nullptr
                                         ? std::filesystem::path(xdg_state_home)
                                         : std::filesystem::path(home) / ".local/state";
  return base / "calloverdine";
}

} // namespace local_host
