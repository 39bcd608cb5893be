#pragma once
// The native client of the shared-terminal protocol: one connection to a host over QUIC with a
// pinned certificate, `Hello` and a checked `Welcome`, then a supervisor task that carries
// commands out and events in until the connection ends in order.
//
// Users: the project's own tools (a `calloverdine-probe` program) and the web gateway, which
// relays a browser to another host. A consumer sends commands, reads events (the first is the
// host's Welcome), and ends with shutdown:
//
//   shared_client::Endpoints endpoints;                       // one per process, shared
//   ConnectOptions options;
//   options.endpoint = endpoints.for_host(executor, config.server).value();
//   // Make the awaitable before the co_await: GCC 12 mishandles argument temporaries inside it.
//   auto connecting = Client::connect_raw_with(config, std::move(options));
//   auto client = co_await std::move(connecting);
//   co_await client->commands.send(ClientCommand{command::List{}});
//   auto event = co_await client->events.recv();           // Welcome first
//   core::Status end = co_await std::move(*client).shutdown();
//
// With `replicas` (connect_inner) the client keeps a local copy of every attached terminal on
// replica worker threads: the host's replica updates reach the consumer as rendered Snapshot
// events, sized by `view_sizes` and coloured by `theme`.
//
// A host closing with code 5 is upgrading: the owner gets no Error event and `upgrading` reads
// true, so it may reconnect to the new daemon. A host closing with code 4 has stopped: the
// owner's Error event says "The host stopped." (kHostStopped).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/quic/connection.h"
#include "client/quic/endpoint.h"
#include "core/async/cancellation.h"
#include "core/async/oneshot.h"
#include "core/async/queue.h"
#include "core/async/watch.h"
#include "core/commands/client_command.h"
#include "core/error/result.h"
#include "core/events/server_event.h"
#include "core/terminal/size.h"
#include "core/terminal/theme.h"

namespace shared_client {

using udp = boost::asio::ip::udp;
using core::shared::ClientCommand;
using core::shared::ServerEvent;
using core::terminal::TerminalTheme;

inline constexpr std::uint16_t kProtocolVersion = 4;
inline constexpr std::size_t kCommandCapacity = 256;
inline constexpr std::size_t kEventCapacity = 32;
inline constexpr std::size_t kViewSizeCapacity = 64;
// The application close codes of a host: a session it ends for a fault of the client's, a
// Hello with a token it does not accept among them ("shared session ended"); its stop ("server
// shutdown"); a live upgrade ("server upgrade").
inline constexpr std::uint64_t kSessionEndedCloseCode = 1;
inline constexpr std::uint64_t kShutdownCloseCode = 4;
inline constexpr std::uint64_t kUpgradeCloseCode = 5;
// What the owner is told of a session whose host stopped.
inline constexpr std::string_view kHostStopped = "The host stopped.";

// How to reach one host.
struct ClientConfig {
  udp::endpoint server;
  // The name the TLS handshake asks for and checks the certificate against.
  std::string server_name;
  // The PEM file of the host's certificate; read only when no PEM text is given.
  std::filesystem::path trust_cert;
  // 64 lowercase hexadecimal digits; checked only when no grant is given.
  std::string auth_token;
};

// How long the client waits on the host at each step before giving up.
struct Deadlines {
  // The QUIC handshake, from the first packet sent.
  std::chrono::milliseconds handshake{5000};
  // The Welcome, from the end of the handshake.
  std::chrono::milliseconds welcome{5000};
  // Each command's frame, from the moment its write begins.
  std::chrono::milliseconds command_write{5000};
  // A shutdown's wait for the host to end the session once the queued commands are out, before
  // the client closes the connection itself.
  std::chrono::milliseconds shutdown{1000};
};

struct ConnectOptions {
  // A signed account grant; when present it replaces the token in Hello.
  std::optional<std::string> grant;
  std::optional<std::string> account;
  // PEM text of the certificate(s) to trust; when present `trust_cert` is not read.
  std::optional<std::string> certificate_pem;
  // The endpoint to dial from; without one the connection makes (and later closes) its own.
  std::optional<quic::Endpoint> endpoint;
  bool attention = false;
  bool view_control = false;
  bool execution_view = false;
  bool unknown_blocks = false;
  bool trims = false;
  bool tabs = false;
  Deadlines deadlines;
};

// The size at which the owner views a terminal; none returns it to the host's size.
struct ViewSize {
  std::uint64_t session_id = 0;
  std::optional<core::terminal::TerminalSize> size;
};

// One client endpoint per address family, shared by every connection made from it and never
// closed by a client: its owner closes the table once, when it stops. Copies share the table.
class Endpoints {
public:
  Endpoints();
  // The endpoint for `server`'s family, bound to the wildcard address on first use. Fails with
  // "the client endpoints are closed" after `close`.
  core::Result<quic::Endpoint> for_host(boost::asio::any_io_executor executor,
                                        const udp::endpoint& server);
  // Closes every endpoint bound so far (their connections end at once, without lingering) and
  // waits until none holds a connection any more, so that nothing of them is left running on
  // the executors they were bound on. Binds no endpoint afterwards.
  boost::asio::awaitable<void> close(std::uint64_t code, std::string reason);

private:
  struct Table {
    std::mutex mutex;
    bool closed = false;
    std::optional<quic::Endpoint> slots[2];
  };
  std::shared_ptr<Table> table_;
};

// The error payload of a host that answered Hello with an Error event; the error's text is the
// host's message alone.
struct Refused {
  std::string message;
};

// Why a host that was reached did not take a connection, read from the error of a failed
// opening: it said why (a `Refused`), it closed the connection after the Hello without a word
// (how a host refuses a token), or this side's TLS handshake refused its certificate. None when
// the host was never reached, or the failure was this side's own.
enum class Unwelcome { Said, Token, Certificate };
std::optional<Unwelcome> unwelcome(const core::Error& error);

// A host's address as people and the discovery file write it: "127.0.0.1:9999", "[::1]:9999".
std::string address_text(const udp::endpoint& address);

// The Hello this client sends.
core::shared::command::Hello hello_for(const ClientConfig& config, const ConnectOptions& options);

// The QUIC handshake with the host at `server` through `endpoint`, within `limit` in all. While
// nothing listens at the address on this machine (a host that is starting, or restarting on its
// port after a kill), each attempt ends at the kernel's word and the next starts a moment later,
// so the host is reached as soon as it listens. Fails with what a person can act on: "server
// did not respond; check the address and UDP reachability" over "nothing answered at ADDRESS; is
// the host running?", or "shared terminal TLS connection failed; check trust certificate and
// server name" over why the handshake failed (a certificate refused).
boost::asio::awaitable<core::Result<quic::Connection>>
shake_hands(quic::Endpoint endpoint, udp::endpoint server, std::string server_name,
            quic::ClientConfig tls, std::chrono::steady_clock::duration limit);

// What the opening of a connection leaves: its command stream and the host's Welcome.
struct Greeted {
  std::shared_ptr<quic::Stream> stream;
  core::shared::event::Welcome welcome;
};
// The opening of a connection whose handshake is done, shared by `Client` and by tools that
// write the protocol as it stands: `hello` on a new stream answered by Welcome, within its
// deadline. Fails with the host's refusal of Hello (the token) with the connection's close as
// its cause, or with what else ended it.
boost::asio::awaitable<core::Result<Greeted>> open_session(quic::Connection connection,
                                                           core::shared::command::Hello hello,
                                                           const Deadlines& deadlines);

class Client {
public:
  // A relayed connection: no theme, no local replicas.
  static boost::asio::awaitable<core::Result<Client>>
  connect_raw_with(const ClientConfig& config, ConnectOptions options);
  static boost::asio::awaitable<core::Result<Client>>
  connect_inner(const ClientConfig& config, ConnectOptions options,
                std::optional<TerminalTheme> theme, bool replicas);

