// Terminal sessions through the browser's transports beside the native client, in one run and
// against one host: the time from a key sent to the next replica change of its terminal (p50,
// p99), and `cat` of 100 MB until its end mark shows on the client's replica. The host (session
// manager with /bin/sh terminals, the native QUIC service and the browser gateway serving the
// same sessions) runs in this process on loops of its own; each client reads on its own thread.
//
// Transports: the native client (QUIC, `shared_client::Client`), the gateway's WebSocket
// fallback (binary messages carrying browser frames, as a browser sends them) and the gateway's
// WebTransport endpoint (browser frames on the session's first stream, through the gateway's own
// HTTP/3 client).

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/endian/conversion.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "apps/server/gateway/browser_transport/webtransport_session.h"
#include "apps/server/gateway/tests/support/webtransport_client.h"
#include "apps/server/terminal_host/sessions/manager.h"
#include "apps/server/terminal_host/shared_server/manager_host.h"
#include "apps/server/terminal_host/shared_server/server.h"
#include "apps/server/terminal_host/workspace/store.h"
#include "bench/gateway_rig.h"
#include "client/quic/endpoint.h"
#include "client/shared_client/client.h"
#include "client/tls/certificates.h"
#include "client/tls/dev_cert.h"
#include "core/commands/client_command.h"
#include "core/events/connection_events.h"
#include "core/events/session_events.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace command = core::shared::command;
namespace event = core::shared::event;
using asio::ip::tcp;
using asio::ip::udp;
using core::shared::ClientCommand;
using core::shared::ServerEvent;

constexpr std::size_t kCatBytes = 100'000'000;
constexpr int kKeys = 200;
constexpr auto kKeyPace = std::chrono::milliseconds(20);
const core::terminal::TerminalSize kSize{120, 40, 8, 16};

template <class T> T check(core::Result<T> result) {
  if (!result) throw std::runtime_error(result.error().report());
  return std::move(*result);
}
void check(core::Status status) {
  if (!status.ok()) throw std::runtime_error(status.error().report());
}

enum Transport { kNative = 0, kWebSocket = 1, kWebTransport = 2 };
const char *transport_name(Transport transport) {
  switch (transport) {
  case kNative:
    return "native QUIC";
  case kWebSocket:
    return "WebSocket";
  case kWebTransport:
    return "WebTransport";
  }
  return "?";
}

// One browser frame of a command: a 4-byte big-endian length, then the command's JSON.
std::string browser_command_frame(const ClientCommand &command) {
  std::string frame(4, '\0');
  check(ClientCommand::serialize(command, frame));
  boost::endian::store_big_u32(reinterpret_cast<std::uint8_t *>(frame.data()),
                               static_cast<std::uint32_t>(frame.size() - 4));
  return frame;
}

// The HELLO of a browser session: replica changes as JSON, uncompressed (what the end mark is
// searched in).
ClientCommand browser_hello() {
  command::Hello hello;
  hello.version = 4;
  hello.auth_token = bench::GatewayRig::kToken;
  return ClientCommand(hello);
}

// A folder holding the certificate, the workbench stub and the 100 MB file to print.
struct Folder {
  std::filesystem::path path;
  Folder() {
    std::string made =
        (std::filesystem::temp_directory_path() / "browser-transport-bench-XXXXXX").string();
    if (!mkdtemp(made.data())) throw std::runtime_error("temporary folder");
    path = made;
  }
  ~Folder() { std::filesystem::remove_all(path); }
};

asio::awaitable<void> stop_server(terminal_host::shared_server::Server &server) {
  auto stopped = co_await server.shutdown();
  (void)stopped;
}

// One host serving its terminals to native clients and, through the gateway, to browsers.
struct Host {
  Folder folder;
  asio::io_context context{2};
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  asio::thread_pool blocking{2};
  std::vector<std::thread> threads;
  std::unique_ptr<terminal_host::shared_server::Server> server;
  std::unique_ptr<bench::GatewayRig> gateway;
  std::filesystem::path certificate = folder.path / "localhost.pem";

