#pragma once
// The native QUIC service: it accepts native clients on the daemon's bound UDP socket, admits at
// most the configured number at once, and serves each connection until it ends or the service
// stops.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include "apps/server/terminal_host/identity/store.h"
#include "apps/server/terminal_host/shared_server/service_stop.h"
#include "apps/server/terminal_host/shared_server/session_host.h"
#include "apps/server/terminal_host/shared_server/unsent.h"
#include "client/quic/config.h"
#include "client/quic/endpoint.h"
#include "core/async/cancellation.h"
#include "core/host/auth.h"

namespace terminal_host::shared_server {

// The settings of a service, checked by the daemon before any socket is bound.
struct Listener {
  core::auth::SecretToken token{std::string()};
  quic::ServerConfig tls;
  std::size_t max_clients = 32;
  std::chrono::steady_clock::duration admission_grace = std::chrono::seconds(1);
  // The host's enrollment, when it keeps an identity file.
  std::shared_ptr<identity::IdentityStore> identity;
  // A client whose stream takes nothing for this long is dropped ("slow snapshot consumer").
  std::chrono::steady_clock::duration slow_consumer = kSlowConsumer;
};

class Server {
public:
  // Starts accepting on the bound socket; must run on the event loop it is given.
  static core::Result<std::unique_ptr<Server>> serve(Listener listener,
                                                     boost::asio::ip::udp::socket socket,
                                                     std::shared_ptr<SessionHost> host,
                                                     boost::asio::any_io_executor blocking);
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;
  // Dropped without its shutdown: every connection is closed with code 4.
  ~Server();

  boost::asio::ip::udp::endpoint local_addr() const { return endpoint_.local_address(); }

  // Stops accepting and waits for every connection task, stops the terminals (always, whatever
  // the accept task did), closes what is left with code 4 "server shutdown" and waits at most 1 s
  // for the endpoint to go idle.
  boost::asio::awaitable<core::Status> shutdown();
  // For a live upgrade: closes every connection with code 5 "server upgrade" (also those whose
  // own task reacts to the stop first), stops accepting and waits (1 s at most) until the
  // endpoint has let go of its socket. The terminals run on; the service can be served again on a
  // duplicate of the socket.
  boost::asio::awaitable<void> suspend();

  // Test hook: the endpoint's own work waits until the handle is dropped (`quic::Endpoint::hold`).
  std::shared_ptr<void> hold_endpoint() { return endpoint_.hold(); }

private:
  Server(quic::Endpoint endpoint, std::shared_ptr<SessionHost> host)
      : endpoint_(std::move(endpoint)), host_(std::move(host)) {}

  quic::Endpoint endpoint_;
  std::shared_ptr<SessionHost> host_;
  ServiceStop stop_;
  core::async::CancellationToken accept_ended_;
};

} // namespace terminal_host::shared_server
