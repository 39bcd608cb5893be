#pragma once
// One browser session on its application stream, from the first frame to the last, the same over
// WebTransport and over the gateway's WebSocket fallback:
// - the HELLO within 5 s (protocol 4), then the gateway's authentication (a sign-out ends it),
//   then the caller's admission: a session refused by either is told why in an Error event and
//   ends, so that its page can say so and ask for the token only when the token was refused;
// - the local host: one more connection of the shared server's writer, fed by a reader that
//   admits every command but a second HELLO and Enroll within its limits;
// - a known remote host: relayed through the native client;
// - connect mode: the browser names the host in its next frame (within 5 s), checked by `dial`;
//   a refusal is told as an Error event before an orderly end, like the admission's.
// The session's error goes to its caller; nothing is logged here.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "apps/server/gateway/browser_hosts/browser_hosts.h"
#include "apps/server/gateway/browser_transport/browser_frames.h"
#include "apps/server/gateway/browser_transport/search_stream.h"
#include "apps/server/gateway/web_account/web_account.h"
#include "core/async/cancellation.h"

namespace gateway::browser_transport {

inline constexpr std::chrono::seconds kBrowserHelloDeadline{5};
inline constexpr std::chrono::seconds kConnectRequestDeadline{5};
inline constexpr std::string_view kSessionsFull =
    "This host has as many browser sessions as it serves. Close one, then try again.";
// What a browser whose HELLO presents a refused credential is told: the gateway token, or a
// login session that has ended.
inline constexpr std::string_view kTokenRefused = "The host did not accept the connection token.";
inline constexpr std::string_view kSignInEnded = "This page's sign-in has ended; sign in again.";

struct BrowserSession {
  // The session's search stream when it comes (WebTransport); none for the WebSocket fallback.
  std::optional<SearchStreamReceiver> search;
  web_account::BrowserAuth auth;
  browser_hosts::BrowserTarget target;
  // Cancelling it ends the session quietly.
  core::async::CancellationToken cancel;
  // The local host's client id for this connection.
  std::uint64_t client_number = 0;
  // Where a local session's file and process work runs.
  boost::asio::any_io_executor blocking;
  // Asked once the HELLO's credential is accepted, before anything is served: whether the
  // session may take its place among the client limit (none: it may).
  std::function<bool()> admit{};
};

boost::asio::awaitable<core::Status> serve_browser_stream(BrowserSession session,
                                                          ByteReader &reader, ByteWriter &writer);

} // namespace gateway::browser_transport