  Host() {
    check(tls::init_dev_cert(certificate, folder.path / "localhost.key"));
    for (const char *name : {"index.html", "style.css", "bootstrap.js", "app_bg.wasm", "app.js"}) {
      std::ofstream(folder.path / name) << name;
    }
    auto store = check(terminal_host::workspace::WorkspaceStore::open(std::nullopt));
    auto config = terminal_host::sessions::ManagerConfig::defaults();
    config.terminal.shell = "/bin/sh";
    config.terminal.home = folder.path;
    config.terminal.cwd = folder.path;
    config.environment = {{"HOME", folder.path.string()}, {"PS1", "$ "}};
    auto manager =
        check(terminal_host::sessions::SessionManager::with_store(std::move(config), store));
    auto sessions = terminal_host::shared_server::host_over(manager, 64);

    auto pair = check(tls::load_certified_key(certificate, folder.path / "localhost.key"));
    terminal_host::shared_server::Listener listener;
    listener.token = core::auth::SecretToken(bench::GatewayRig::kToken);
    listener.tls = check(quic::server_config(pair, quic::kAlpn, quic::kStreamLimit));
    udp::socket socket(context, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    server = check(terminal_host::shared_server::Server::serve(
        std::move(listener), std::move(socket), sessions, blocking.get_executor()));
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([this] { context.run(); });

    auto hosts = gateway::browser_hosts::BrowserHosts::from(std::move(manager));
    std::get<gateway::browser_hosts::Local>(hosts.hosts.front().second).host = sessions;
    gateway = std::make_unique<bench::GatewayRig>(folder.path, std::move(hosts));
  }

  ~Host() {
    gateway.reset();
    asio::co_spawn(context, stop_server(*server), asio::use_future).get();
    server.reset();
    work.reset();
    context.stop();
    for (auto &thread : threads)
      thread.join();
  }

  // A text file of `bytes` in lines of 79 characters.
  std::filesystem::path text_file(std::size_t bytes) {
    const auto path = folder.path / "printed.txt";
    std::ofstream out(path, std::ios::binary);
    std::string line;
    for (int i = 0; i < 79; ++i)
      line += char('a' + i % 26);
    line += '\n';
    for (std::size_t written = 0; written < bytes; written += line.size())
      out << line;
    return path;
  }
};

// One client's terminal session, used from the benchmark's thread: commands out, events in as
// their JSON text (replica changes included, as a browser reads them).
class Session {
public:
  virtual ~Session() = default;
  virtual void send(const ClientCommand &command) = 0;
  virtual std::string next() = 0;

