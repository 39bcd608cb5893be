#pragma once
// The program as its own management tool: `init-cert`, `identity show|reset`, `live-upgrade`.
// Each prints its report on standard output and ends; nothing of a daemon is started.

#include <filesystem>
#include <optional>

#include "apps/server/terminal_host/daemon/args.h"
#include "core/error/result.h"

namespace terminal_host::daemon {

core::Status run_subcommand(const Command &command, const Args &args);

// The subcommand's own --state-dir, else the one before the subcommand word, else the default.
core::Result<std::filesystem::path>
subcommand_state_dir(const std::optional<std::filesystem::path> &own, const Args &args);

} // namespace terminal_host::daemon
