#pragma once
// A small WebTransport client on the gateway's own HTTP/3 layer, for tests that need no browser:
// it dials 127.0.0.1 trusting the endpoint's certificate, opens a session with an extended
// CONNECT and opens its streams; the raw QUIC connection stays at hand for sending what a
// browser never would.
//
//   CO_TRY_AWAIT(auto client, WebTransportClient::connect(port, der));
//   CO_TRY_AWAIT(int status, client->request("/terminal", origin));
//   CO_TRY_AWAIT(quic::Stream stream, client->open_stream());

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "apps/server/gateway/browser_transport/browser_frames.h"
#include "apps/server/gateway/webtransport/h3_connection.h"
#include "client/quic/endpoint.h"

namespace gateway::test {

class WebTransportClient {
public:
  // Dials and, unless `raw`, sets up HTTP/3 and waits for the endpoint's SETTINGS; a raw client
  // has only the QUIC connection with ALPN "h3".
  static boost::asio::awaitable<core::Result<std::unique_ptr<WebTransportClient>>>
  connect(std::uint16_t port, const std::string &certificate_der, bool raw = false);
  ~WebTransportClient();

  // Sends the session request; the answer's status. The session stays open on a 200.
  boost::asio::awaitable<core::Result<int>> request(std::string path,
                                                    std::optional<std::string> origin);
  // Opens a WebTransport stream of the session.
  boost::asio::awaitable<core::Result<quic::Stream>> open_stream();

  quic::Connection &connection() { return h3_->connection(); }
  webtransport::H3Connection &h3() { return *h3_; }
  // Closes the connection and waits for the HTTP/3 layer's reads to end.
  boost::asio::awaitable<void> close();

private:
  WebTransportClient() = default;
  quic::Endpoint endpoint_;
  std::unique_ptr<webtransport::H3Connection> h3_;
  quic::Stream request_;
};

// Writes all of `bytes` on the stream.
boost::asio::awaitable<core::Status> write_all(quic::Stream &stream, std::string bytes);

} // namespace gateway::test
