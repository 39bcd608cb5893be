#pragma once
// The standalone browser gateway (`--web-hosts FILE`): the gateway alone, for the daemons of a
// hosts registry file. No terminal, native service, lock or state directory.

#include <boost/asio/awaitable.hpp>

#include "apps/server/terminal_host/daemon/args.h"
#include "apps/server/terminal_host/daemon/browser_gateway.h"
#include "core/error/result.h"

namespace terminal_host::daemon {

// Loads the registry, then the token (made when missing), binds, prints "Browser gateway: {url}"
// and serves until SIGINT or SIGTERM; the gateway's shutdown is the result. A start that fails
// leaves no token or account file behind that it made.
boost::asio::awaitable<core::Status> run_standalone_gateway(const Args &args,
                                                            const GatewayStarts &gateway);

} // namespace terminal_host::daemon
