#pragma once
// One HTTP/3 connection carrying WebTransport sessions, either side, over a QUIC connection whose
// handshake agreed on "h3". This side's control stream announces extended CONNECT, HTTP datagrams
// and WebTransport, and a dynamic QPACK table of 0. The peer's unidirectional streams are read in
// the background for the connection's life: its control stream (SETTINGS first, later frames
// passed over), its QPACK streams and streams of unknown types (read and dropped); a WebTransport
// unidirectional stream is only noted. A fault there closes the connection with its HTTP/3 code.
//
//   H3Connection h3(connection);
//   CO_TRY_AWAIT(h3.start());
//   CO_TRY_AWAIT(auto request, accept_request(connection));   // server side
//   CO_TRY_AWAIT(respond(request.stream, 200, false));
//   ...
//   co_await h3.stop(0, "done");   // closes and waits for the background reads

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "apps/server/gateway/webtransport/h3_wire.h"
#include "client/quic/connection.h"
#include "client/quic/endpoint.h"

namespace gateway::webtransport {

// The largest HEADERS and control frame either side takes.
inline constexpr std::size_t kFrameLimit = 16384;
// The largest DATAGRAM frame a WebTransport endpoint takes.
inline constexpr std::uint64_t kMaxDatagramFrame = 65535;

// What this side announces: static-table QPACK only, extended CONNECT, HTTP datagrams and
// WebTransport.
Settings local_settings();

namespace detail {
struct H3State;
}

class H3Connection {
public:
  explicit H3Connection(quic::Connection connection);
  H3Connection(const H3Connection &) = delete;
  H3Connection &operator=(const H3Connection &) = delete;
  // Closes the connection if still open; stop() is the orderly way.
  ~H3Connection();

  quic::Connection &connection() { return connection_; }

  // Opens the control stream with this side's SETTINGS and starts reading the peer's
  // unidirectional streams.
  boost::asio::awaitable<core::Status> start();
  // The peer's SETTINGS once they came; fails when the connection closed first.
  boost::asio::awaitable<core::Result<Settings>> peer_settings();
  // Completes once the peer opened a WebTransport unidirectional stream (true) or the connection
  // closed (false).
  boost::asio::awaitable<bool> webtransport_uni_stream();
  // Closes the connection with the HTTP/3 code of `error` and its message.
  void fail(const core::Error &error);
  // Closes the connection (when still open) and waits until the background reads have ended.
  boost::asio::awaitable<void> stop(std::uint64_t code, std::string reason);

private:
  quic::Connection connection_;
  std::shared_ptr<detail::H3State> state_;
  // Kept open for the connection's life: the peer treats its end as a fault.
  quic::Stream control_;
};

// An extended CONNECT for a WebTransport session and the stream it came on; the session's id is
// the stream's.
struct SessionRequest {
  quic::Stream stream;
  Headers headers;
};

// The next request on a bidirectional stream the peer opens: its HEADERS (unknown frames before
// them passed over). Errors, each with its HTTP/3 code: the frame errors of `read_frame`,
// H3_FRAME_UNEXPECTED "unexpected HTTP/3 frame {type} before the request headers",
// H3_MESSAGE_ERROR "the HTTP/3 request ended before its headers", the header block's error,
// H3_MESSAGE_ERROR "malformed WebTransport session request" (pseudo-headers missing),
// H3_REQUEST_REJECTED "only WebTransport sessions are served here" (another method or
// protocol), H3_STREAM_CREATION_ERROR "a WebTransport stream before its session"; the
// connection's own error.
boost::asio::awaitable<core::Result<SessionRequest>> accept_request(quic::Connection &connection);

// Answers a request with `status`; ends the request stream when `finish` (a refusal).
boost::asio::awaitable<core::Status> respond(quic::Stream &stream, int status, bool finish);

// The next WebTransport bidirectional stream of session `session_id`, its signal and session id
// read. Errors: "not a WebTransport stream of this session", the stream's and connection's own.
boost::asio::awaitable<core::Result<quic::Stream>>
accept_session_stream(quic::Connection &connection, std::int64_t session_id);

} // namespace gateway::webtransport
