#pragma once
// The accept task of the native service: every incoming QUIC connection gets an admission slot
// and a client id before any TLS work, then a task of its own for its handshakes and service. At
// a stop the endpoint is closed with the stop's code (4 "server shutdown", or 5 "server upgrade" at a
// live upgrade) and every connection task awaited.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "apps/server/terminal_host/identity/store.h"
#include "apps/server/terminal_host/shared_server/service_stop.h"
#include "apps/server/terminal_host/shared_server/session_host.h"
#include "apps/server/terminal_host/shared_server/slots.h"
#include "client/quic/endpoint.h"
#include "core/host/auth.h"

namespace terminal_host::shared_server {

inline constexpr std::chrono::seconds kQuicHandshakeLimit{5};

struct AcceptInputs {
  core::auth::SecretToken token;
  quic::Endpoint endpoint;
  std::shared_ptr<SessionHost> host;
  std::shared_ptr<Slots> slots;
  ServiceStop stop;
  std::shared_ptr<identity::IdentityStore> identity;
  boost::asio::any_io_executor blocking;
  std::chrono::steady_clock::duration slow_consumer;
};

boost::asio::awaitable<void> accept_connections(AcceptInputs inputs);

} // namespace terminal_host::shared_server