  Client(Client&&) noexcept = default;
  Client& operator=(Client&&) = delete;
  // Without shutdown: cancels `abort` and closes with code 0, "client disconnected".
  ~Client();

  // Ends the connection in order: lets the queued commands leave, waits for the supervisor at
  // most `shutdown_wait`, then forces the end. The session's error, or the message of the first
  // Error event still queued.
  boost::asio::awaitable<core::Status> shutdown() &&;

  // Lowercase hexadecimal SHA-256 of the host's first certificate.
  std::string certificate_id;
  core::async::QueueSender<ClientCommand> commands;
  core::async::QueueReceiver<ServerEvent> events;
  core::async::WatchSender<std::optional<TerminalTheme>> theme;
  core::async::QueueSender<ViewSize> view_sizes;
  quic::Connection connection;
  core::async::CancellationToken abort;
  core::async::CancellationToken closing;
  // Set when the host closed the connection for a live upgrade.
  std::shared_ptr<std::atomic<bool>> upgrading;
  std::uint64_t client_id = 0;
  core::shared::AutomationCapabilities automation;
  // The private endpoint this connection made, closed by shutdown.
  std::optional<quic::Endpoint> endpoint;
  // The connection's `Deadlines::shutdown`.
  std::chrono::milliseconds shutdown_wait = Deadlines{}.shutdown;

  // How the supervisor task ended: `ran` false when it failed to run to its end.
  struct SupervisorEnd {
    bool ran = true;
    core::Status result;
  };

private:
  Client(core::async::QueueSender<ClientCommand> commands,
         core::async::QueueReceiver<ServerEvent> events,
         core::async::WatchSender<std::optional<TerminalTheme>> theme,
         core::async::QueueSender<ViewSize> view_sizes)
      : commands(std::move(commands)), events(std::move(events)), theme(std::move(theme)),
        view_sizes(std::move(view_sizes)) {}
  struct Alive {};
  std::optional<core::async::OneshotReceiver<SupervisorEnd>> supervisor_;
  // Present until the client is moved from; its drop ends the connection.
  std::unique_ptr<Alive> alive_;
};

} // namespace shared_client