  static bool is_replica(std::string_view json) {
    return json.substr(0, 16).find("\"Replica\"") != std::string_view::npos;
  }
  // The next event of kind E, passing over the others.
  template <class E> E next_of() {
    while (true) {
      auto shown = check(ServerEvent::deserialize(next()));
      if (auto *found = std::get_if<E>(&shown.value)) return *found;
    }
  }
};

asio::awaitable<void> connect_into(shared_client::ClientConfig config,
                                   std::optional<shared_client::Client> &out) {
  auto connected = co_await shared_client::Client::connect_raw_with(config, {});
  out.emplace(check(std::move(connected)));
}

asio::awaitable<void> shut_down(shared_client::Client client) {
  auto ended = co_await std::move(client).shutdown();
  (void)ended;
}

// The native client, on a loop of its own.
class NativeSession final : public Session {
public:
  explicit NativeSession(const Host &host) {
    thread_ = std::thread([this] { context_.run(); });
    shared_client::ClientConfig config{host.server->local_addr(), "localhost", host.certificate,
                                       bench::GatewayRig::kToken};
    asio::co_spawn(context_, connect_into(config, client_), asio::use_future).get();
  }
  ~NativeSession() override {
    asio::co_spawn(context_, shut_down(std::move(*client_)), asio::use_future).get();
    work_.reset();
    thread_.join();
  }
  void send(const ClientCommand &command) override {
    if (!asio::co_spawn(context_, client_->commands.send(command), asio::use_future).get()) {
      throw std::runtime_error("the native client's command queue closed");
    }
  }
  std::string next() override {
    auto shown = asio::co_spawn(context_, client_->events.recv(), asio::use_future).get();
    if (!shown) throw std::runtime_error("the native client's connection ended");
    std::string json;
    check(ServerEvent::serialize(*shown, json));
    return json;
  }

private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
  std::thread thread_;
  std::optional<shared_client::Client> client_;
};

// A browser's session over the gateway's WebSocket route, synchronous.
class WebSocketSession final : public Session {
public:
  explicit WebSocketSession(const Host &host) : ws_(context_) {
    const std::uint16_t port = host.gateway->port();
    tcp::resolver resolver(context_);
    asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type &request) {
      request.set(beast::http::field::origin, origin);
    }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/terminal");
    ws_.binary(true);
    ws_.read_message_max(0);
    send(browser_hello());
  }
  ~WebSocketSession() override {
    beast::error_code ignored;
    ws_.close(websocket::close_code::normal, ignored);
  }
  void send(const ClientCommand &command) override {
    ws_.write(asio::buffer(browser_command_frame(command)));
  }
  std::string next() override {
    buffer_.clear();
    ws_.read(buffer_);
    std::string bytes = beast::buffers_to_string(buffer_.cdata());
    if (bytes.size() < 4) throw std::runtime_error("short browser frame");
    if (static_cast<std::uint8_t>(bytes[0]) & 0xc0) throw std::runtime_error("unasked encoding");
    return bytes.substr(4);
  }

private:
  asio::io_context context_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
};

// A browser's WebTransport session on the gateway's endpoint, on a loop of its own: the
// session's first stream carries the same frames as the WebSocket's messages.
class WebTransportSession final : public Session {
public:
  explicit WebTransportSession(const Host &host) {
    thread_ = std::thread([this] { context_.run(); });
    const std::string origin = "http://127.0.0.1:" + std::to_string(host.gateway->port());
    asio::co_spawn(context_,
                   open(host.gateway->webtransport_port(),
                        host.gateway->webtransport_certificate(), origin),
                   asio::use_future)
        .get();
    send(browser_hello());
  }
  ~WebTransportSession() override {
    asio::co_spawn(context_, close(), asio::use_future).get();
    work_.reset();
    thread_.join();
  }
  void send(const ClientCommand &command) override {
    check(asio::co_spawn(context_,
                         gateway::test::write_all(stream_, browser_command_frame(command)),
                         asio::use_future)
              .get());
  }
  std::string next() override { return asio::co_spawn(context_, read(), asio::use_future).get(); }

private:
  asio::awaitable<std::string> read() {
    auto body = co_await gateway::browser_transport::read_frame_body(
        reader_, gateway::browser_transport::kBrowserBodyLimit);
    auto read = check(std::move(body));
    if (!read) throw std::runtime_error("the WebTransport session ended");
    co_return std::move(*read);
  }
  asio::awaitable<void> open(std::uint16_t port, std::string certificate, std::string origin) {
    auto connected = co_await gateway::test::WebTransportClient::connect(port, certificate);
    client_ = check(std::move(connected));
    auto status = co_await client_->request("/terminal", origin);
    if (check(std::move(status)) != 200) throw std::runtime_error("WebTransport session refused");
    auto stream = co_await client_->open_stream();
    stream_ = check(std::move(stream));
  }
  asio::awaitable<void> close() {
    auto finished = co_await stream_.finish();
    (void)finished;
    co_await client_->close();
    // Let go of the stream and the client on their own loop.
    stream_ = quic::Stream();
    client_.reset();
  }

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
  std::thread thread_;
  std::unique_ptr<gateway::test::WebTransportClient> client_;
  quic::Stream stream_;
  // The gateway's own reader, lent the stream (an alias that owns nothing).
  gateway::browser_transport::QuicByteReader reader_{
      std::shared_ptr<quic::Stream>(std::shared_ptr<quic::Stream>(), &stream_)};
};

