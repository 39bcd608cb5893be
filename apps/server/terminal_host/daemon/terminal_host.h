#pragma once
// The terminal host mode: the start-up in its fixed order, the banner, the wait for a stop signal
// and the stop in its fixed order.

#include <boost/asio/awaitable.hpp>

#include <optional>

#include "apps/server/terminal_host/daemon/args.h"
#include "apps/server/terminal_host/daemon/browser_gateway.h"
#include "apps/server/terminal_host/live_upgrade/inherited_upgrade.h"
#include "core/error/result.h"

namespace terminal_host::daemon {

// Success also when another process holds the state directory's lock (then nothing is printed).
boost::asio::awaitable<core::Status> run_terminal_host(const Args &args,
                                                       std::optional<live_upgrade::InheritedUpgrade> inherited,
                                                       const GatewayStarts &gateway);

// Whether the stop left work behind that had not ended in time (a blocking job stuck in a call
// that never returns): the process must then end at once, without running its exit handlers
// under that work.
bool stop_abandoned_work();

} // namespace terminal_host::daemon
