/*
 * Builds a connected-ready pair of QUIC endpoints on the loopback address and supplies the
 * coroutines tests use to talk over them. A test body goes through run, gets its endpoints from
 * make_peers, then pairs dial on one side with accept_connection or echo_server on the other. dial
 * and accept_connection each wait for a handshake that needs both ends, so they have to run at the
 * same time. Broken setup throws, while connection and stream failures come back as results a test
 * can inspect.
 */
#include "client/tests/support/quic_harness.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

#include "core/tests/support/run_with_watchdog.h"

namespace quic_test {

void run(std::function<asio::awaitable<void>()> body, int threads, std::chrono::seconds limit) {
  core::testing::run_with_watchdog(std::move(body), threads, limit);
}

asio::awaitable<Peers> make_peers(std::function<void(quic::ServerConfig&, quic::ClientConfig&)> tune) {
  auto executor = co_await asio::this_coro::executor;
  Peers peers;
  peers.certificate = make_test_certificate();
  auto server_config = quic::server_config(peers.certificate, quic::kAlpn, quic::kStreamLimit);
  // The certificate is self-signed, so the client is given the server's own chain as what it
  // trusts.
  auto client_config = quic::client_config_from_pem(peers.certificate.cert_chain_pem, quic::kAlpn);
  if (!server_config || !client_config) throw std::runtime_error("test configurations");
  peers.server_config = *server_config;
  peers.client_config = *client_config;
  // Runs after the defaults are filled in and before the server endpoint takes its configuration.
  // The client's is only stored here and takes effect when a test passes it to dial.
  if (tune) tune(peers.server_config, peers.client_config);

  // Port 0 lets the system choose a free port, so test runs side by side do not collide;
  // server_address() tells which one it was.
  udp::socket socket(executor, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto server = quic::Endpoint::server(executor, std::move(socket), peers.server_config);
  auto client = quic::Endpoint::client(executor, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  if (!server || !client) throw std::runtime_error("test endpoints");
  peers.server = *server;
  peers.client = *client;
  co_return peers;
}

asio::awaitable<core::Result<quic::Connection>> accept_connection(quic::Endpoint& server) {
  auto incoming = co_await server.accept();
  if (!incoming) co_return std::move(incoming).error();
  auto connection = incoming->accept();
  if (!connection) co_return std::move(connection).error();
  CO_TRY_AWAIT(connection->handshake());
  co_return *connection;
}

asio::awaitable<core::Result<quic::Connection>> dial(quic::Endpoint& client, udp::endpoint to,
                                                     const quic::ClientConfig& config,
                                                     const std::string& name) {
  auto connection = client.connect(to, name, config);
  if (!connection) co_return std::move(connection).error();
  CO_TRY_AWAIT(connection->handshake());
  co_return *connection;
}

namespace {

// Writes back each piece before reading the next, so it holds at most 64 KiB. A read of 0 bytes
// means the peer has finished and is answered with a finish; after an error it just stops.
asio::awaitable<void> echo_stream(quic::Stream stream) {
  std::vector<uint8_t> buffer(64 * 1024);
  for (;;) {
    auto n = co_await stream.read(buffer);
    if (!n) co_return;
    if (*n == 0) break;
    if (!co_await stream.write(std::span(buffer.data(), *n))) co_return;
  }
  (void)co_await stream.finish();
}

asio::awaitable<void> echo_connection(quic::Connection connection) {
  for (;;) {
    auto stream = co_await connection.accept_stream();
    if (!stream) co_return;
    // Each stream gets its own coroutine, so a stalled one does not hold up the others.
    asio::co_spawn(co_await asio::this_coro::executor, echo_stream(std::move(*stream)),
                   asio::detached);
  }
}

} // namespace

asio::awaitable<void> echo_server(quic::Endpoint server) {
  for (;;) {
    auto incoming = co_await server.accept();
    if (!incoming) co_return;
    auto connection = incoming->accept();
    // One failed connection is skipped; only a failing endpoint ends the server.
    if (!connection) continue;
    asio::co_spawn(co_await asio::this_coro::executor, echo_connection(std::move(*connection)),
                   asio::detached);
  }
}

asio::awaitable<core::Result<std::string>> read_to_end(quic::Stream& stream) {
  std::string out;
  std::vector<uint8_t> buffer(64 * 1024);
  for (;;) {
    auto n = co_await stream.read(buffer);
    // On an error the bytes read so far are dropped, so a caller never takes a partial text for
    // the whole.
    if (!n) co_return std::move(n).error();
    if (*n == 0) co_return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

std::string pattern(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    // A linear congruential step modulo 2^32. Its low bits repeat after short periods, so the top
    // byte is used. With seed 0, x starts at 1, becomes 1015568748, and the first byte is 60. A
    // longer text with the same seed begins with the shorter one.
    x = x * 1664525u + 1013904223u;
    out[i] = char(x >> 24);
  }
  return out;
}

} // namespace quic_test