std::unique_ptr<Session> open_session(const Host &host, Transport transport) {
  switch (transport) {
  case kNative:
    return std::make_unique<NativeSession>(host);
  case kWebSocket:
    return std::make_unique<WebSocketSession>(host);
  case kWebTransport:
    return std::make_unique<WebTransportSession>(host);
  }
  throw std::runtime_error("unknown transport");
}

// A session with a terminal of its own, its shell ready for input.
std::pair<std::unique_ptr<Session>, std::uint64_t> session_with_terminal(const Host &host,
                                                                         Transport transport) {
  auto session = open_session(host, transport);
  (void)session->next_of<event::Welcome>();
  command::Create create;
  create.size = kSize;
  session->send(ClientCommand(create));
  const std::uint64_t terminal = session->next_of<event::Created>().session.id;
  return {std::move(session), terminal};
}

void type_line(Session &session, std::uint64_t terminal, std::string line) {
  session.send(ClientCommand(command::Input{terminal, core::terminal::TextInput{std::move(line)}}));
  core::terminal::KeyInput enter;
  enter.key = "Enter";
  session.send(ClientCommand(command::Input{terminal, enter}));
}

// Reads until a replica change shows `mark`.
void read_until(Session &session, std::string_view mark) {
  while (true) {
    const std::string json = session.next();
    if (Session::is_replica(json) && json.find(mark) != std::string::npos) return;
  }
}

// Keys typed into `cat` at a steady pace, each timed to the next replica change of the session.
void BM_KeyToReplica(benchmark::State &state) {
  const auto transport = Transport(state.range(0));
  state.SetLabel(transport_name(transport));
  Host host;
  auto [session, terminal] = session_with_terminal(host, transport);
  type_line(*session, terminal, "exec cat");
  type_line(*session, terminal, "ready");
  read_until(*session, "ready");
  std::vector<double> latencies;
  for (auto _ : state) {
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kKeys; ++i) {
      const auto sent = std::chrono::steady_clock::now();
      session->send(ClientCommand(command::Input{terminal, core::terminal::TextInput{"x"}}));
      while (!Session::is_replica(session->next())) {
      }
      latencies.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent)
              .count());
      next += kKeyPace;
      std::this_thread::sleep_until(next);
    }
  }
  std::sort(latencies.begin(), latencies.end());
  state.counters["p50_ms"] = latencies[latencies.size() / 2];
  state.counters["p99_ms"] = latencies[latencies.size() * 99 / 100];
  state.counters["keys"] = double(latencies.size());
}

// `cat` of a 100 MB text file, timed until its end mark shows on the client.
void BM_Cat100MB(benchmark::State &state) {
  const auto transport = Transport(state.range(0));
  state.SetLabel(transport_name(transport));
  Host host;
  const auto file = host.text_file(kCatBytes);
  auto [session, terminal] = session_with_terminal(host, transport);
  int round = 0;
  for (auto _ : state) {
    ++round;
    const std::string mark = "cat-end-" + std::to_string(round * 7);
    const auto start = std::chrono::steady_clock::now();
    type_line(*session, terminal,
              "cat " + file.string() + "; echo cat-end-$((" + std::to_string(round) + "*7))");
    read_until(*session, mark);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kCatBytes));
}

} // namespace

BENCHMARK(BM_KeyToReplica)
    ->Arg(kNative)
    ->Arg(kWebSocket)
    ->Arg(kWebTransport)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Cat100MB)
    ->Arg(kNative)
    ->Arg(kWebSocket)
    ->Arg(kWebTransport)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
