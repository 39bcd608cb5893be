#include "apps/server/terminal_host/shared_server/accept.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/server/terminal_host/host_info/platform.h"
#include "apps/server/terminal_host/shared_server/connection.h"
#include "apps/server/terminal_host/shared_server/task_group.h"
#include "core/log/log.h"
#include "core/text/fit_text.h"

namespace terminal_host::shared_server {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

const core::log::Target kAcceptLog("terminal_host::shared_server");

// A plain function: GCC 12 destroys a closure made inside a coroutine twice.
void close_when_due(asio::steady_timer &limit, quic::Connection attempt) {
  limit.async_wait([attempt = std::move(attempt)](boost::system::error_code ec) mutable {
    if (!ec) attempt.close(kClientDetached, "");
  });
}

asio::awaitable<void> run_connection(quic::Connection connection, Arriving arrival,
                                     std::uint64_t client_id, AcceptInputs shared) {
  ConnectionInputs in{shared.token, connection,      std::move(arrival), shared.host,
                      shared.stop,  client_id,       shared.identity,    shared.blocking,
                      shared.slow_consumer};
  const auto executor = co_await asio::this_coro::executor;
  // The limit ends the handshake by closing the attempt; a two-way race is all Asio's operators
  // are trusted with here (deeper ones recurse without end when cancelled).
  asio::steady_timer limit(executor, kQuicHandshakeLimit);
  close_when_due(limit, connection);
  auto first = co_await (in.arrival.displaced().cancelled() || connection.handshake());
  limit.cancel();
  // A stop, a displacement, a failed handshake or the limit: the attempt is dropped silently.
  if (first.index() != 1 || !std::get<1>(first).ok()) co_return;
  const core::Status served = co_await serve_connection(std::move(in));
  if (!served.ok()) {
    // A client that closed its connection ends its streams with errors too: its leaving is not
    // the host's doing. Every other error is, and is worth the operator's notice.
    const std::optional<quic::CloseInfo> close = co_await connection.close_info();
    const bool client_left = close && close->origin == quic::CloseInfo::Origin::Peer;
    kAcceptLog.log(client_left ? core::log::Level::Debug : core::log::Level::Info,
                   "Shared client disconnected client_id={} peer={} error=\"{}\"", client_id,
                   peer_text(connection), core::fit_text(served.error().joined(), 1024));
    connection.close(kSessionEnded, "shared session ended");
  }
}

// A connection past the client limit: the QUIC handshake, then the refusal that names the limit.
asio::awaitable<void> run_turned_away(quic::Connection connection, TurnedAway place,
                                      std::size_t limit, ServiceStop stop) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer handshake_limit(executor, kQuicHandshakeLimit);
  close_when_due(handshake_limit, connection);
  const core::async::CancellationToken stopped = stop.signal().child();
  auto first = co_await (stopped.cancelled() || connection.handshake());
  handshake_limit.cancel();
  if (first.index() != 1 || !std::get<1>(first).ok()) co_return;
  co_await serve_turned_away(std::move(connection), limit, std::move(stop));
}

asio::awaitable<void> close_at_stop(ServiceStop stop, quic::Endpoint endpoint) {
  co_await stop.signal().cancelled();
  stop.close(endpoint);
}

} // namespace

asio::awaitable<void> accept_connections(AcceptInputs inputs) {
  const auto executor = co_await asio::this_coro::executor;
  // Every Welcome names the machine and platform; learn them before the first client asks.
  asio::co_spawn(executor, host_info::machine(inputs.blocking), asio::detached);
  asio::co_spawn(executor, host_info::platform(inputs.blocking), asio::detached);

  // The stop closes the endpoint, which ends the wait for the next connection. (Racing the two
  // with `||` on every pass piles up Asio's cancellation handlers until the stack gives out.)
  TaskGroup connections;
  TaskGroup closer;
  closer.spawn(executor, close_at_stop(inputs.stop, inputs.endpoint));
  while (true) {
    auto incoming = co_await inputs.endpoint.accept();
    if (!incoming) break; // the endpoint was closed
    auto arrival = inputs.slots->arrive(inputs.stop.signal());
    if (!arrival) {
      // Told why when a place to tell it is free; refused at once otherwise.
      auto place = inputs.slots->turn_away();
      if (!place) {
        incoming->refuse();
        continue;
      }
      auto connection = incoming->accept();
      if (!connection) continue;
      connections.spawn(asio::make_strand(executor),
                        run_turned_away(std::move(*connection), std::move(*place),
                                        inputs.slots->capacity(), inputs.stop));
      continue;
    }
    auto client_id = inputs.host->registry().next_id();
    if (!client_id) {
      incoming->refuse();
      continue;
    }
    auto connection = incoming->accept();
    if (!connection) continue;
    auto strand = asio::make_strand(executor);
    connections.spawn(strand, run_connection(std::move(*connection), std::move(*arrival),
                                             *client_id, inputs));
  }
  inputs.stop.close(inputs.endpoint);
  co_await connections.joined();
}

} // namespace terminal_host::shared_server
