#pragma once
// The program as its own management tool: `init-cert`, `identity show|reset`, `live-upgrade`.
// Each prints its report on standard output and ends; nothing of a daemon is started.

#include <filesystem>
#include <optional>
#include <string>

#include "apps/server/terminal_host/daemon/args.h"
#include "apps/server/terminal_host/live_upgrade/protocol.h"
#include "core/error/result.h"

namespace terminal_host::daemon {

core::Status run_subcommand(const Command &command, const Args &args);

// What `live-upgrade` prints once the new daemon serves: three lines, durations in whole
// milliseconds (a tie goes to the even number).
std::string upgrade_report(const live_upgrade::Done &done);

// The subcommand's own --state-dir, else the one before the subcommand word, else the default.
core::Result<std::filesystem::path>
subcommand_state_dir(const std::optional<std::filesystem::path> &own, const Args &args);

} // namespace terminal_host::daemon
