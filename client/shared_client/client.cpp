/*
 * Opens, runs and ends a client connection to a terminal host over QUIC. connect_inner checks the
 * token, builds the TLS configuration, picks an endpoint, then calls shake_hands for the handshake
 * and open_session for Hello and Welcome. It then starts the supervisor on a strand of its own;
 * the returned Client talks to it through queues, a theme watch and two cancellation tokens.
 * shutdown asks the supervisor to finish and drains the events before it takes the result, while
 * dropping a Client cuts the connection at once. Endpoints lets many connections share one socket
 * per address family.
 */
#include "client/shared_client/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <gnutls/crypto.h>

#include <chrono>
#include <cstdlib>

#include "client/quic/config.h"
#include "core/events/event_checks.h"
#include "client/shared_client/tasks.h"
#include "client/shared_client/wire.h"
#include "client/tls/certificates.h"

namespace shared_client {

namespace asio = boost::asio;
namespace event = core::shared::event;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

namespace {

// How long a failed greeting waits for the connection's close, which can tell more than the
// stream's own error.
constexpr auto kCloseWait = 500ms;
// Between attempts to reach a host on this machine whose port has no socket yet: the host is
// reached this long at most after it listens, for a few datagrams a second.
constexpr auto kNextAttempt = 100ms;

bool valid_token(const std::string& token) {
  // Uppercase digits are refused as well, so a token has a single accepted spelling.
  if (token.size() != 64) return false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The local family has to match the server's, since an IPv4 socket cannot send to an IPv6 address.
// Port 0 lets the system choose a free port.
core::Result<quic::Endpoint> wildcard_endpoint(asio::any_io_executor executor,
                                               const udp::endpoint& server) {
  const udp::endpoint local(server.address().is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                                     : asio::ip::address(asio::ip::address_v6::any()),
                            0);
  return quic::Endpoint::client(std::move(executor), local);
}

core::Result<std::string> certificate_id_of(const quic::Connection& connection) {
  const auto& certificates = connection.peer_certificates();
  if (certificates.empty()) return core::Error("terminal host supplied no certificate");
  unsigned char digest[32];
  // The digest covers the whole encoded certificate, so a host that replaces its certificate gets
  // a new id even if it keeps its key.
  const auto& first = certificates.front();
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, first.data(), first.size(), digest) != 0) {
    return core::Error("terminal host supplied no TLS identity");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(64);
  for (unsigned char byte : digest) {
    // High half first, so the byte 0x3f becomes "3f" and the 32 bytes give 64 digits.
    id += kHex[byte >> 4];
    id += kHex[byte & 15];
  }
  return id;
}

// Hello out, one event back: the Welcome, or why there is none.
asio::awaitable<core::Result<event::Welcome>> greet(quic::Connection connection,
                                                    std::shared_ptr<quic::Stream>& out,
                                                    const core::shared::command::Hello& hello) {
  auto opened = co_await connection.open_stream();
  if (!opened) co_return std::move(opened).error();
  // Kept by the caller rather than in this coroutine: dropping a stream handle resets its
  // unfinished halves, and the stream has to live on after the greeting.
  out = std::make_shared<quic::Stream>(std::move(*opened));
  auto frame = encode(ClientCommand{hello});
  if (!frame) co_return std::move(frame).error();
  CO_TRY_AWAIT(out->write(frame->bytes()));
  auto answer = co_await read_event(*out);
  if (!answer) co_return std::move(answer).error();
  // A successful read without an event means the host ended the stream, which differs from the
  // read error handled above.
  if (!*answer) co_return core::Error("server closed before WELCOME");
  if (auto* welcome = std::get_if<event::Welcome>(&(*answer)->value)) {
    // Checked before anything is built on the Welcome, so a connected client never has the id 0.
    if (welcome->client_id == 0 || !core::shared::valid_catalog(welcome->sessions)) {
      co_return core::Error("invalid WELCOME");
    }
    co_return std::move(*welcome);
  }
  if (auto* refused = std::get_if<event::Error>(&(*answer)->value)) {
    // The payload lets open_session and unwelcome recognise a refusal by its type instead of by
    // its text.
    co_return core::Error::with_payload(Refused{refused->message}, refused->message);
  }
  co_return core::Error("expected WELCOME");
}

// A supervisor whose task was dropped unrun did not run to its end.
Client::SupervisorEnd ended_or_dropped(std::optional<Client::SupervisorEnd> end) {
  if (end) return std::move(*end);
  return Client::SupervisorEnd{false, core::Error("the supervisor task was dropped")};
}

} // namespace

Endpoints::Endpoints() : table_(std::make_shared<Table>()) {}

core::Result<quic::Endpoint> Endpoints::for_host(asio::any_io_executor executor,
                                                 const udp::endpoint& server) {
  // Held while the socket is bound, so two first callers of one family cannot bind two. The
  // endpoint stays on the first caller's executor; later callers' executors go unused. A failed
  // bind leaves the slot empty, and the next call tries again.
  std::lock_guard lock(table_->mutex);
  if (table_->closed) return core::Error("the client endpoints are closed");
  auto& slot = table_->slots[server.address().is_v4() ? 0 : 1];
  if (!slot) slot = TRY(wildcard_endpoint(std::move(executor), server));
  return *slot;
}

asio::awaitable<void> Endpoints::close(std::uint64_t code, std::string reason) {
  // The endpoints are moved out under the lock and closed after it is released, because a mutex
  // must not be held across a co_await that may resume on another thread. A second call finds the
  // slots empty and has nothing to wait for.
  std::vector<quic::Endpoint> bound;
  {
    std::lock_guard lock(table_->mutex);
    table_->closed = true;
    for (auto& slot : table_->slots) {
      if (slot) bound.push_back(std::move(*slot));
      slot.reset();
    }
  }
  // All are closed before the first wait, so they wind down side by side.
  for (auto& endpoint : bound) endpoint.close(code, reason);
  // A closed endpoint drops its connections without waiting out their draining, so this wait is
  // short; it ends only once each endpoint's socket has stopped receiving too.
  for (auto& endpoint : bound) {
    auto idle = endpoint.wait_idle();
    const core::Status done = co_await std::move(idle);
    (void)done;
  }
}

std::string address_text(const udp::endpoint& address) {
  const std::string ip = address.address().to_string();
  return address.address().is_v6() ? fmt::format("[{}]:{}", ip, address.port())
                                   : fmt::format("{}:{}", ip, address.port());
}

core::shared::command::Hello hello_for(const ClientConfig& config, const ConnectOptions& options) {
  core::shared::command::Hello hello;
  hello.version = kProtocolVersion;
  // With a grant the token stays at home: the host receives one or the other, never both.
  hello.auth_token = options.grant ? std::string() : config.auth_token;
  hello.grant = options.grant;
  hello.account = options.account;
  hello.attention = options.attention;
  hello.program_attention = options.attention;
  hello.view_control = options.view_control;
  hello.execution_view = options.execution_view;
  hello.clipboard = true;
  hello.deflate = false;
  hello.unknown_blocks = options.unknown_blocks;
  hello.raw_frames = true;
  hello.trims = options.trims;
  hello.tabs = options.tabs;
  return hello;
}

asio::awaitable<core::Result<quic::Connection>>
shake_hands(quic::Endpoint endpoint, udp::endpoint server, std::string server_name,
            quic::ClientConfig tls, std::chrono::steady_clock::duration limit) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers all attempts and the pauses between them, so retrying never extends the
  // limit.
  const auto deadline = Clock::now() + limit;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto connection = CO_TRY(endpoint.connect(server, server_name, tls));
    // Awaitables are made before the co_await: GCC 12 mishandles temporaries in it.
    auto handshake = connection.handshake();
    // No value means that time ran out; otherwise the value is the handshake's own status.
    auto shaken = co_await within(deadline - Clock::now(), std::move(handshake));
    if (shaken && shaken->ok()) co_return connection;
    if (shaken) {
      const auto* closed = shaken->error().find<quic::CloseInfo>();
      // Only a close of origin Gone is worth another attempt. Other failures, such as a refused
      // certificate, are reported at once instead of being retried until the limit.
      if (closed == nullptr || closed->origin != quic::CloseInfo::Origin::Gone) {
        co_return std::move(*shaken).error().context(
            "shared terminal TLS connection failed; check trust certificate and server name");
      }
      // Nothing listens there yet: the next attempt goes a moment later, within the limit.
      if (deadline - Clock::now() > kNextAttempt) {
        // With 5000 ms allowed and a first attempt that ends after 20 ms, the second starts at
        // about 120 ms. With 100 ms or less remaining there is no further attempt, and the error
        // below is returned.
        pause.expires_after(kNextAttempt);
        co_await pause.async_wait(asio::use_awaitable);
        continue;
      }
    }
    co_return core::make_error("nothing answered at {}; is the host running?", address_text(server))
        .context("server did not respond; check the address and UDP reachability");
  }
}

