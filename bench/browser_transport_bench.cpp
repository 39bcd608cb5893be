// Terminal sessions through the browser's transports beside the native client, in one run and
// against one host: the time from a key typed into a focused terminal to the replica change
// that shows its echo (p50, p99); `cat` of 100 MB until its end mark shows on the client's replica;
// and host CPU per MB of terminal output while 1, 8 or 32 windows follow one printing terminal
// (with the replica frames each window received per round and, for browsers, the bytes they
// took on the wire: a window that reads slowly is sent fewer frames, each covering more output).
// The host (session manager with /bin/sh terminals, the native QUIC service and the browser
// gateway serving the same sessions) runs in a process of its own, so that its CPU time is
// measured apart from the clients'; each client reads on its own thread.
//
// Transports: the native client (QUIC, `shared_client::Client`; bare QUIC streams for the
// fan-out), the gateway's WebSocket fallback (binary messages carrying browser frames, as a
// browser sends them) and the gateway's WebTransport endpoint (browser frames on the session's
// first stream, through the gateway's own HTTP/3 client). Fan-out windows ask for what their
// kind of window asks for: binary replica bodies and trims, and compressed frames for browsers.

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

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cstring>
#include <optional>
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
#include "apps/server/gateway/tests/support/browser_streams.h"
#include "apps/server/gateway/tests/support/webtransport_client.h"
#include "apps/server/terminal_host/sessions/manager.h"
#include "apps/server/terminal_host/shared_server/manager_host.h"
#include "apps/server/terminal_host/shared_server/server.h"
#include "apps/server/terminal_host/workspace/store.h"
#include "bench/gateway_rig.h"
#include "bench/native_host_rig.h"
#include "client/framing/read_frame.h"
#include "client/framing/shared_wire.h"
#include "client/quic/endpoint.h"
#include "client/shared_client/client.h"
#include "client/tls/certificates.h"
#include "client/tls/dev_cert.h"
#include "core/commands/client_command.h"
#include "core/events/connection_events.h"
#include "core/events/session_events.h"
#include "terminal-engine/replicas.h"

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

// One host serving its terminals to native clients and, through the gateway, to browsers; run
// in the host's process.
struct Host {
  std::filesystem::path folder;
  asio::io_context context{2};
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  asio::thread_pool blocking{2};
  std::vector<std::thread> threads;
  std::unique_ptr<terminal_host::shared_server::Server> server;
  std::unique_ptr<bench::GatewayRig> gateway;
  std::filesystem::path certificate = folder / "localhost.pem";

