#pragma once
// One native connection after its QUIC handshake: the HELLO exchange that authenticates the
// client by the connection token or a signed grant and admits it into its slot, then the service
// of the admitted connection (command reader, writer, later streams and tunnels) until it ends.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "apps/server/terminal_host/identity/store.h"
#include "apps/server/terminal_host/shared_server/service_stop.h"
#include "apps/server/terminal_host/shared_server/session_host.h"
#include "apps/server/terminal_host/shared_server/slots.h"
#include "apps/server/terminal_host/shared_server/unsent.h"
#include "client/quic/connection.h"
#include "core/host/auth.h"

namespace terminal_host::shared_server {

inline constexpr std::uint16_t kProtocolVersion = 4;
inline constexpr std::chrono::seconds kHelloLimit{5};
inline constexpr std::chrono::seconds kFirstCommandLimit{10};

struct ConnectionInputs {
  core::auth::SecretToken token;
  quic::Connection connection;
  Arriving arrival;
  std::shared_ptr<SessionHost> host;
  ServiceStop stop;
  std::uint64_t client_id = 0;
  std::shared_ptr<identity::IdentityStore> identity;
  // Where file and process work runs.
  boost::asio::any_io_executor blocking;
  // A client whose stream takes nothing for this long is dropped.
  std::chrono::steady_clock::duration slow_consumer = kSlowConsumer;
};

// The peer's address as a log line shows it: "127.0.0.1:53211", "[::1]:53211".
std::string peer_text(const quic::Connection &connection);

// What a client past the host's limit of `limit` clients is told.
std::string client_limit_refusal(std::size_t limit);

// A connection that came while every client slot was taken, after its QUIC handshake: its first
// command is answered with an Error event that names the client limit, and the connection closes
// (within the HELLO deadline, or at a stop with the stop's close).
boost::asio::awaitable<void> serve_turned_away(quic::Connection connection, std::size_t limit,
                                               ServiceStop stop);

// Success for every quiet end (a stop, a displacement, a client that left); an error for a failed
// handshake or connection, which the caller logs and closes with code 1.
boost::asio::awaitable<core::Status> serve_connection(ConnectionInputs inputs);

} // namespace terminal_host::shared_server
