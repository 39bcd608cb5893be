#include "apps/server/gateway/tests/support/webtransport_client.h"

#include <boost/asio/this_coro.hpp>

#include "apps/server/gateway/browser_transport/browser_transport.h"

namespace gateway::test {
namespace asio = boost::asio;
namespace wt = webtransport;

asio::awaitable<core::Result<std::unique_ptr<WebTransportClient>>>
WebTransportClient::connect(std::uint16_t port, const std::string &certificate_der, bool raw) {
  const auto executor = co_await asio::this_coro::executor;
  const auto loopback = asio::ip::make_address("127.0.0.1");
  std::unique_ptr<WebTransportClient> client(new WebTransportClient());
  auto endpoint = quic::Endpoint::client(executor, {loopback, 0});
  if (!endpoint.ok()) co_return std::move(endpoint).error();
  client->endpoint_ = std::move(endpoint).value();
  // The certificate passed in is the trust anchor, and the name dialled below is "localhost", as
  // is the request's `:authority`.
  auto config = quic::client_config_trusting(
      {tls::Der(certificate_der.begin(), certificate_der.end())}, "h3");
  if (!config.ok()) co_return std::move(config).error();
  config->transport = browser_transport::browser_transport_settings();
  // This cannot limit the client's own streams, since `request` and `open_stream` still open them;
  // it leaves the endpoint none to open towards the client.
  config->transport.max_streams_bidi = 0;
  auto connection = client->endpoint_.connect({loopback, port}, "localhost", *config);
  if (!connection.ok()) co_return std::move(connection).error();
  // Built before the handshake because `connection()` reaches the QUIC connection through `h3_`,
  // for raw clients too.
  client->h3_ = std::make_unique<wt::H3Connection>(std::move(connection).value());
  CO_TRY_AWAIT(client->connection().handshake());
  if (raw) co_return std::move(client);
  CO_TRY_AWAIT(client->h3_->start());
  auto settings = co_await client->h3_->peer_settings();
  if (!settings.ok()) {
    // When the connection has closed, its close reason explains the missing settings better than
    // the read error alone, so it is added as context.
    auto info = co_await client->connection().close_info();
    if (info) co_return std::move(settings).error().context(info->describe());
    co_return std::move(settings).error();
  }
  if (wt::setting(*settings, wt::kSettingEnableWebTransport) != 1 ||
      wt::setting(*settings, wt::kSettingEnableConnectProtocol) != 1) {
    co_return core::Error("the endpoint does not offer WebTransport");
  }
  co_return std::move(client);
}

WebTransportClient::~WebTransportClient() = default;

asio::awaitable<core::Result<int>> WebTransportClient::request(std::string path,
                                                              std::optional<std::string> origin) {
  // Kept as a member because the session lives on this stream and `open_stream` needs its id. A
  // second request replaces it, so later streams then belong to the newer session.
  CO_TRY_AWAIT(request_, connection().open_stream());
  wt::Headers headers{{":method", "CONNECT"},
                      {":protocol", "webtransport"},
                      {":scheme", "https"},
                      {":authority", "localhost"},
                      {":path", std::move(path)}};
  if (origin) headers.emplace_back("origin", std::move(*origin));
  auto block = wt::encode_headers(headers);
  if (!block.ok()) co_return std::move(block).error();
  std::string bytes = wt::frame(wt::kHeadersFrame, *block);
  CO_TRY_AWAIT(write_all(request_, std::move(bytes)));
  auto answer = co_await wt::read_frame(request_, wt::kFrameLimit);
  if (!answer.ok()) co_return std::move(answer).error();
  if (!*answer || (*answer)->type != wt::kHeadersFrame) {
    co_return core::Error("no HTTP/3 answer headers");
  }
  auto decoded = wt::decode_headers((*answer)->payload);
  if (!decoded.ok()) co_return std::move(decoded).error();
  const auto status = wt::header(*decoded, ":status");
  if (!status) co_return core::Error("an answer without a status");
  co_return std::stoi(std::string(*status));
}

asio::awaitable<core::Result<quic::Stream>> WebTransportClient::open_stream() {
  auto opened = co_await connection().open_stream();
  if (!opened.ok()) co_return std::move(opened).error();
  std::string prefix;
  wt::put_varint(prefix, wt::kWebTransportBidiSignal);
  // QUIC numbers a client's first bidirectional stream 0, so for a first request on a fresh
  // connection this adds the single byte 0.
  wt::put_varint(prefix, static_cast<std::uint64_t>(request_.id()));
  CO_TRY_AWAIT(write_all(*opened, std::move(prefix)));
  co_return std::move(opened).value();
}

asio::awaitable<void> WebTransportClient::close() { co_await h3_->stop(wt::kH3NoError, ""); }

// `bytes` is taken by value so that the coroutine owns the memory the span points to while the
// write is suspended.
asio::awaitable<core::Status> write_all(quic::Stream &stream, std::string bytes) {
  auto written = co_await stream.write(
      std::span(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()));
  co_return written;
}

} // namespace gateway::test
