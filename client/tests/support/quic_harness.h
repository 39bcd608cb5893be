#pragma once
// Shared pieces of the QUIC tests: a host and a client endpoint on 127.0.0.1 with a fresh
// self-signed certificate, and a runner that drives one test coroutine to its end.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/quic/config.h"
#include "client/quic/endpoint.h"
#include "client/tests/support/test_certificate.h"
#include "core/async/oneshot.h"
#include "core/error/result.h"

namespace quic_test {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

// Runs `body` on a fresh io_context with `threads` threads until every task has ended (endpoints
// dropped by the body close and drain by themselves). A run longer than `limit` fails the test.
void run(std::function<asio::awaitable<void>()> body, int threads = 1,
         std::chrono::seconds limit = 60s);

struct Peers {
  tls::CertifiedKey certificate;
  quic::ServerConfig server_config;
  quic::ClientConfig client_config;
  quic::Endpoint server;
  quic::Endpoint client;

  udp::endpoint server_address() const { return server.local_address(); }
};

// Both endpoints bound on 127.0.0.1; `tune` may change the configurations before they are used.
asio::awaitable<Peers> make_peers(
    std::function<void(quic::ServerConfig&, quic::ClientConfig&)> tune = {});

// The next incoming connection, accepted and through its handshake.
asio::awaitable<core::Result<quic::Connection>> accept_connection(quic::Endpoint& server);
// A connection to `to`, through its handshake.
asio::awaitable<core::Result<quic::Connection>>
dial(quic::Endpoint& client, udp::endpoint to, const quic::ClientConfig& config,
     const std::string& name = "localhost");

// Serves every connection the endpoint accepts: each stream sends back what it receives, as it
// receives it, and finishes after the peer does. Ends when the endpoint closes.
asio::awaitable<void> echo_server(quic::Endpoint server);

// `op`'s value, or nothing when `limit` passes first (the op is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::milliseconds limit, asio::awaitable<T> op);

// Everything the stream carries until the peer finishes it.
asio::awaitable<core::Result<std::string>> read_to_end(quic::Stream& stream);
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration);

inline std::span<const uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// A coroutine started now and joined later (results need not be default-constructible).
template <class T> class Spawned {
public:
  Spawned(asio::any_io_executor executor, asio::awaitable<T> task) {
    auto [sender, receiver] = core::async::make_oneshot<T>();
    receiver_.emplace(std::move(receiver));
    asio::co_spawn(
        executor,
        [sender = std::move(sender), task = std::move(task)]() mutable -> asio::awaitable<void> {
          sender.send(co_await std::move(task));
        },
        asio::detached);
  }

  asio::awaitable<T> join() { co_return std::move(*co_await receiver_->recv()); }

private:
  std::optional<core::async::OneshotReceiver<T>> receiver_;
};

template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::milliseconds limit, asio::awaitable<T> op) {
  using namespace asio::experimental::awaitable_operators;
  auto value = [](asio::awaitable<T> op) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(op);
  }(std::move(op));
  auto timeout = sleep_for(limit);
  auto first = co_await (std::move(value) || std::move(timeout));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}

// Deterministic test data: byte i of a stream seeded with `seed`.
std::string pattern(size_t size, uint32_t seed);

} // namespace quic_test
