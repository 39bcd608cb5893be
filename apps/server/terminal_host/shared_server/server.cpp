/*
 * Starts a QUIC endpoint with its accept task and takes them down in order. The accept task works
 * with the same endpoint, host and stop signal as the Server, and accept_ended_ is cancelled once
 * that task is over, even by an exception. shutdown and suspend both fire the stop signal and wait
 * for that before going on; only shutdown also stops the host.
 */
#include "apps/server/terminal_host/shared_server/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/server/terminal_host/shared_server/accept.h"
#include "apps/server/terminal_host/shared_server/connection.h"
#include "apps/server/terminal_host/shared_server/dispatch.h"

namespace terminal_host::shared_server {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
// Bounds the wait for the endpoint to go idle, in shutdown and suspend alike.
constexpr std::chrono::seconds kIdleWait{1};
}

core::Result<std::unique_ptr<Server>> Server::serve(Listener listener, asio::ip::udp::socket socket,
                                                    std::shared_ptr<SessionHost> host,
                                                    asio::any_io_executor blocking) {
  const auto executor = socket.get_executor();
  auto endpoint = TRY(quic::Endpoint::server(executor, std::move(socket), std::move(listener.tls)));
  host->registry().listen_at(endpoint.local_address());
  if (listener.identity) {
    asio::co_spawn(executor, claim_unowned(host, listener.identity->advertise().owners),
                   asio::detached);
  }

  // Made before the inputs, which need its stop signal and then take the host by move.
  std::unique_ptr<Server> server(new Server(endpoint, host));
  AcceptInputs inputs{std::move(listener.token),
                      endpoint,
                      std::move(host),
                      Slots::make(listener.max_clients, listener.admission_grace),
                      server->stop_,
                      std::move(listener.identity),
                      std::move(blocking),
                      listener.slow_consumer};
  // The accept task's races (stop against the next connection) run on a strand of their own.
  asio::co_spawn(asio::make_strand(executor), accept_connections(std::move(inputs)),
                 [ended = server->accept_ended_](std::exception_ptr) { ended.cancel(); });
  return server;
}

// A destructor can't wait, so this only signals; the accept task owns its inputs and may outlive
// the Server.
Server::~Server() { stop_.fire(endpoint_, kServerShutdown); }

asio::awaitable<core::Status> Server::shutdown() {
  stop_.fire(endpoint_, kServerShutdown);
  co_await accept_ended_.cancelled();
  // The terminals stop only once no connection is left to use them.
  core::Status stopped = co_await host_->shutdown();
  // A failed host shutdown is kept in stopped and returned last, so the endpoint is closed either
  // way.
  stop_.close(endpoint_);
  asio::steady_timer timer(co_await asio::this_coro::executor, kIdleWait);
  co_await (endpoint_.wait_idle() || timer.async_wait(asio::use_awaitable));
  co_return stopped;
}

asio::awaitable<void> Server::suspend() {
  // The host isn't shut down on this path, and the stop carries kServerUpgrade instead of
  // kServerShutdown.
  stop_.fire(endpoint_, kServerUpgrade);
  co_await accept_ended_.cancelled();
  asio::steady_timer timer(co_await asio::this_coro::executor, kIdleWait);
  co_await (endpoint_.wait_idle() || timer.async_wait(asio::use_awaitable));
}

} // namespace terminal_host::shared_server