asio::awaitable<core::Result<Greeted>> open_session(quic::Connection connection,
                                                    core::shared::command::Hello hello,
                                                    const Deadlines& deadlines) {
  // Read before the first suspension, so the caller's `deadlines` need not stay alive once this
  // coroutine has started.
  const std::chrono::steady_clock::duration welcome_limit = deadlines.welcome;
  Greeted out;
  // greet works on `out.stream` and `hello` by reference; both live in this coroutine's frame,
  // which outlasts the greeting.
  auto greeting = greet(connection, out.stream, hello);
  auto greeted = co_await within(welcome_limit, std::move(greeting));
  if (!greeted) co_return core::Error("WELCOME deadline exceeded");
  if (!*greeted) {
    core::Error cause = std::move(*greeted).error();
    // Copied out first, because `cause` may be replaced by the close below and would take the
    // Refused payload with it.
    std::optional<std::string> refusal;
    if (const auto* refused = cause.find<Refused>()) refusal = refused->message;
    // If the connection does not close within this time, the greeting's own error remains the
    // cause.
    if (auto closed = co_await within(kCloseWait, connection.closed())) {
      cause = quic::closed_error(*closed);
    }
    if (refusal) {
      // The host's words lead, and stay findable; how the connection ended follows them.
      co_return core::Error::with_payload(Refused{*refusal}, cause.joined(": ")).context(*refusal);
    }
    co_return std::move(cause).context(
        "server authentication failed or connection closed before WELCOME; check the token file");
  }
  // The outer layer of `greeted` is the deadline and the inner one the result; both were checked
  // above.
  out.welcome = std::move(**greeted);
  co_return out;
}

