#pragma once
// One listener serving a router over HTTP/1.1, plain or over TLS, until it is told to stop.
//
// Once `stop` is cancelled the listener accepts nothing more; a connection answers the request it
// is handling (with "Connection: close") and ends, an idle one ends at once. Over TLS the
// connections still open 2 s after the stop are closed; each TLS handshake must complete within
// 10 s. Cancelling `abort` closes every connection at once. The task ends when the last
// connection has.
//
// The listener serves the process that owns every terminal, so no peer may hold it without end:
// a request's header must be complete within `header_time`, a kept-alive connection waits at
// most `idle_time` for its next request, a body must bring some bytes within every `body_grace`
// and, past that grace, at least `body_rate` bytes a second on average, the peer must take some
// of an answer within every `write_time` and, past that time, at least `answer_rate` bytes a
// second on average (else the connection is reset), what the system holds unsent for a
// connection is bounded (so a crowd of slow readers cannot exhaust the machine's socket memory),
// and what a request holds unparsed at once
// is bounded (`RequestReader`: 431 or 400, then the connection closes). A
// body its route does not read is read and dropped only up to `kDrainLimit` bytes within one
// `body_grace`; a longer or slower one closes the connection after the answer. A newcomer past
// the listener's or its peer's share (`peer_key`) takes the place of a connection that waits
// for its peer (for a request, for a body's next bytes, to take more of an answer, or in a
// lingering close): its own peer's that waited longest, or past the listener's share the busiest
// peer's, never a round trip's wait of a peer holding fewer, nor a stranger's newcomer that of a
// peer the host vouches for (`vouched`: a request of it carried an accepted credential,
// `Request::vouch`); it is closed as soon as it is accepted when none in the way may give way
// (`Occupancy`). A connection handed to another protocol (a WebSocket) is past these
// timers; it keeps its own, and tells its place when it waits on its peer (`Upgraded`).
// Whatever one connection's task throws ends that connection, logged, and nothing else.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "apps/server/gateway/http/router.h"
#include "apps/server/gateway/http/vouched_peers.h"
#include "core/async/cancellation.h"
#include "core/error/result.h"

namespace gateway::http {

// The most bytes of a body its route did not read that are read and dropped to keep the
// connection for the next request.
inline constexpr std::uint64_t kDrainLimit = 65536;

// Every limit is given: their defaults are the program's, kept with its settings
// (`terminal_host::daemon::WebLimits`).
struct ConnectionLimits {
  std::chrono::milliseconds header_time;
  std::chrono::milliseconds idle_time;
  std::chrono::milliseconds write_time;
  std::size_t connections;
  std::size_t connections_per_peer;
  std::chrono::milliseconds body_grace;
  std::uint64_t body_rate;
  std::uint64_t answer_rate;
};

// Errors: "browser HTTP service" (or "browser HTTPS service" with `tls`) over an accept failure
// that is not passing (such as running out of descriptors, which is waited out).
boost::asio::awaitable<core::Status>
serve_listener(boost::asio::ip::tcp::acceptor acceptor, std::shared_ptr<const Router> router,
               std::shared_ptr<boost::asio::ssl::context> tls, ConnectionLimits limits,
               std::shared_ptr<VouchedPeers> vouched, core::async::CancellationToken stop,
               core::async::CancellationToken abort);

} // namespace gateway::http
