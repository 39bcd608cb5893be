/*
 * Runs a real service on a loopback UDP socket inside the test process and speaks the client's
 * side of its protocol. ServiceRig::start makes a certificate, both TLS configurations and the
 * client endpoint, then serve() starts the server on a duplicate of the rig's socket. A client is
 * built in steps: the handshake, the command stream and Hello, then the Welcome and Workspace read
 * by welcomed(). After that, commands leave through Channel::send and events return through
 * Channel::next, which next_answer filters. On the way down the server goes before the pool that
 * was given to it for blocking work.
 */
#include "apps/server/tests/support/native_service.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "apps/server/terminal_host/daemon/native_service.h"
#include "apps/server/terminal_host/shared_server/wire.h"
#include "client/framing/read_frame.h"
#include "core/events/session_events.h"
#include "client/tls/certificates.h"
#include "client/tls/dev_cert.h"
#include "core/tests/support/run_with_watchdog.h"

namespace terminal_host::test {

namespace wire = framing::shared_wire;
using namespace asio::experimental::awaitable_operators;

void run_service_test(std::function<asio::awaitable<void>()> body, std::chrono::seconds limit) {
  core::testing::run_with_watchdog(std::move(body), 4, limit, core::testing::BodyStart::OnStrand);
}

namespace {

tls::CertifiedKey fresh_certificate() {
  std::string folder = (std::filesystem::temp_directory_path() / "service-test-XXXXXX").string();
  if (!mkdtemp(folder.data())) throw std::runtime_error("make a temporary folder");
  const std::filesystem::path cert = std::filesystem::path(folder) / "localhost.pem";
  const std::filesystem::path key = std::filesystem::path(folder) / "localhost.key";
  auto made = tls::init_dev_cert(cert, key);
  auto loaded =
      made ? tls::load_certified_key(cert, key) : core::Result<tls::CertifiedKey>(made.error());
  // Removed before a failure is thrown, so neither outcome of making or loading the certificate
  // leaves the folder behind.
  std::filesystem::remove_all(folder);
  if (!loaded) throw std::runtime_error(loaded.error().report());
  return *loaded;
}

// The rest of a dropped rig's stop: the tasks its windows left end and are gone before its pool.
asio::awaitable<void> retire_pool(std::unique_ptr<asio::thread_pool> pool) {
  // The pool is a by-value parameter, so the coroutine's frame owns it and the rig may be gone
  // before this runs. The tasks must end before the join, which blocks its thread until the pool's
  // work is done.
  co_await daemon::end_lingering_tasks();
  pool->join();
}

} // namespace

asio::awaitable<std::unique_ptr<ServiceRig>> ServiceRig::start(ServiceOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  std::unique_ptr<ServiceRig> rig(new ServiceRig());
  rig->executor_ = executor;
  // With `on_loop`, a caller on a strand has the server run on the executor beneath it, so the
  // server's work is not serialised with the test's body; the client endpoint stays on the strand.
  // `target` gives null for any other executor type, and the caller's executor is then kept.
  if (const auto *strand = executor.target<asio::strand<asio::io_context::executor_type>>();
      strand && options.on_loop) {
    rig->executor_ = strand->get_inner_executor();
  }
  const auto certificate = fresh_certificate();
  rig->certificate_pem_ = certificate.cert_chain_pem;
  auto server_config = quic::server_config(certificate, quic::kAlpn, quic::kStreamLimit);
  auto client_config = quic::client_config_from_pem(certificate.cert_chain_pem, quic::kAlpn);
  if (!server_config || !client_config) throw std::runtime_error("test configurations");
  rig->client_config_ = *client_config;
  auto client = quic::Endpoint::client(
      executor, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  if (!client) throw std::runtime_error("test client endpoint");
  rig->client_ = *client;

  rig->host_ = options.host ? options.host : shared_server::host_without_terminals("/tmp");
  shared_server::Listener &listener = rig->listener_;
  listener.token = core::auth::SecretToken(kToken);
  listener.tls = *server_config;
  listener.max_clients = options.max_clients;
  listener.admission_grace = options.admission_grace;
  listener.slow_consumer = options.slow_consumer;
  listener.identity = options.identity;
  // A caller's executor takes the place of the rig's pool for the server's blocking work; the
  // destructor retires the pool in either case.
  rig->serving_blocking_ = options.blocking ? *options.blocking : rig->blocking_->get_executor();
  // Port 0 lets the system pick a free port, so rigs can run side by side; dial() asks the server
  // for its address.
  asio::ip::udp::socket socket(executor,
                               asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  // The rig keeps the bound descriptor itself, so the port stays taken while one server gives way
  // to the next.
  rig->socket_.reset(socket.release());
  rig->serve();
  co_return rig;
}

void ServiceRig::serve() {
  asio::ip::udp::socket socket(executor_);
  // The server gets a duplicate, and closing that leaves the rig's descriptor open. The 3 is the
  // lowest number the duplicate may take, which keeps it clear of the standard streams.
  socket.assign(asio::ip::udp::v4(), ::fcntl(socket_.get(), F_DUPFD_CLOEXEC, 3));
  auto server =
      shared_server::Server::serve(listener_, std::move(socket), host_, serving_blocking_);
  if (!server) throw std::runtime_error(server.error().report());
  server_ = std::move(*server);
}

// Replaces the server on the same port, with the same listener settings and host. The old one must
// be suspended and destroyed before serve() runs: both descriptors name one socket, so two servers
// reading at once would take each other's datagrams.
asio::awaitable<void> ServiceRig::upgrade() {
  co_await server_->suspend();
  server_.reset();
  serve();
}

ServiceRig::~ServiceRig() {
  // The server goes first because it may still use the pool's executor. The rest of the stop has
  // to be awaited, which a destructor cannot do, so it is spawned with the pool handed over and
  // nothing of the rig referred to.
  server_.reset();
  // The test's loop runs until the stop has finished.
  asio::co_spawn(executor_, retire_pool(std::move(blocking_)), asio::detached);
}

// As the daemon's service stops: the server, then the host-wide tasks its windows left behind.
asio::awaitable<core::Status> ServiceRig::shutdown() {
  // The status is kept rather than returned at once, so the lingering tasks are ended even when
  // the server's stop failed.
  core::Status stopped = co_await server_->shutdown();
  co_await daemon::end_lingering_tasks();
  co_return stopped;
}

asio::awaitable<core::Result<quic::Connection>> ServiceRig::dial() {
  auto connection = client_.connect(server_->local_addr(), "localhost", client_config_);
  if (!connection) co_return std::move(connection).error();
  CO_TRY_AWAIT(connection->handshake());
  co_return *connection;
}

asio::awaitable<core::Status> Channel::send(const ClientCommand &command) {
  std::string json;
  CO_TRY(core::json::append(json, command));
  // send_message takes only a view; `json` lives in this coroutine's frame until the awaited write
  // is over.
  co_return co_await send_message(json);
}

asio::awaitable<core::Status> Channel::send_message(std::string_view message) {
  const auto frame = CO_TRY(wire::packed(message, 0, false));
  co_return co_await stream.write(frame.bytes());
}

asio::awaitable<core::Result<ServerEvent>> Channel::next(std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The first to finish cancels the other: index 0 holds the read's result, index 1 means the
  // limit passed.
  auto first = co_await (wire::read_frame(stream, wire::kEventLimits, wire::kFrameDeadline) ||
                         timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return core::Error("no event in time");
  auto frame = CO_TRY(std::get<0>(std::move(first)));
  // An orderly end of the stream becomes an error too, with its own text, so callers always get
  // either an event or a failure.
  if (!frame) co_return core::Error("the host finished the stream");
  // Replica frames have a decoder of their own; wrapping the result lets callers handle one event
  // type for both kinds of frame.
  if (frame->is_replica()) {
    auto replica = CO_TRY(wire::replica(std::move(frame->message)));
    co_return ServerEvent(core::shared::event::Replica{std::move(replica)});
  }
  co_return ServerEvent::deserialize(frame->message);
}

// Sends the text and Enter as two commands, the second only if the first was sent. It does not
// wait for the terminal to react; dump_until can do that.
asio::awaitable<core::Status> type_line(Channel &commands, std::uint64_t id,
                                        std::string_view text) {
  const ClientCommand type(
      core::shared::command::Input{id, core::terminal::TextInput{std::string(text)}});
  core::terminal::KeyInput enter;
  enter.key = "Enter";
  const ClientCommand press(core::shared::command::Input{id, enter});
  CO_TRY_AWAIT(commands.send(type));
  co_return co_await commands.send(press);
}

// Passes over events that can arrive between a command and its answer. A failure, a timeout
// included, ends the loop. Each skipped event starts a new limit in next(), so a steady flow of
// them can make the whole wait longer than one limit.
asio::awaitable<core::Result<ServerEvent>> next_answer(Channel &channel) {
  while (true) {
    auto next = co_await channel.next();
    if (!next.ok() || !(std::holds_alternative<core::shared::event::Catalog>(next->value) ||
                        std::holds_alternative<core::shared::event::Workspace>(next->value) ||
                        std::holds_alternative<core::shared::event::Replica>(next->value)))
      co_return next;
  }
}

// Asks for a text dump again and again until `needle` shows or the attempts run out, and returns
// the last screen either way, so the caller must check it. With a pause of 100 ms after each
// attempt, 20 fruitless ones take at least 2 seconds. An empty needle counts as found at once and
// no dump is sent.
asio::awaitable<std::string> dump_until(Channel &channel, std::uint64_t id,
                                        std::string_view needle, int attempts) {
  std::string screen;
  const ClientCommand dump(
      core::shared::command::Dump{id, core::shared::dump::DumpFormat::Text});
  for (int attempt = 0; attempt < attempts && screen.find(needle) == std::string::npos;
       ++attempt) {
    EXPECT_TRUE(co_await channel.send(dump));
    auto shown = co_await next_answer(channel);
    const auto *text = shown ? std::get_if<core::shared::event::Dump>(&shown->value) : nullptr;
    // Any other answer keeps the previous screen and uses up an attempt.
    if (text) screen = text->text;
    asio::steady_timer pause(co_await asio::this_coro::executor, 100ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return screen;
}

asio::awaitable<core::Result<Channel>> open_channel(NativeClient &client) {
  auto opened = co_await client.connection.open_stream();
  if (!opened.ok()) co_return std::move(opened).error();
  co_return Channel{std::move(opened).value()};
}

core::shared::command::Hello hello_with_token(const std::string &token) {
  core::shared::command::Hello hello;
  hello.version = 4;
  hello.auth_token = token;
  return hello;
}

// Returns once Hello is sent, without reading a reply, so a test can examine a refusal itself or
// pass the result to welcomed().
asio::awaitable<core::Result<NativeClient>> say_hello(quic::Connection connection,
                                                      core::shared::command::Hello hello) {
  NativeClient client{std::move(connection), {}, {}};
  CO_TRY_AWAIT(client.commands.stream, client.connection.open_stream());
  const ClientCommand greeting(std::move(hello));
  CO_TRY_AWAIT(client.commands.send(greeting));
  co_return client;
}

asio::awaitable<core::Result<NativeClient>> say_hello(ServiceRig &rig,
                                                      core::shared::command::Hello hello) {
  auto dialled = co_await rig.dial();
  if (!dialled.ok()) co_return std::move(dialled).error();
  co_return co_await say_hello(std::move(dialled).value(), std::move(hello));
}

// Takes a whole result so that a failed say_hello passes straight through. Both opening events are
// consumed here, and the first event the caller reads is the one after them.
asio::awaitable<core::Result<NativeClient>> welcomed(core::Result<NativeClient> said) {
  if (!said.ok()) co_return std::move(said).error();
  auto client = std::move(said).value();
  CO_TRY_AWAIT(auto welcome, client.commands.next());
  if (!std::holds_alternative<core::shared::event::Welcome>(welcome.value)) {
    co_return core::make_error("expected Welcome, got {}", welcome.name());
  }
  // Read with next(), since next_answer would throw away the very Workspace event expected here.
  auto workspace = co_await client.commands.next();
  if (!workspace.ok()) co_return std::move(workspace).error();
  if (!std::holds_alternative<core::shared::event::Workspace>(workspace->value)) {
    co_return core::make_error("expected the Workspace after the Welcome, got {}",
                               workspace->name());
  }
  co_return client;
}

asio::awaitable<core::Result<NativeClient>> connect_client(ServiceRig &rig,
                                                           core::shared::command::Hello hello) {
  auto said = co_await say_hello(rig, std::move(hello));
  co_return co_await welcomed(std::move(said));
}

asio::awaitable<core::Result<NativeClient>> connect_to(asio::ip::udp::endpoint address,
                                                       const std::string &certificate_pem,
                                                       const std::string &token) {
  const auto executor = co_await asio::this_coro::executor;
  auto config = quic::client_config_from_pem(certificate_pem, quic::kAlpn);
  if (!config.ok()) co_return std::move(config).error();
  auto endpoint = quic::Endpoint::client(
      executor, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  if (!endpoint.ok()) co_return std::move(endpoint).error();
  auto connection = endpoint->connect(address, "localhost", *config);
  if (!connection.ok()) co_return std::move(connection).error();
  CO_TRY_AWAIT(connection->handshake());
  auto said = co_await say_hello(std::move(connection).value(), hello_with_token(token));
  // No rig holds this endpoint, so the client carries it along; otherwise this handle would go
  // when the coroutine ends. It must be stored before `said` is moved into welcomed().
  if (said.ok()) said->endpoint = std::move(endpoint).value();
  co_return co_await welcomed(std::move(said));
}

} // namespace terminal_host::test
