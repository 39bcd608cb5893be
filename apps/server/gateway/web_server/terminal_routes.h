#pragma once
// The WebSocket fallback of browser terminal sessions: GET "/terminal" (the default host),
// "/connect/terminal" (connect mode only) and "/hosts/{id}/terminal", each asking for a WebSocket
// upgrade. A handshake is checked, the target resolved and the Origin required (an allowed or
// loopback one) before the 101 answer; the session then waits for its HELLO among the pending
// ones (503 with Retry-After instead when every pending place is still within its HELLO grace),
// and takes its `--max-clients` permit only once the HELLO is accepted. The bridge carries
// binary messages into the browser transport's byte stream (through a 64 KiB pipe) and every
// frame the transport queues back out as one binary message; a browser that stops answering
// pings is closed.

#include <memory>

#include "apps/server/gateway/http/router.h"
#include "apps/server/gateway/web_server/http_state.h"

namespace gateway::web_server {

inline constexpr std::string_view kOriginRequired = "A matching browser Origin is required.";
// The largest message and frame a browser may send, as the transport's frame limit.
inline constexpr std::size_t kWebSocketMessageLimit = 524288;
// Browser input not yet read by the session.
inline constexpr std::size_t kWebSocketPipe = 65536;

// Adds the three terminal routes (before the fallback).
void add_terminal_routes(http::Router &router, std::shared_ptr<HttpState> state);

} // namespace gateway::web_server
