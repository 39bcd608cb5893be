#pragma once
// The native service on 127.0.0.1 with a fresh certificate, and test clients that speak the
// shared-terminal protocol to it over real QUIC.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/server/terminal_host/shared_server/server.h"
#include "client/quic/endpoint.h"
#include "core/storage/unique_fd.h"
#include "core/commands/client_command.h"
#include "core/events/server_event.h"

namespace terminal_host::test {

namespace asio = boost::asio;
using core::shared::ClientCommand;
using core::shared::ServerEvent;
using namespace std::chrono_literals;

// How long a test waits for an event it expects: ample on a loaded 2-core machine, so that only
// a host that hangs runs it out.
inline constexpr std::chrono::milliseconds kEventDeadline = 60s;

// Runs `body` on a fresh io_context with a few threads until every task has ended; a run longer
// than `limit` fails the test (a hang: the limit is not a speed check).
void run_service_test(std::function<asio::awaitable<void>()> body,
                      std::chrono::seconds limit = 240s);

inline const std::string kToken(64, 'a');

struct ServiceOptions {
  std::size_t max_clients = 32;
  std::chrono::steady_clock::duration admission_grace = 1s;
  std::shared_ptr<shared_server::SessionHost> host;
  std::shared_ptr<identity::IdentityStore> identity;
  // How long a client may take nothing before it is dropped.
  std::chrono::steady_clock::duration slow_consumer = shared_server::kSlowConsumer;
  // Where the service's blocking work runs, instead of the rig's own pool (a test that holds
  // that work passes its executor).
  std::optional<asio::any_io_executor> blocking;
  // The service on the loop's threads, each connection on a strand of its own, as in the daemon;
  // otherwise it runs on the test's strand, where no two of its tasks run at once.
  bool on_loop = false;
};

class ServiceRig {
public:
  static asio::awaitable<std::unique_ptr<ServiceRig>> start(ServiceOptions options = {});
  ~ServiceRig();

  shared_server::Server &server() { return *server_; }
  shared_server::SessionHost &host() { return *host_; }
  asio::any_io_executor blocking() { return blocking_->get_executor(); }
  const std::string &certificate_pem() const { return certificate_pem_; }
  // The service stopped (tests that check the stop call it; otherwise the rig's drop does).
  asio::awaitable<core::Status> shutdown();
  // As a live upgrade: the service suspended (its windows told), then served again on the same
  // address, as the successor serves.
  asio::awaitable<void> upgrade();

  // A QUIC connection through its handshake.
  asio::awaitable<core::Result<quic::Connection>> dial();

private:
  ServiceRig() = default;
  // On the heap: a dropped rig ends the tasks its windows left behind in the background (it
  // cannot wait), and its pool goes once they have (see `~ServiceRig`).
  std::unique_ptr<asio::thread_pool> blocking_ = std::make_unique<asio::thread_pool>(2);
  asio::any_io_executor executor_;
  std::string certificate_pem_;
  quic::ClientConfig client_config_;
  quic::Endpoint client_;
  std::shared_ptr<shared_server::SessionHost> host_;
  // What serving again after an upgrade takes: the settings and the bound socket (the server
  // works on a duplicate).
  shared_server::Listener listener_;
  asio::any_io_executor serving_blocking_;
  storage::UniqueFd socket_;
  std::unique_ptr<shared_server::Server> server_;

  void serve();
};

// One protocol stream of a test client: commands out, events in.
struct Channel {
  quic::Stream stream;

  asio::awaitable<core::Status> send(const ClientCommand &command);
  // Raw bytes as one frame's message (to send what no writer would).
  asio::awaitable<core::Status> send_message(std::string_view message);
  // The next event, or an error (the stream ended, or nothing came within `limit`).
  asio::awaitable<core::Result<ServerEvent>> next(std::chrono::milliseconds limit = kEventDeadline);
};

struct NativeClient {
  quic::Connection connection;
  Channel commands;
  // The endpoint of a client that dialled on its own (its drop would close the connection).
  quic::Endpoint endpoint;
};

// The next event on the stream that answers a command, passing over catalog and workspace
// broadcasts and replica frames.
asio::awaitable<core::Result<ServerEvent>> next_answer(Channel &channel);

// The next event of type E, passing over everything else the host sends.
template <class E> asio::awaitable<core::Result<E>> next_event_of(Channel &channel) {
  for (;;) {
    auto e = co_await channel.next();
    if (!e) co_return std::move(e).error();
    if (auto *found = std::get_if<E>(&e->value)) co_return std::move(*found);
  }
}

// The next event of type E that `wanted` accepts, passing over everything else; none,
// with the failure reported, when the stream ends or nothing comes in time.
template <class E>
asio::awaitable<std::optional<E>> next_such(Channel &channel, std::function<bool(const E &)> wanted) {
  for (;;) {
    auto e = co_await next_event_of<E>(channel);
    EXPECT_TRUE(e.ok()) << "waiting for " << E::kName << ": " << (e ? "" : e.error().report());
    if (!e) co_return std::nullopt;
    if (wanted(*e)) co_return std::move(*e);
  }
}

// Types `text` into the terminal, then Enter. The text is a view: a std::string made inside the
// caller's co_await would be a temporary, which GCC 12 destroys twice.
asio::awaitable<core::Status> type_line(Channel &commands, std::uint64_t id, std::string_view text);

// The terminal's visible text, dumped again every 100 ms until it holds `needle` or `attempts`
// dumps were made: the last text seen.
asio::awaitable<std::string> dump_until(Channel &channel, std::uint64_t id,
                                        std::string_view needle, int attempts = 100);

// A further stream of the client's connection (a tunnel or a search stream).
asio::awaitable<core::Result<Channel>> open_channel(NativeClient &client);

// A Hello with the token and version 4.
core::shared::command::Hello hello_with_token(const std::string &token = kToken);

// Opens the command stream of a connection and sends `hello`.
asio::awaitable<core::Result<NativeClient>> say_hello(quic::Connection connection,
                                                      core::shared::command::Hello hello);
// Dials, opens the command stream and sends `hello`.
asio::awaitable<core::Result<NativeClient>> say_hello(ServiceRig &rig,
                                                      core::shared::command::Hello hello);
// The same, then waits for the Welcome and the Workspace that follows it.
asio::awaitable<core::Result<NativeClient>> connect_client(ServiceRig &rig,
                                                           core::shared::command::Hello hello =
                                                               hello_with_token());

// A client of a daemon run as its own process: dialled at `address`, trusting only
// `certificate_pem`, greeted with `token`, through its Welcome.
asio::awaitable<core::Result<NativeClient>> connect_to(asio::ip::udp::endpoint address,
                                                       const std::string &certificate_pem,
                                                       const std::string &token);

} // namespace terminal_host::test