  explicit Host(std::filesystem::path in) : folder(std::move(in)) {
    check(tls::init_dev_cert(certificate, folder / "localhost.key"));
    for (const char *name : {"index.html", "style.css", "bootstrap.js", "app_bg.wasm", "app.js"}) {
      std::ofstream(folder / name) << name;
    }
    auto store = check(terminal_host::workspace::WorkspaceStore::open(std::nullopt));
    auto config = terminal_host::sessions::ManagerConfig::defaults();
    config.terminal.shell = "/bin/sh";
    config.terminal.home = folder;
    config.terminal.cwd = folder;
    config.environment = {{"HOME", folder.string()}, {"PS1", "$ "}};
    auto manager =
        check(terminal_host::sessions::SessionManager::with_store(std::move(config), store));
    auto sessions = terminal_host::shared_server::host_over(manager, 80);

    auto pair = check(tls::load_certified_key(certificate, folder / "localhost.key"));
    terminal_host::shared_server::Listener listener;
    listener.token = core::auth::SecretToken(bench::GatewayRig::kToken);
    listener.tls = check(quic::server_config(pair, quic::kAlpn, quic::kStreamLimit));
    listener.max_clients = 80;
    udp::socket socket(context, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    server = check(terminal_host::shared_server::Server::serve(
        std::move(listener), std::move(socket), sessions, blocking.get_executor()));
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([this] { context.run(); });

    auto hosts = gateway::browser_hosts::BrowserHosts::from(std::move(manager));
    std::get<gateway::browser_hosts::Local>(hosts.hosts.front().second).host = sessions;
    gateway = std::make_unique<bench::GatewayRig>(folder, std::move(hosts));
  }
};

// What the clients need to reach the host.
struct Endpoints {
  std::filesystem::path certificate;
  std::uint16_t native_port = 0;
  std::uint16_t web_port = 0;
  std::uint16_t webtransport_port = 0;
  std::string webtransport_certificate;
};

// The host in a process of its own (forked before the benchmark starts threads of its own), so
// that its CPU time is its own; ended when this is dropped.
class HostProcess {
public:
  HostProcess() {
    int ready[2], stop[2];
    if (pipe(ready) != 0 || pipe(stop) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      close(ready[0]);
      close(stop[1]);
      serve(ready[1], stop[0]);
    }
    close(ready[1]);
    close(stop[0]);
    stop_ = stop[1];
    std::string told;
    char buffer[4096];
    for (ssize_t n; (n = read(ready[0], buffer, sizeof buffer)) > 0;)
      told.append(buffer, std::size_t(n));
    close(ready[0]);
    std::uint16_t ports[3];
    if (told.size() < sizeof ports) {
      end();
      throw std::runtime_error("the host did not start");
    }
    std::memcpy(ports, told.data(), sizeof ports);
    endpoints_ = {folder_.path / "localhost.pem", ports[0], ports[1], ports[2],
                  told.substr(sizeof ports)};
  }
  HostProcess(const HostProcess &) = delete;
  HostProcess &operator=(const HostProcess &) = delete;
  ~HostProcess() { end(); }

  pid_t pid() const { return pid_; }
  const Endpoints &endpoints() const { return endpoints_; }

  // A text file of `bytes` in lines of 79 characters.
  std::filesystem::path text_file(std::size_t bytes) const {
    const auto path = folder_.path / "printed.txt";
    std::ofstream out(path, std::ios::binary);
    std::string line;
    for (int i = 0; i < 79; ++i)
      line += char('a' + i % 26);
    line += '\n';
    for (std::size_t written = 0; written < bytes; written += line.size())
      out << line;
    return path;
  }

private:
  // The host's side: its services, their ports and certificate told through `ready`, then a
  // wait until the benchmark closes `stop`. Ends without unwinding: the benchmark's objects
  // copied into this process are not this process's to destroy.
  [[noreturn]] void serve(int ready, int stop) {
    try {
      Host host(folder_.path);
      const std::uint16_t ports[3] = {host.server->local_addr().port(), host.gateway->port(),
                                      host.gateway->webtransport_port()};
      std::string told(reinterpret_cast<const char *>(ports), sizeof ports);
      told += host.gateway->webtransport_certificate();
      if (write(ready, told.data(), told.size()) != ssize_t(told.size())) std::_Exit(1);
      close(ready);
      char byte;
      (void)read(stop, &byte, 1); // returns when the benchmark closes its end
      std::_Exit(0);
    } catch (const std::exception &e) {
      std::fprintf(stderr, "host: %s\n", e.what());
      std::_Exit(1);
    }
  }