std::optional<Unwelcome> unwelcome(const core::Error& error) {
  // Tested first, so a host that gave its reason counts as Said however the connection closed
  // afterwards.
  if (error.find<Refused>()) return Unwelcome::Said;
  const auto* closed = error.find<quic::CloseInfo>();
  if (closed == nullptr) return std::nullopt;
  if (closed->certificate_refused) return Unwelcome::Certificate;
  // The number alone does not decide: 1 means a refused token only as an application code from the
  // peer. A transport close with the same number, or a host stopping with code 4, gives none.
  if (closed->origin == quic::CloseInfo::Origin::Peer && closed->application &&
      closed->code == kSessionEndedCloseCode) {
    return Unwelcome::Token;
  }
  return std::nullopt;
}

asio::awaitable<core::Result<Client>> Client::connect_raw_with(const ClientConfig& config,
                                                               ConnectOptions options) {
  co_return co_await connect_inner(config, std::move(options), std::nullopt, false);
}

// `config` is read again after the handshake, when the Hello is built, so the caller must keep it
// alive until this coroutine has finished.
asio::awaitable<core::Result<Client>> Client::connect_inner(const ClientConfig& config,
                                                            ConnectOptions options,
                                                            std::optional<TerminalTheme> theme,
                                                            bool replicas) {
  auto executor = co_await asio::this_coro::executor;
  if (!options.grant && !valid_token(config.auth_token)) {
    co_return core::Error("a valid client authentication token is required");
  }
  // Starts as an error only because it needs some value; one of the two branches below replaces
  // it.
  core::Result<quic::ClientConfig> tls = core::Error(std::string());
  if (options.certificate_pem) {
    tls = quic::client_config_from_pem(*options.certificate_pem, quic::kAlpn);
  } else {
    auto certificates = tls::read_certificates(config.trust_cert);
    if (!certificates) co_return std::move(certificates).error();
    tls = quic::client_config_trusting(std::move(*certificates), quic::kAlpn);
  }
  if (!tls) co_return std::move(tls).error();

  quic::Endpoint endpoint;
  std::optional<quic::Endpoint> private_endpoint;
  if (options.endpoint) {
    endpoint = *options.endpoint;
  } else {
    auto made = wildcard_endpoint(executor, config.server);
    if (!made) co_return std::move(made).error();
    endpoint = *made;
    // Set only for an endpoint made here. It marks the endpoint as this client's to close, while
    // one passed in the options is left open for its other users.
    private_endpoint = endpoint;
  }
  auto shaking = shake_hands(endpoint, config.server, config.server_name, *tls,
                             options.deadlines.handshake);
  auto connection = co_await std::move(shaking);
  if (!connection) co_return std::move(connection).error();

  auto opening = open_session(*connection, hello_for(config, options), options.deadlines);
  CO_TRY_AWAIT(Greeted greeted, std::move(opening));
  std::shared_ptr<quic::Stream> stream = std::move(greeted.stream);
  event::Welcome welcome = std::move(greeted.welcome);

  auto [commands_tx, commands_rx] = core::async::make_queue<ClientCommand>(kCommandCapacity);
  auto id = certificate_id_of(*connection);
  if (!id) co_return std::move(id).error();
  auto [events_tx, events_rx] = core::async::make_queue<ServerEvent>(kEventCapacity);
  auto [theme_tx, theme_rx] = core::async::make_watch<std::optional<TerminalTheme>>(theme);
  auto [sizes_tx, sizes_rx] = core::async::make_queue<ViewSize>(kViewSizeCapacity);
  // On only when the caller asked for it and the host's Welcome grants it.
  const bool attention = options.attention && welcome.attention;
  const bool search = welcome.search_stream;
  // Filled by position, so the order must follow the fields of SuperviseInputs. `commands_tx` is
  // copied here and moved into the client below, which is why this comes first.
  SuperviseInputs inputs{*connection,
                         stream,
                         std::move(commands_rx),
                         commands_tx,
                         std::move(events_tx),
                         std::move(theme_rx),
                         std::move(sizes_rx),
                         {},
                         {},
                         std::make_shared<std::atomic<bool>>(false),
                         search,
                         replicas,
                         attention,
                         options.deadlines.command_write};
  Client client(std::move(commands_tx), std::move(events_rx), std::move(theme_tx),
                std::move(sizes_tx));
  client.endpoint = std::move(private_endpoint);
  // Taken before `inputs` is moved into the supervisor. Through these shared handles the client
  // signals the supervisor and learns of an upgrade.
  client.abort = inputs.abort;
  client.closing = inputs.closing;
  client.upgrading = inputs.upgrading;
  client.shutdown_wait = options.deadlines.shutdown;
  // These fields are read before the Welcome is moved into the event queue. The queue is new and
  // has room for 32, and the supervisor is not running yet, so the Welcome fits and comes out
  // first.
  client.client_id = welcome.client_id;
  client.automation = welcome.automation;
  (void)inputs.events.try_send(ServerEvent(std::move(welcome)));

  client.certificate_id = std::move(*id);
  client.connection = *connection;

  auto [ended_tx, ended_rx] = core::async::make_oneshot<SupervisorEnd>();
  // The completion handler owns the sending end of the oneshot. If the task is destroyed without
  // completing, that end goes with it and shutdown receives no value, which ended_or_dropped turns
  // into an error.
  asio::co_spawn(asio::make_strand(executor), supervise(std::move(inputs)),
                 [ended = std::move(ended_tx)](std::exception_ptr thrown,
                                                core::Status result) mutable {
                   if (!thrown) {
                     // `ran` is true even when `result` is an error: the session failed, but the
                     // supervisor reached its end. Only an exception sets it to false.
                     ended.send(SupervisorEnd{true, std::move(result)});
                     return;
                   }
                   std::string what = "unknown exception";
                   try {
                     std::rethrow_exception(thrown);
                   } catch (const std::exception& e) {
                     what = e.what();
                   } catch (...) {
                   }
                   ended.send(SupervisorEnd{false, core::Error(what).context("client supervisor failed")});
                 });
  client.supervisor_.emplace(std::move(ended_rx));
  // Arms the destructor. A pointer is used because the defaulted move empties it, where a bool
  // would stay true in the moved-from client and make its destructor close a live connection.
  client.alive_ = std::make_unique<Alive>();
  co_return std::move(client);
}

