#pragma once
// The folder in which the daemon keeps its state when the command line names none.

#include <filesystem>

#include "core/error/result.h"

namespace local_host {

// `$XDG_STATE_HOME/calloverdine`, else `$HOME/.local/state/calloverdine`. `HOME` is required in
// every case ("home directory is unavailable"). Reads the environment only: the folder is
// neither created nor inspected.
core::Result<std::filesystem::path> state_directory();

} // namespace local_host