  void end() {
    if (stop_ >= 0) close(stop_);
    stop_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  Folder folder_;
  pid_t pid_ = -1;
  int stop_ = -1;
  Endpoints endpoints_;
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
  explicit NativeSession(const Endpoints &host) {
    thread_ = std::thread([this] { context_.run(); });
    shared_client::ClientConfig config{
        udp::endpoint(asio::ip::address_v4::loopback(), host.native_port), "localhost",
        host.certificate, bench::GatewayRig::kToken};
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
  explicit WebSocketSession(const Endpoints &host, const ClientCommand &hello = browser_hello())
      : ws_(context_) {
    const std::uint16_t port = host.web_port;
    tcp::resolver resolver(context_);
    asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    const std::string origin = "http://127.0.0.1:" + std::to_string(port);
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type &request) {
      request.set(beast::http::field::origin, origin);
    }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/terminal");
    ws_.binary(true);
    ws_.read_message_max(0);
    send(hello);
  }
  ~WebSocketSession() override {
    beast::error_code ignored;
    ws_.close(websocket::close_code::normal, ignored);
  }
  void send(const ClientCommand &command) override {
    ws_.write(asio::buffer(browser_command_frame(command)));
  }
  std::string next() override {
    const gateway::test::HostFrame frame = next_frame();
    if (frame.flags != 0) throw std::runtime_error("unasked encoding");
    return frame.body;
  }
  // The next frame, its header's flags apart. The messages carry bytes of the stream: a frame
  // may span messages, and a message may end one frame and begin the next.
  gateway::test::HostFrame next_frame() {
    while (true) {
      if (held_.size() >= 4) {
        const std::uint32_t header = boost::endian::load_big_u32(
            reinterpret_cast<const std::uint8_t *>(held_.data()));
        const std::size_t length = header & 0x3fffffffu;
        if (held_.size() >= 4 + length) {
          gateway::test::HostFrame frame{header & 0xc0000000u, held_.substr(4, length)};
          held_.erase(0, 4 + length);
          return frame;
        }
      }
      buffer_.clear();
      ws_.read(buffer_);
      held_ += beast::buffers_to_string(buffer_.cdata());
    }
  }

private:
  asio::io_context context_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buffer_;
  std::string held_;
};

// A browser's WebTransport session on the gateway's endpoint, on a loop of its own: the
// session's first stream carries the same frames as the WebSocket's messages.
class WebTransportSession final : public Session {
public:
  explicit WebTransportSession(const Endpoints &host,
                               const ClientCommand &hello = browser_hello()) {
    thread_ = std::thread([this] { context_.run(); });
    const std::string origin = "http://127.0.0.1:" + std::to_string(host.web_port);
    asio::co_spawn(context_,
                   open(host.webtransport_port, host.webtransport_certificate, origin),
                   asio::use_future)
        .get();
    send(hello);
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
  std::string next() override {
    const gateway::test::HostFrame frame = next_frame();
    if (frame.flags != 0) throw std::runtime_error("unasked encoding");
    return frame.body;
  }
  // The next frame, its header's flags apart.
  gateway::test::HostFrame next_frame() {
    return asio::co_spawn(context_, read(), asio::use_future).get();
  }

private:
  asio::awaitable<void> read_exactly(std::span<std::uint8_t> into) {
    while (!into.empty()) {
      auto read = co_await reader_.read_some(into);
      if (check(std::move(read)) == 0) throw std::runtime_error("the WebTransport session ended");
      into = into.subspan(*read);
    }
  }
  asio::awaitable<gateway::test::HostFrame> read() {
    std::array<std::uint8_t, 4> header{};
    co_await read_exactly(header);
    const std::uint32_t word = boost::endian::load_big_u32(header.data());
    std::string body(word & 0x3fffffffu, '\0');
    co_await read_exactly(std::span(reinterpret_cast<std::uint8_t *>(body.data()), body.size()));
    co_return gateway::test::HostFrame{word & 0xc0000000u, std::move(body)};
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

std::unique_ptr<Session> open_session(const Endpoints &host, Transport transport) {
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
std::pair<std::unique_ptr<Session>, std::uint64_t> session_with_terminal(const Endpoints &host,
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

// A window's copy of its terminal, rebuilt from the replica changes it receives as a client's
// replicas rebuild it: a change carries only the edit of the checkpoint text, so what the screen
// shows is known only after applying it to the text held.
class ScreenCopy {
public:
  // Applies `json` when it is a replica change of the terminal. Changes before the first whole
  // text (a frame passed over while the session started) are left out until one comes.
  bool apply(const std::string &json) {
    if (!Session::is_replica(json)) return false;
    auto shown = replicas_.process(check(ServerEvent::deserialize(json)));
    if (!shown) {
      if (!screen_) return false;
      throw std::runtime_error(shown.error().report());
    }
    screen_ = std::get<event::Snapshot>(shown->value).value;
    return true;
  }
  // How many cells of the screen show `text`.
  std::size_t count(std::string_view text) const {
    if (!screen_) return 0;
    return std::size_t(std::count_if(screen_->cells.begin(), screen_->cells.end(),
                                     [&](const core::terminal::Cell &cell) {
                                       return cell.text == text;
                                     }));
  }

private:
  terminal_engine::Replicas replicas_{std::make_shared<terminal_engine::LimitCounts>()};
  std::optional<core::terminal::TerminalSnapshot> screen_;
};

// Keys typed into `cat` at a steady pace by the window that has the terminal's focus, each timed
// to the replica change whose screen shows it: the key's own echo, not a frame of an earlier
// key's output still waiting to be read (an echo may come in more than one frame). The time is
// taken when the frame is read, before it is applied.
void BM_KeyToReplica(benchmark::State &state) {
  const auto transport = Transport(state.range(0));
  state.SetLabel(transport_name(transport));
  HostProcess host;
  auto [session, terminal] = session_with_terminal(host.endpoints(), transport);
  ScreenCopy screen;
  // The window has the terminal's focus and typed last: its echo leaves without the writer's
  // pacing, as a person at the window sees it.
  session->send(ClientCommand(command::Input{terminal, core::terminal::FocusInput{true}}));
  type_line(*session, terminal, "exec cat");
  type_line(*session, terminal, "ready");
  while (true) {
    const std::string json = session->next();
    if (screen.apply(json) && json.find("ready") != std::string::npos) break;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The x's shown before typing ("exec cat"); frames still on their way add none.
  const std::size_t shown_before = screen.count("x");
  std::vector<double> latencies;
  for (auto _ : state) {
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < kKeys; ++i) {
      const auto sent = std::chrono::steady_clock::now();
      session->send(ClientCommand(command::Input{terminal, core::terminal::TextInput{"x"}}));
      const std::size_t echoed = shown_before + std::size_t(i) + 1;
      std::chrono::steady_clock::time_point read;
      do {
        const std::string json = session->next();
        read = std::chrono::steady_clock::now();
        screen.apply(json);
      } while (screen.count("x") < echoed);
      if (screen.count("x") != echoed) throw std::runtime_error("more x's shown than typed");
      latencies.push_back(std::chrono::duration<double, std::milli>(read - sent).count());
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
  HostProcess host;
  const auto file = host.text_file(kCatBytes);
  auto [session, terminal] = session_with_terminal(host.endpoints(), transport);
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


// --- host CPU while windows follow one printing terminal

// Random bytes printed as hex: 16 bytes become a line of 49 characters.
constexpr std::size_t kRandomBytes = 1'000'000;
constexpr double kOutputMb = double(kRandomBytes) / 16 * 49 / 1e6;

// One window following the printing terminal, read on a thread of its own: the title of each
// replica frame it receives (none for other events).
class Window {
public:
  virtual ~Window() = default;
  virtual std::optional<std::string> next_title() = 0;
  virtual void send(const ClientCommand &command) = 0;
  std::size_t wire_bytes = 0;
};

std::optional<std::string> title_of(const gateway::test::HostFrame &frame) {
  if ((frame.flags & 0x40000000u) == 0) return std::nullopt;
  auto shown = check(gateway::test::decoded_event(frame));
  return std::get<event::Replica>(shown.value).value->metadata.title;
}

// A browser window as the page opens it: compressed frames, binary replica bodies, trims.
ClientCommand page_hello() {
  command::Hello hello;
  hello.version = 4;
  hello.auth_token = bench::GatewayRig::kToken;
  hello.deflate = true;
  hello.raw_frames = true;
  hello.trims = true;
  return ClientCommand(hello);
}

template <class S> class BrowserWindow final : public Window {
public:
  explicit BrowserWindow(const Endpoints &host) : session_(host, page_hello()) {}
  std::optional<std::string> next_title() override {
    auto frame = session_.next_frame();
    wire_bytes += frame.body.size() + 4;
    return title_of(frame);
  }
  void send(const ClientCommand &command) override { session_.send(command); }
  // A JSON event (Welcome, Created), read while the window starts.
  ServerEvent next_event() {
    while (true) {
      const auto frame = session_.next_frame();
      if ((frame.flags & 0x40000000u) == 0) return check(gateway::test::decoded_event(frame));
    }
  }

private:
  S session_;
};

// A native window on a bare QUIC stream, as a native client asks: binary replica bodies and
// trims.
class NativeWindow final : public Window {
public:
  explicit NativeWindow(const Endpoints &host) {
    thread_ = std::thread([this] { context_.run(); });
    run([&]() -> asio::awaitable<void> {
      const auto key = host.certificate.parent_path() / "localhost.key";
      const auto pem = check(tls::load_certified_key(host.certificate, key));
      auto config = check(quic::client_config_from_pem(pem.cert_chain_pem, quic::kAlpn));
      endpoint_ = check(quic::Endpoint::client(
          context_.get_executor(), udp::endpoint(asio::ip::address_v4::loopback(), 0)));
      connection_ = check(endpoint_.connect(
          udp::endpoint(asio::ip::address_v4::loopback(), host.native_port), "localhost", config));
      check(co_await connection_.handshake());
      stream_ = check(co_await connection_.open_stream());
    });
    command::Hello hello;
    hello.version = 4;
    hello.auth_token = bench::GatewayRig::kToken;
    hello.raw_frames = true;
    hello.trims = true;
    send(ClientCommand(hello));
  }
  ~NativeWindow() override {
    run([&]() -> asio::awaitable<void> {
      endpoint_.close(0, "client detached");
      stream_ = quic::Stream();
      connection_ = quic::Connection();
      endpoint_ = quic::Endpoint();
      co_return;
    });
    work_.reset();
    thread_.join();
  }
  void send(const ClientCommand &command) override {
    run([&]() -> asio::awaitable<void> {
      const auto frame = check(framing::shared_wire::encode_json(command, true));
      check(co_await stream_.write(frame.bytes()));
    });
  }
  std::optional<std::string> next_title() override {
    std::optional<std::string> title;
    run([&]() -> asio::awaitable<void> {
      auto frame = check(co_await framing::shared_wire::read_frame(
          stream_, framing::shared_wire::kEventLimits, std::chrono::seconds(60)));
      if (!frame) throw std::runtime_error("the host finished the stream");
      if (frame->is_replica()) {
        title = check(framing::shared_wire::replica(std::move(frame->message))).metadata.title;
      }
    });
    return title;
  }
  ServerEvent next_event() {
    while (true) {
      std::optional<ServerEvent> shown;
      run([&]() -> asio::awaitable<void> {
        auto frame = check(co_await framing::shared_wire::read_frame(
            stream_, framing::shared_wire::kEventLimits, std::chrono::seconds(60)));
        if (!frame) throw std::runtime_error("the host finished the stream");
        if (!frame->is_replica()) shown = check(ServerEvent::deserialize(frame->message));
      });
      if (shown) return std::move(*shown);
    }
  }

private:
  template <class F> void run(F task) {
    asio::co_spawn(context_, std::move(task), asio::use_future).get();
  }

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
  std::thread thread_;
  quic::Endpoint endpoint_;
  quic::Connection connection_;
  quic::Stream stream_;
};

template <class W> std::unique_ptr<W> started(const Endpoints &host, std::uint64_t &terminal) {
  auto window = std::make_unique<W>(host);
  (void)window->next_event(); // Welcome
  if (terminal == 0) {
    command::Create create;
    create.size = kSize;
    window->send(ClientCommand(create));
    while (terminal == 0) {
      auto shown = window->next_event();
      if (auto *created = std::get_if<event::Created>(&shown.value)) terminal = created->session.id;
    }
  } else {
    window->send(ClientCommand(command::Attach{terminal}));
  }
  return window;
}

// Host CPU time per MB of terminal output while `windows` windows of one transport follow the
// terminal that prints it (random bytes through od: text that compresses poorly), until each has
// seen the title the shell sets once the bytes are out.
void BM_FanoutHostCpu(benchmark::State &state) {
  const auto transport = Transport(state.range(0));
  const int count = int(state.range(1));
  state.SetLabel(std::string(transport_name(transport)) + ", " + std::to_string(count) +
                 (count == 1 ? " window" : " windows"));
  HostProcess host;
  std::uint64_t terminal = 0;
  std::vector<std::unique_ptr<Window>> windows;
  for (int i = 0; i < count; ++i) {
    switch (transport) {
    case kNative:
      windows.push_back(started<NativeWindow>(host.endpoints(), terminal));
      break;
    case kWebSocket:
      windows.push_back(started<BrowserWindow<WebSocketSession>>(host.endpoints(), terminal));
      break;
    case kWebTransport:
      windows.push_back(started<BrowserWindow<WebTransportSession>>(host.endpoints(), terminal));
      break;
    }
  }
  // Replica frames the windows received during the timed rounds: how often the host sent, which
  // the host's CPU grows with (a window that reads slowly is sent fewer, coalesced frames).
  std::atomic<std::int64_t> frames{0};
  bool counting = false;
  const auto follow = [&](const std::string &mark) {
    std::vector<std::thread> readers;
    std::vector<std::exception_ptr> failures(windows.size());
    for (std::size_t i = 0; i < windows.size(); ++i) {
      readers.emplace_back([&, i] {
        try {
          std::int64_t seen = 0;
          for (std::optional<std::string> title; (title = windows[i]->next_title()) != mark;) {
            if (title) ++seen;
          }
          if (counting) frames += seen + 1;
        } catch (...) {
          failures[i] = std::current_exception();
        }
      });
    }
    for (auto &reader : readers)
      reader.join();
    for (auto &failure : failures)
      if (failure) std::rethrow_exception(failure);
  };
  // Every window follows the terminal before the first round.
  const auto type = [&](std::string line) {
    windows[0]->send(ClientCommand(command::Input{terminal, core::terminal::TextInput{std::move(line)}}));
    core::terminal::KeyInput enter;
    enter.key = "Enter";
    windows[0]->send(ClientCommand(command::Input{terminal, enter}));
  };
  type("printf '\\033]2;ready-%s\\007' $((6*7))");
  follow("ready-42");

  double host_cpu = 0;
  int round = 0;
  counting = true;
  for (auto &window : windows) window->wire_bytes = 0;
  for (auto _ : state) {
    ++round;
    const std::string mark = "end-" + std::to_string(round) + "-" + std::to_string(round * 7);
    const double before = bench::cpu_seconds(host.pid());
    type("head -c " + std::to_string(kRandomBytes) +
         " /dev/urandom | od -An -tx1; printf '\\033]2;end-%s\\007' " + std::to_string(round) +
         "-$((" + std::to_string(round) + "*7))");
    follow(mark);
    host_cpu += bench::cpu_seconds(host.pid()) - before;
  }
  const double mb = kOutputMb * double(state.iterations());
  state.counters["host_cpu_ms_per_MB"] = host_cpu * 1000 / mb;
  state.counters["output_MB"] = mb;
  std::size_t wire = 0;
  for (auto &window : windows) wire += window->wire_bytes;
  state.counters["wire_MB_per_window"] = double(wire) / 1e6 / double(state.iterations()) / double(windows.size());
  state.counters["frames_per_window"] =
      double(frames.load()) / double(state.iterations()) / double(windows.size());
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
// Native first, then the browsers, at each count: the figures to compare sit side by side.
BENCHMARK(BM_FanoutHostCpu)
    ->ArgsProduct({{kNative, kWebSocket, kWebTransport}, {1, 8, 32}})
    ->ArgNames({"transport", "windows"})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