Client::~Client() {
  // Null after a move, so only the object that holds the connection last ends it. shutdown's local
  // `self` also passes through here when it returns.
  if (!alive_) return;
  abort.cancel();
  if (connection) connection.close(0, "client disconnected");
}

asio::awaitable<core::Status> Client::shutdown() && {
  // Moved into the coroutine's frame so that the client survives the waits below even if the
  // caller's object goes away.
  Client self = std::move(*this);
  // The gentle signal, under which queued commands may still leave; `abort` further down is the
  // forced one.
  self.closing.cancel();
  std::optional<std::string> kept;
  auto keep = [&kept](const ServerEvent& e) {
    // The first Error event wins, and later ones are ignored. All other events drained here are
    // dropped.
    if (const auto* error = std::get_if<event::Error>(&e.value); error && !kept) {
      kept = error->message;
    }
  };

  // The events are read until their queue ends, which it does only once the supervisor and its
  // tasks are gone; then the supervisor's end is taken. Racing the two waits would lose a value:
  // the losing wait may already have taken its value when it is cancelled.
  const auto deadline = std::chrono::steady_clock::now() + self.shutdown_wait;
  bool events_ended = false;
  while (!events_ended) {
    // Recomputed for each event, so a steady flow of them cannot stretch the wait: of 1000 ms, an
    // event after 300 ms leaves 700 ms for the rest.
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    auto next = co_await within(left, self.events.recv());
    // An empty outer value is the timeout; an empty inner one means the queue has ended, which is
    // the orderly way out.
    if (!next) break;
    if (*next) {
      keep(**next);
    } else {
      events_ended = true;
    }
  }
  if (!events_ended) {
    // Time is up, so the supervisor is told to stop and the connection is closed under it. The
    // wait that follows has no deadline and relies on these two calls to end it.
    self.abort.cancel();
    self.connection.close(0, "client disconnected");
  }
  SupervisorEnd end = ended_or_dropped(co_await self.supervisor_->recv());
  // A supervisor that threw or was dropped outranks any event: its error is returned even if an
  // Error event was kept.
  if (!end.ran) co_return std::move(end.result);
  while (auto e = self.events.try_recv()) keep(*e);
  if (self.endpoint) self.endpoint->close(0, "client disconnected");
  // The host's own message is preferred to the supervisor's result, which is returned only when no
  // Error event was queued.
  if (kept) co_return core::Error(*kept);
  co_return std::move(end.result);
}

} // namespace shared_client
