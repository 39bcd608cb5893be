#pragma once
// One browser connection of the WebTransport endpoint, from its first packet to the end of its
// browser session:
// - admission within 5 s: the QUIC and TLS handshake, HTTP/3 set-up and the extended CONNECT;
//   the request's path names the host (404 otherwise, before any origin check), its origin must
//   be a loopback one or one of the configured origins (403 otherwise), then 200;
// - the browser's first WebTransport stream within 5 s is the application stream, served by
//   `serve_browser_stream`; a second one becomes the session's search stream;
// - anything else the browser opens or sends (a third stream, a unidirectional stream, a
//   datagram) ends the session. Every session ends with an explicit close of the connection,
//   code 0 or 1, "browser session ended".
// Nothing is logged here: the connection task logs the error.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "apps/server/gateway/browser_transport/browser_transport.h"
#include "apps/server/gateway/browser_transport/search_stream.h"
#include "client/quic/endpoint.h"

namespace gateway::browser_transport {

inline constexpr std::chrono::seconds kWebTransportAdmission{5};
inline constexpr std::chrono::seconds kApplicationStreamDeadline{5};
// The longest a session whose stream has ended waits for the browser to close it.
inline constexpr std::chrono::seconds kLinger{2};

// A QUIC stream's receiving half as a browser stream.
class QuicByteReader final : public ByteReader {
public:
  explicit QuicByteReader(std::shared_ptr<quic::Stream> stream) : stream_(std::move(stream)) {}
  boost::asio::awaitable<core::Result<std::size_t>> read_some(std::span<std::uint8_t> into) override;

private:
  std::shared_ptr<quic::Stream> stream_;
};

// A QUIC stream's sending half as a browser stream: it takes what its send window has room for,
// and its orderly end waits until the browser has acknowledged every byte, so that the close of
// the connection that follows loses none of them. Bytes the browser acknowledges count as passed
// on: over a slow link the window's room comes only with the browser's credit, long after the
// bytes began to arrive.
class QuicByteWriter final : public ByteWriter {
public:
  QuicByteWriter(std::shared_ptr<quic::Stream> stream, boost::asio::any_io_executor executor)
      : stream_(std::move(stream)), executor_(std::move(executor)) {}
  boost::asio::awaitable<core::Result<std::size_t>> take(std::span<const std::uint8_t> bytes) override;
  boost::asio::awaitable<core::Result<std::size_t>> take_shared(const Chunk &frame) override;
  void when_ready(std::function<void()> wake) override;
  std::optional<std::chrono::steady_clock::time_point> passed_on() override;
  boost::asio::awaitable<core::Status> finish() override;
  // Whether the stream's end has reached the browser.
  bool finished() const { return finished_; }

private:
  std::shared_ptr<quic::Stream> stream_;
  boost::asio::any_io_executor executor_;
  // The acknowledged bytes at the last look, and when they last grew.
  std::uint64_t delivered_ = 0;
  std::optional<std::chrono::steady_clock::time_point> passed_;
  bool finished_ = false;
};

// What one connection task is given besides the connection.
struct WebTransportPeer {
  BrowserTransportConfig config;
  browser_hosts::BrowserHosts hosts;
  core::async::CancellationToken cancel;
  std::uint64_t client_id = 0;
  // Where a local session's file and process work runs.
  boost::asio::any_io_executor blocking;
  // Whether the session may be served once its HELLO is accepted (`BrowserSession::admit`).
  std::function<bool()> admit{};
  // Told once the session request has been answered: the connection's handshake is over.
  std::function<void()> answered{};
};

// Errors: "WebTransport handshake deadline", the handshake's or HTTP/3 set-up's connection error,
// "unknown WebTransport endpoint", "browser origin is not allowed", "accept WebTransport
// session" over its cause, "browser application stream deadline", the connection error while
// waiting for the application stream, "extra browser application stream", "unexpected browser
// unidirectional stream", "unexpected browser datagram", and the session service's own.
// Cancellation ends it with success.
boost::asio::awaitable<core::Status> serve_webtransport(WebTransportPeer peer,
                                                        quic::Incoming incoming);

} // namespace gateway::browser_transport
