#pragma once
// The program's spine: take over an inherited upgrade channel, parse the command line, set up
// logging, build the one event loop and run exactly one mode on it (a subcommand, the standalone
// browser gateway, or the terminal host), then turn the run's result into the exit status.
//
// Exit statuses: 0 for success and for help; 2 for a command line the parser refuses; 1 for any
// other error, after "Error: " and the error with its causes on standard error.

#include <boost/asio/awaitable.hpp>

#include <optional>

#include "apps/server/terminal_host/daemon/args.h"
#include "apps/server/terminal_host/daemon/browser_gateway.h"
#include "apps/server/terminal_host/live_upgrade/inherited_upgrade.h"
#include "core/error/result.h"

namespace terminal_host::daemon {

int program_main(int argc, char **argv, const GatewayStarts &gateway);

// The mode chosen in this order: a subcommand, then --web-hosts, then the terminal host.
boost::asio::awaitable<core::Status> run(Args args, std::optional<live_upgrade::InheritedUpgrade> inherited,
                                         const GatewayStarts &gateway);

// Colours stay on unless NO_COLOR holds non-empty UTF-8 text.
bool colours_from_env(const char *no_color);

} // namespace terminal_host::daemon
