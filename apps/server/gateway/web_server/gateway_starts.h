#pragma once
// The gateway's two starts as the daemon's program is handed them.

#include "apps/server/terminal_host/daemon/browser_gateway.h"

namespace gateway::web_server {

terminal_host::daemon::GatewayStarts gateway_starts();

} // namespace gateway::web_server
