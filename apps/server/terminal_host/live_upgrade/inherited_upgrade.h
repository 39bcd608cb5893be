#pragma once
// The hand-over channel a previous daemon passes to its successor in a live upgrade: the socket
// descriptor named by CALLOVERDINE_LIVE_UPGRADE_FD. The variable is read and removed first thing,
// so that no shell ever inherits it and a bad value stops the start.

#include <optional>

#include "core/storage/unique_fd.h"
#include "core/error/result.h"

namespace terminal_host::live_upgrade {

inline constexpr const char *kLiveUpgradeFdVariable = "CALLOVERDINE_LIVE_UPGRADE_FD";

struct InheritedUpgrade {
  storage::UniqueFd socket;

  // Reads and removes the variable. Call while the process has one thread. Nothing when unset.
  // Errors: "invalid inherited live upgrade socket" (not a descriptor number of 3 or more), "inherited live
  // upgrade socket is not open".
  static core::Result<std::optional<InheritedUpgrade>> from_environment();
};

} // namespace terminal_host::live_upgrade
