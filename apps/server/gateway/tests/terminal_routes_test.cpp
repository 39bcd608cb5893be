// Browser terminal sessions over the gateway's WebSocket fallback, with a Beast client on
// 127.0.0.1: the handshake's refusals and their texts, the client limit, upgrades that never
// send their HELLO, a session on the local host (a shell's output arrives, keystrokes go in), a
// session relayed to a second host, the Close that ends every session, and sessions beside crowds
// that fill the listener: stalled bodies, silent upgrades and slow readers.
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "apps/server/gateway/browser_transport/session.h"
#include "apps/server/gateway/tests/support/account_gateway.h"
#include "apps/server/gateway/tests/support/browser_streams.h"
#include "apps/server/gateway/tests/support/gateway_fixture.h"
#include "apps/server/gateway/web_server/terminal_routes.h"
#include "apps/server/tests/support/replica_screens.h"
#include "client/tls/dev_cert.h"
#include "core/events/connection_events.h"
#include "core/events/session_events.h"
#include "core/json/json.h"
#include "core/log/log.h"

namespace gateway::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace command = core::shared::command;
namespace event = core::shared::event;
namespace fs = std::filesystem;
using asio::ip::tcp;

struct TerminalGateway {
  TempFolder temp;
  std::unique_ptr<Gateway> gateway;

  TerminalGateway(browser_hosts::BrowserHosts hosts, std::uint64_t max_clients = 32,
                  std::function<void(web_server::WebConfig &)> adjust = {}) {
    write_stub_assets(temp.path() / "dist");
    auto config = loopback_config(temp.path() / "dist");
    config.max_clients = max_clients;
    if (adjust) adjust(config);
    auto started = Gateway::start(std::move(config), std::move(hosts));
    if (!started) throw std::runtime_error(started.error().report());
    gateway = std::move(*started);
  }
  std::string origin() const { return fmt::format("http://127.0.0.1:{}", gateway->port()); }
};

// A browser's WebSocket session, synchronous, from the loopback address `from`.
class Browser {
public:
  Browser(std::uint16_t port, std::string target, std::string origin,
          const std::string &from = "127.0.0.1", std::string cookie = "")
      : ws_(context_) {
    ws_.next_layer().open(tcp::v4());
    ws_.next_layer().bind({asio::ip::make_address(from), 0});
    ws_.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    ws_.set_option(
        websocket::stream_base::decorator([origin, cookie](websocket::request_type &request) {
          request.set(beast::http::field::origin, origin);
          if (!cookie.empty()) request.set(beast::http::field::cookie, cookie);
        }));
    ws_.handshake(fmt::format("127.0.0.1:{}", port), target);
    ws_.binary(true);
  }

  void send_bytes(std::string_view bytes) { ws_.write(asio::buffer(bytes.data(), bytes.size())); }
  void send(const ClientCommand &command) { send_bytes(browser_frame_of(command)); }
  void send_text(std::string_view text) {
    ws_.text(true);
    ws_.write(asio::buffer(text.data(), text.size()));
    ws_.binary(true);
  }
  // The next message as one host frame; an error once the session has ended.
  core::Result<HostFrame> next() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return core::Error(ec.message());
    const std::string bytes = beast::buffers_to_string(buffer.cdata());
    if (bytes.size() < 4) return core::Error("short frame");
    const auto header = static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[0])) << 24 |
                        static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[1])) << 16 |
                        static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[2])) << 8 |
                        static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[3]));
    EXPECT_EQ(header & 0x3fffffff, bytes.size() - 4) << "one frame per message";
    return HostFrame{header & 0xc0000000, bytes.substr(4)};
  }
  // The next event of kind E, passing over the others.
  template <class E> core::Result<E> next_of() {
    while (true) {
      auto frame = next();
      if (!frame) return std::move(frame).error();
      auto shown = event_of(*frame);
      if (!shown) continue;
      if (auto *found = std::get_if<E>(&shown->value)) return *found;
      if (on_event) on_event(*shown);
    }
  }
  std::function<void(const ServerEvent &)> on_event;
  void close() { ws_.close(websocket::close_code::normal); }

private:
  asio::io_context context_;
  websocket::stream<tcp::socket> ws_;
};

std::string hello_bytes() { return browser_frame_of(ClientCommand(browser_hello(kToken))); }

// Asks for an upgrade with plain HTTP, to read the refusals.
Answer upgrade_request(std::uint16_t port, std::string target,
                       std::vector<std::pair<std::string, std::string>> extra) {
  Client client(port);
  Ask ask{.target = std::move(target),
          .headers = {{"Connection", "Upgrade"},
                      {"Upgrade", "websocket"},
                      {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                      {"Sec-WebSocket-Version", "13"}}};
  for (auto &header : extra) {
    std::erase_if(ask.headers, [&](const auto &kept) { return kept.first == header.first; });
    ask.headers.push_back(std::move(header));
  }
  return client.send(ask);
}

// Opens a terminal through the browser's session, types a line and waits for its output in the
// replica frames.
void type_and_see(Browser &browser) {
  auto first = browser.next();
  ASSERT_TRUE(first.ok()) << first.error().report();
  auto welcome = event_of(*first);
  ASSERT_TRUE(welcome.ok());
  EXPECT_TRUE(std::holds_alternative<event::Welcome>(welcome->value)) << welcome->name();

  command::Create create;
  create.size = core::terminal::TerminalSize{80, 24, 8, 16};
  browser.send(ClientCommand(create));
  auto created = browser.next_of<event::Created>();
  ASSERT_TRUE(created.ok()) << created.error().report();
  const std::uint64_t id = created->session.id;

  terminal_host::test::ReplicaScreens screens;
  browser.on_event = [&](const ServerEvent &e) { EXPECT_TRUE(screens.apply(e).ok()); };
  browser.send(ClientCommand(command::Input{id, core::terminal::TextInput{"echo typed-$((6*7))"}}));
  core::terminal::KeyInput enter;
  enter.key = "Enter";
  browser.send(ClientCommand(command::Input{id, enter}));
  while (screens.screen(id).find("typed-42\n") == std::string::npos) {
    auto frame = browser.next();
    ASSERT_TRUE(frame.ok()) << frame.error().report() << screens.screen(id);
    if (auto shown = event_of(*frame)) browser.on_event(*shown);
  }
}

TEST(TerminalRoutes, ALocalSessionShowsTheShellAndTakesKeys) {
  LocalHost local;
  TerminalGateway served(local.hosts);
  Browser browser(served.gateway->port(), "/terminal", served.origin());
  // The HELLO split over two messages reads as one frame.
  const std::string hello = hello_bytes();
  browser.send_bytes(std::string_view(hello).substr(0, 3));
  browser.send_bytes(std::string_view(hello).substr(3));
  type_and_see(browser);
  browser.close();
}

// A registry host reached through the native client: its Welcome and replica frames come through
// the gateway, and the gateway's stop leaves nothing of the relay running, whether the browser
// left first or the stop ends its live session.
TEST(TerminalRoutes, ARegistryHostIsReachedThroughTheNativeClient) {
  for (const bool browser_leaves_first : {true, false}) {
    SCOPED_TRACE(browser_leaves_first ? "browser leaves first" : "stop ends a live session");
    RemoteHost remote;
    browser_hosts::BrowserHosts hosts;
    hosts.hosts.emplace_back(browser_hosts::HostInfo{"second", "Second"},
                             browser_hosts::Remote{remote.config, hosts.endpoints, "Second"});
    TerminalGateway served(std::move(hosts));
    Browser browser(served.gateway->port(), "/hosts/second/terminal", served.origin());
    browser.send_bytes(hello_bytes());
    type_and_see(browser);
    if (browser_leaves_first) browser.close();
    const core::Status stopped = served.gateway->stop();
    EXPECT_TRUE(stopped.ok()) << stopped.error().report();
  }
}

TEST(TerminalRoutes, RefusesHandshakesWithTheirTexts) {
  LocalHost local;
  TerminalGateway served(local.hosts);
  const std::uint16_t port = served.gateway->port();
  const struct Case {
    const char *name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  } cases[] = {
      {"no Origin", "/terminal", {}, 403, "A matching browser Origin is required."},
      {"foreign Origin", "/terminal", {{"Origin", "http://evil.example"}}, 403,
       "Unrecognized browser origin."},
      {"unknown host before Origin", "/hosts/nowhere/terminal", {}, 404, ""},
      {"connect mode off", "/connect/terminal", {{"Origin", served.origin()}}, 404, ""},
      {"version 12", "/terminal", {{"Sec-WebSocket-Version", "12"}}, 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
  };
  for (const Case &c : cases) {
    Answer answer = upgrade_request(port, c.target, c.headers);
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, c.body) << c.name;
  }
  // A plain GET is no handshake, checked before the target.
  const Answer plain = Client(port).get("/hosts/nowhere/terminal");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, "Connection header did not include 'upgrade'");
}

TEST(TerminalRoutes, ATextMessageEndsTheSession) {
  LocalHost local;
  TerminalGateway served(local.hosts);
  Browser browser(served.gateway->port(), "/terminal", served.origin());
  browser.send_bytes(hello_bytes());
  ASSERT_TRUE(browser.next().ok());
  browser.send_text("{}");
  // The session is abandoned: the connection drops, whatever was still on its way.
  while (browser.next().ok()) {
  }
}

TEST(TerminalRoutes, AdmitsUpToTheClientLimit) {
  LocalHost local;
  TerminalGateway served(local.hosts, 1);
  const std::uint16_t port = served.gateway->port();
  // Both are upgraded; the first HELLO takes the one place, the second is told it is full.
  auto first = std::make_unique<Browser>(port, "/terminal", served.origin());
  Browser second(port, "/terminal", served.origin());
  first->send_bytes(hello_bytes());
  auto welcome = first->next();
  ASSERT_TRUE(welcome.ok()) << welcome.error().report();
  ASSERT_TRUE(std::holds_alternative<event::Welcome>(event_of(*welcome)->value));
  second.send_bytes(hello_bytes());
  auto full = second.next_of<event::Error>();
  ASSERT_TRUE(full.ok()) << full.error().report();
  EXPECT_EQ(full->message, browser_transport::kSessionsFull);
  EXPECT_FALSE(second.next().ok());
  // While every place is taken, an upgrade is refused at once.
  const Answer refused = upgrade_request(port, "/terminal", {{"Origin", served.origin()}});
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "");
  // A session that ends gives its place back.
  first->close();
  first.reset();
  for (int attempt = 0;; ++attempt) {
    const Answer again = upgrade_request(port, "/terminal", {{"Origin", served.origin()}});
    if (again.status == 101) break;
    ASSERT_LT(attempt, 600) << "the permit never came back";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

TEST(TerminalRoutes, SilentUpgradesKeepNoSignedInSessionOut) {
  LocalHost local;
  TerminalGateway served(local.hosts);
  const std::uint16_t port = served.gateway->port();
  // As many upgrades as the client limit, from another address and from this one, none of them
  // sending its HELLO.
  std::vector<std::unique_ptr<Browser>> silent;
  for (int i = 0; i < 32; ++i) {
    silent.push_back(std::make_unique<Browser>(port, "/terminal", served.origin(),
                                               i % 2 == 0 ? "127.0.0.2" : "127.0.0.1"));
  }
  Browser browser(port, "/terminal", served.origin());
  browser.send_bytes(hello_bytes());
  type_and_see(browser);
  // Past its address's share, a silent upgrade made room for newer ones: it was closed.
  for (const int oldest : {0, 1}) {
    EXPECT_FALSE(silent[oldest]->next().ok()) << oldest;
  }
}

// Addresses that each keep `per_address` silent upgrades pending, and open another as soon as the
// gateway ends one (its Close frame, or the connection's end): one thread polling every
// connection, from 127.0.1.1 on.
class ChurningUpgrades {
public:
  ChurningUpgrades(std::uint16_t port, std::string origin, int addresses, int per_address = 1)
      : request_(fmt::format("GET /terminal HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: {}\r\n"
                             "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             "Sec-WebSocket-Version: 13\r\n\r\n",
                             port, origin)),
        port_(port), per_address_(static_cast<std::size_t>(per_address)),
        slots_(static_cast<std::size_t>(addresses * per_address)) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~ChurningUpgrades() {
    thread_.request_stop();
    thread_.join();
    for (Slot &slot : slots_) {
      if (slot.fd >= 0) ::close(slot.fd);
    }
  }
  // Upgrades answered so far, and connections the gateway closed.
  std::size_t upgraded() const { return upgraded_.load(); }
  std::size_t closed() const { return closed_.load(); }

private:
  struct Slot {
    int fd = -1;
    bool connected = false;
    std::string head;
  };

  void open(Slot &slot, std::size_t index) {
    slot = Slot{};
    slot.fd = connect_from_loopback(static_cast<std::uint32_t>(index / per_address_), port_);
  }
  void drop(Slot &slot) {
    ::close(slot.fd);
    slot.fd = -1;
    ++closed_;
  }
  void run(std::stop_token stop) {
    std::vector<pollfd> polled(slots_.size());
    while (!stop.stop_requested()) {
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].fd < 0) open(slots_[i], i);
        polled[i] = {slots_[i].fd, static_cast<short>(slots_[i].connected ? POLLIN : POLLOUT), 0};
      }
      if (::poll(polled.data(), polled.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        Slot &slot = slots_[i];
        if (slot.fd < 0 || polled[i].revents == 0) continue;
        if (!slot.connected) {
          int error = 0;
          socklen_t size = sizeof error;
          ::getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &error, &size);
          if (error != 0 || ::send(slot.fd, request_.data(), request_.size(), MSG_NOSIGNAL) !=
                                static_cast<ssize_t>(request_.size())) {
            drop(slot);
            continue;
          }
          slot.connected = true;
          continue;
        }
        char chunk[1024];
        const ssize_t n = ::recv(slot.fd, chunk, sizeof chunk, 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
          drop(slot);
          continue;
        }
        // Past the answer's head, whatever comes (a Close frame) ends this upgrade: the address
        // opens another at once rather than finish the close.
        if (slot.head.ends_with("\r\n\r\n")) {
          drop(slot);
          continue;
        }
        slot.head.append(chunk, static_cast<std::size_t>(n));
        if (const std::size_t end = slot.head.find("\r\n\r\n"); end != std::string::npos) {
          if (slot.head.starts_with("HTTP/1.1 101")) ++upgraded_;
          if (slot.head.size() > end + 4) {
            drop(slot);
            continue;
          }
          slot.head.resize(end + 4);
        }
      }
    }
  }

  const std::string request_;
  const std::uint16_t port_;
  const std::size_t per_address_;
  std::vector<Slot> slots_;
  std::atomic<std::size_t> upgraded_{0};
  std::atomic<std::size_t> closed_{0};
  std::jthread thread_;
};

TEST(TerminalRoutes, AHelloSoonAfterItsUpgradeIsWelcomedBesideChurningAddresses) {
  LocalHost local;
  TerminalGateway served(local.hosts);
  const std::uint16_t port = served.gateway->port();
  ChurningUpgrades churn(port, served.origin(), 200);
  const auto patience = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (churn.upgraded() < 200) {
    ASSERT_LT(std::chrono::steady_clock::now(), patience) << churn.upgraded() << " upgraded";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Each browser sends its HELLO a while after its upgrade (up to the second a browser may
  // take), while the 200 addresses go on.
  for (const int delay : {150, 1000}) {
    Browser browser(port, "/terminal", served.origin());
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    browser.send_bytes(hello_bytes());
    auto first = browser.next();
    ASSERT_TRUE(first.ok()) << "HELLO " << delay
                            << " ms after the upgrade: " << first.error().report() << " after "
                            << churn.upgraded() << " upgrades, " << churn.closed() << " ended";
    auto welcome = event_of(*first);
    ASSERT_TRUE(welcome.ok());
    EXPECT_TRUE(std::holds_alternative<event::Welcome>(welcome->value)) << welcome->name();
    browser.close();
  }
}

// Reads from a socket no faster than a pace, once started: what a slow link lets through.
class Pace {
public:
  void start(std::size_t bytes_a_second) {
    rate_ = bytes_a_second;
    from_ = std::chrono::steady_clock::now();
    taken_ = 0;
  }
  // recv() of at most `size` bytes, once the pace allows one.
  ssize_t receive(int fd, char *into, std::size_t size) {
    while (rate_ > 0) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - from_);
      const std::size_t due = static_cast<std::size_t>(elapsed.count()) * rate_ / 1000;
      if (due > taken_) {
        size = std::min(size, due - taken_);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const ssize_t n = ::recv(fd, into, size, 0);
    if (n > 0) taken_ += static_cast<std::size_t>(n);
    return n;
  }

private:
  std::size_t rate_ = 0;
  std::chrono::steady_clock::time_point from_;
  std::size_t taken_ = 0;
};

// Lets this process hold `count` descriptors (a crowd's and the gateway's), as far as allowed.
void raise_descriptor_limit(rlim_t count) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= count) return;
  limit.rlim_cur = std::min(count, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The frames of a WebSocket seen from below: a browser that answers pings only while told to,
// or one on a slow link (a receive buffer of a given size, read at a pace).
struct RawWebSocket {
  asio::io_context context;
  tcp::socket socket{context};
  Pace pace;

  RawWebSocket(std::uint16_t port, const std::string &origin, int receive_buffer = 0) {
    socket.open(tcp::v4());
    if (receive_buffer > 0) {
      socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    }
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    const timeval hang{60, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &hang, sizeof hang);
    send(fmt::format("GET /terminal HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: {}\r\n"
                     "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     "Sec-WebSocket-Version: 13\r\n\r\n",
                     port, origin));
    std::string head;
    while (!head.ends_with("\r\n\r\n")) {
      char byte;
      if (!receive(&byte, 1)) break;
      head += byte;
    }
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
  }
  void send(std::string_view bytes) { asio::write(socket, asio::buffer(bytes)); }
  void send_frame(std::uint8_t opcode, std::string_view payload) {
    send(frame_of(opcode, payload));
  }
  // A client frame, masked with a zero key (so the payload goes as it is).
  static std::string frame_of(std::uint8_t opcode, std::string_view payload) {
    std::string frame{static_cast<char>(0x80 | opcode)};
    if (payload.size() < 126) {
      frame += static_cast<char>(0x80 | payload.size());
    } else {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(payload.size() >> 8);
      frame += static_cast<char>(payload.size() & 0xff);
    }
    frame.append(4, '\0');
    frame += payload;
    return frame;
  }
  // False once the gateway has closed the connection (or reset it).
  bool receive(char *into, std::size_t size) {
    while (size > 0) {
      const ssize_t n = pace.receive(socket.native_handle(), into, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        ADD_FAILURE() << "the gateway neither sent nor closed";
        return false;
      }
      if (n <= 0) return false;
      into += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  // The next frame's opcode and payload; none once closed.
  std::optional<std::pair<int, std::string>> next() {
    unsigned char head[2];
    if (!receive(reinterpret_cast<char *>(head), 2)) return std::nullopt;
    std::uint64_t size = head[1] & 0x7f;
    const std::size_t extra = size == 126 ? 2 : size == 127 ? 8 : 0;
    if (extra > 0) {
      unsigned char length[8];
      if (!receive(reinterpret_cast<char *>(length), extra)) return std::nullopt;
      size = 0;
      for (std::size_t i = 0; i < extra; ++i)
        size = size << 8 | length[i];
    }
    std::string payload(size, '\0');
    if (!receive(payload.data(), payload.size())) return std::nullopt;
    return std::pair(head[0] & 0x0f, std::move(payload));
  }
};

TEST(TerminalRoutes, ASilentBrowserIsPingedAndClosedWhenItStopsAnswering) {
  LocalHost local;
  TerminalGateway served(local.hosts, 32, [](web_server::WebConfig &config) {
    config.limits.websocket_idle = std::chrono::seconds(2);
  });
  RawWebSocket browser(served.gateway->port(), served.origin());
  browser.send_frame(0x2, hello_bytes());
  constexpr int kPing = 0x9;
  int answered = 0;
  int unanswered = 0;
  bool welcomed = false;
  // Three pings answered keep it open longer than the idle time; then it goes silent.
  while (auto frame = browser.next()) {
    if (frame->first == 0x2) welcomed = true;
    if (frame->first != kPing) continue;
    if (answered < 3) {
      browser.send_frame(0xA, frame->second);
      ++answered;
    } else {
      ++unanswered;
    }
  }
  EXPECT_TRUE(welcomed);
  EXPECT_EQ(answered, 3);
  EXPECT_GE(unanswered, 1);
}

// A browser on a 2 KB/s link whose terminal prints 100 long lines a second: for a minute the host's
// output outruns the link, yet the session stays, and shows the terminal's latest lines as they
// come through. The writer sends the terminal's state, not every line, so the link's pace is
// enough to follow it.
TEST(TerminalRouteSlowLinks, ABrowserOnASlowLinkKeepsItsTerminal) {
  constexpr int kBinary = 0x2;
  constexpr int kClose = 0x8;
  constexpr int kPing = 0x9;
  constexpr std::size_t kPace = 2048;
  constexpr auto kRead = std::chrono::seconds(60);
  LocalHost local;
  TerminalGateway served(local.hosts);
  // The link holds much: what the host sent waits in its buffers, the ping behind it.
  RawWebSocket browser(served.gateway->port(), served.origin(), 131072);
  terminal_host::test::ReplicaScreens screens;
  // The next event the browser reads; none once the session has ended (`closed` says how).
  std::string closed;
  std::size_t read = 0;
  auto next_event = [&]() -> std::optional<ServerEvent> {
    while (auto frame = browser.next()) {
      read += frame->second.size();
      if (frame->first == kPing) browser.send_frame(0xA, frame->second);
      if (frame->first == kClose) {
        closed = "a Close frame";
        return std::nullopt;
      }
      if (frame->first != kBinary || frame->second.size() < 4) continue;
      auto shown = event_of(HostFrame{0, frame->second.substr(4)});
      if (!shown) continue;
      EXPECT_TRUE(screens.apply(*shown).ok());
      return std::move(*shown);
    }
    closed = "the connection's end";
    return std::nullopt;
  };
  browser.send_frame(kBinary, hello_bytes());
  auto welcome = next_event();
  ASSERT_TRUE(welcome && std::holds_alternative<event::Welcome>(welcome->value)) << closed;
  command::Create create;
  // A large screen, so that one whole screen of lines is a message the link takes seconds over.
  create.size = core::terminal::TerminalSize{300, 100, 8, 16};
  browser.send_frame(kBinary, browser_frame_of(ClientCommand(create)));
  std::optional<std::uint64_t> id;
  while (!id) {
    auto shown = next_event();
    ASSERT_TRUE(shown) << closed;
    if (const auto *created = std::get_if<event::Created>(&shown->value)) id = created->session.id;
  }
  browser.send_frame(kBinary, browser_frame_of(ClientCommand(command::Input{
                                  *id, core::terminal::TextInput{
                                           "while :; do for i in 1 2 3 4 5 6 7 8 9 10; do "
                                           "printf 'slow line %s %0280d\\n' $i 0; done; "
                                           "sleep 0.1; done"}})));
  core::terminal::KeyInput enter;
  enter.key = "Enter";
  browser.send_frame(kBinary, browser_frame_of(ClientCommand(command::Input{*id, enter})));

  browser.pace.start(kPace);
  const auto began = std::chrono::steady_clock::now();
  read = 0;
  std::size_t changes = 0;
  bool kept = true;
  while (std::chrono::steady_clock::now() - began < kRead) {
    if (!next_event()) {
      kept = false;
      break;
    }
    ++changes;
  }
  const auto lasted =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  const std::string screen = screens.screen(*id);
  const std::size_t last = screen.rfind("slow line");
  std::cout << "a WebSocket read at 2 KB/s: " << (kept ? "kept" : "dropped (" + closed + ")")
            << " after " << lasted.count() << " s, " << read << " bytes in " << changes
            << " events; the screen's last line: \""
            << (last == std::string::npos ? "" : screen.substr(last, 14)) << "…\"\n";
  EXPECT_TRUE(kept) << "dropped after " << lasted.count() << " s by " << closed;
  EXPECT_NE(last, std::string::npos) << screen;
}

// How a session ends is told to the browser by a Close frame, also when it fails: the browser's
// own Close is answered as RFC 6455 asks, and a session the gateway ends says why, by the Close's
// status code or, for a refused token, in an Error event before an orderly Close.
TEST(TerminalRoutes, EverySessionEndsWithACloseThatSaysWhy) {
  LocalHost local;
  TerminalGateway served(local.hosts);
  constexpr int kText = 0x1;
  constexpr int kBinary = 0x2;
  constexpr int kClose = 0x8;
  const auto code = [](std::uint16_t value) {
    return std::string{static_cast<char>(value >> 8), static_cast<char>(value & 0xff)};
  };
  struct Case {
    const char *name;
    bool welcomed_first;
    int opcode;
    std::string payload;
    // The status code of the gateway's Close (0: none).
    std::uint16_t answer;
    // The Error event the gateway sent last before its Close, if any.
    std::string_view told = {};
  };
  const Case cases[] = {
      {"a Close with a code past those defined", false, kClose, code(5000), 1002},
      {"the largest code, after the Welcome", true, kClose, code(65535), 1002},
      {"a Close with an undefined code below 3000", false, kClose, code(2999), 1002},
      {"a Close with an application's code", true, kClose, code(4000), 4000},
      {"a Close without a code", true, kClose, "", 1000},
      {"a text message before the HELLO", false, kText, "{}", 1003},
      {"a text message after the Welcome", true, kText, "{}", 1003},
      {"a first frame that is no HELLO", false, kBinary, browser_frame_of("{}"), 1008},
      {"a HELLO with a wrong token", false, kBinary,
       browser_frame_of(ClientCommand(browser_hello(std::string(64, 'x')))), 0,
       browser_transport::kTokenRefused},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RawWebSocket browser(served.gateway->port(), served.origin());
    if (c.welcomed_first) {
      browser.send_frame(kBinary, hello_bytes());
      const auto welcome = browser.next();
      ASSERT_TRUE(welcome && welcome->first == kBinary);
    }
    browser.send_frame(c.opcode, c.payload);
    std::optional<std::string> closed;
    std::string told;
    while (auto frame = browser.next()) {
      if (frame->first == kBinary && frame->second.size() >= 4) {
        auto shown = event_of(HostFrame{0, frame->second.substr(4)});
        const auto *error = shown ? std::get_if<core::shared::event::Error>(&shown->value) : nullptr;
        told = error ? error->message : "";
      }
      if (frame->first != kClose) continue;
      closed = frame->second;
      break;
    }
    EXPECT_EQ(told, c.told);
    if (!closed || (c.answer != 0) != (closed->size() >= 2)) {
      ADD_FAILURE() << "the connection ended without the Close frame expected";
      continue;
    }
    if (c.answer != 0) {
      EXPECT_EQ(static_cast<std::uint8_t>((*closed)[0]) << 8 |
                    static_cast<std::uint8_t>((*closed)[1]),
                c.answer);
    }
    // A Close the gateway began is answered (while it still reads); then the connection ends.
    if (c.opcode != kClose) {
      boost::system::error_code late;
      asio::write(browser.socket, asio::buffer(RawWebSocket::frame_of(kClose, code(1000))), late);
    }
    while (browser.next()) {
    }
  }
}

// The program's own share of one listener.
constexpr int kListenerPlaces = 256;

// A crowd of peers from 127.0.0.2 on (past 127.0.0.255 on into 127.0.1.0), or from `first` on,
// `share` connections each, that together fill (or overfill) the listener's 256 places (a peer's
// share is 32), or stand in `places` of them. Each connection sends its bytes and then stands in
// one way (`Crowd::Way`); a connection the gateway closes is opened again 20 ms later, for as
// long as the crowd lives.
class Crowd {
public:
  enum class Way {
    // Connected and silent. Stands once connected.
    idle,
    // Within a sign-in's body: a header saying 100,000 bytes and none of them, or 1,000 bytes
    // and only "{". Stands once its bytes are sent.
    stalled_body,
    // A WebSocket upgrade to /terminal that never sends its HELLO. Stands once upgraded.
    silent_upgrade,
    // 160 pipelined requests for the appearance script (some 5 MB of answers, more than the
    // system's buffers for the connection hold), read through a small receive buffer, 16 KiB at
    // most every 2 s. Stands once its answers began.
    slow_reader,
  };

  Crowd(std::uint16_t port, Way way, int peers, int share, const char *first = "127.0.0.2",
        std::optional<int> places = std::nullopt)
      : port_(port), way_(way), peers_(peers), share_(share),
        first_(asio::ip::make_address_v4(first).to_uint()),
        whole_(places.value_or(std::min(peers * share, kListenerPlaces))) {
    const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port);
    switch (way) {
    case Way::idle:
      break;
    case Way::stalled_body:
      for (const std::size_t length : {100000, 1000}) {
        requests_.push_back(fmt::format("POST /api/login HTTP/1.1\r\n{}"
                                        "Content-Type: application/json\r\n"
                                        "Content-Length: {}\r\n\r\n{}",
                                        host, length, length == 1000 ? "{" : ""));
      }
      break;
    case Way::silent_upgrade:
      requests_.push_back(fmt::format("GET /terminal HTTP/1.1\r\n{}Origin: http://127.0.0.1:{}\r\n"
                                      "Connection: Upgrade\r\nUpgrade: websocket\r\n"
                                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                      "Sec-WebSocket-Version: 13\r\n\r\n",
                                      host, port));
      break;
    case Way::slow_reader: {
      std::string pipelined;
      for (int i = 0; i < 160; ++i)
        pipelined += "GET /appearance.js HTTP/1.1\r\n" + host + "\r\n";
      requests_.push_back(std::move(pipelined));
      break;
    }
    }
    for (int peer = 0; peer < peers_; ++peer) {
      for (int i = 0; i < share_; ++i)
        open(peer);
    }
    thread_ = std::thread([this] { context_.run(); });
    stand_whole();
    // A moment for the gateway to read what they sent: it then waits for the rest.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // Connections that stand now.
  int standing() const { return standing_; }
  ~Crowd() {
    work_.reset();
    context_.stop();
    thread_.join();
  }

  // Waits until every connection the gateway closed was opened again and stands, so that the
  // next newcomer finds the listener full.
  void stand_whole() {
    // A crowd larger than the listener stands as the listener holds it: full.
    const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (standing_ < whole_ && std::chrono::steady_clock::now() < patience) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(standing_, whole_) << "the crowd never stood whole";
  }
  // Connections the gateway closed so far.
  int closed() const { return closed_; }
  // Waits until the crowd has seen more than `seen` of its connections closed (a newcomer that
  // was served took the place of one), and stands whole again; false when it never saw that.
  bool stand_after_closing(int seen) {
    const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (closed_ <= seen && std::chrono::steady_clock::now() < patience) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stand_whole();
    return closed_ > seen;
  }

private:
  struct Held {
    explicit Held(asio::io_context &context) : socket(context), pause(context) {}
    tcp::socket socket;
    asio::steady_timer pause;
    std::array<char, 16384> dropped;
    std::string head;
    bool standing = false;
    bool ended = false;
  };

  void open(int peer) {
    auto held = std::make_shared<Held>(context_);
    boost::system::error_code ec;
    held->socket.open(tcp::v4(), ec);
    if (!ec && way_ == Way::slow_reader) {
      held->socket.set_option(asio::socket_base::receive_buffer_size(4096), ec);
    }
    if (!ec) {
      held->socket.bind({asio::ip::address_v4(first_ + static_cast<std::uint32_t>(peer)), 0}, ec);
    }
    if (ec) return again(held, peer);
    held->socket.async_connect({asio::ip::make_address("127.0.0.1"), port_},
                               [this, held, peer](auto ec) {
                                 if (ec) return again(held, peer);
                                 if (way_ == Way::idle) {
                                   stand(held);
                                   return receive(held, peer);
                                 }
                                 const std::string &request = requests_[peer % requests_.size()];
                                 asio::async_write(held->socket, asio::buffer(request),
                                                   [this, held, peer](auto ec, std::size_t) {
                                                     if (ec) return again(held, peer);
                                                     if (way_ == Way::stalled_body) stand(held);
                                                     receive(held, peer);
                                                   });
                               });
  }
  void stand(const std::shared_ptr<Held> &held) {
    held->standing = true;
    ++standing_;
  }
  // Reads what the gateway sends until it closes: at once, or slowly once the answers began.
  // An upgraded connection ends at whatever follows its answer's head (a Close frame): the peer
  // opens another at once rather than finish the close.
  void receive(std::shared_ptr<Held> held, int peer) {
    held->socket.async_read_some(
        asio::buffer(held->dropped), [this, held, peer](auto ec, std::size_t n) {
          if (ec || way_ == Way::idle) return end(held, peer);
          const bool began = held->standing;
          if (way_ == Way::silent_upgrade) {
            if (began) return end(held, peer);
            held->head.append(held->dropped.data(), n);
            const std::size_t head_end = held->head.find("\r\n\r\n");
            if (head_end == std::string::npos) return receive(held, peer);
            stand(held);
            if (held->head.size() > head_end + 4) return end(held, peer);
            return receive(held, peer);
          }
          if (!began) stand(held);
          if (way_ != Way::slow_reader) return receive(held, peer);
          if (!began) {
            // A reset (the gateway closing a connection whose answers wait) is seen at once.
            held->socket.async_wait(tcp::socket::wait_error,
                                    [this, held, peer](auto) { end(held, peer); });
          }
          held->pause.expires_after(std::chrono::seconds(2));
          held->pause.async_wait([this, held, peer](auto ec) {
            if (!ec) receive(held, peer);
          });
        });
  }
  void end(const std::shared_ptr<Held> &held, int peer) {
    if (held->ended) return;
    held->ended = true;
    ++closed_;
    if (held->standing) --standing_;
    boost::system::error_code ignored;
    held->socket.close(ignored);
    again(held, peer);
  }
  void again(std::shared_ptr<Held> held, int peer) {
    held->pause.expires_after(std::chrono::milliseconds(20));
    held->pause.async_wait([this, held, peer](auto ec) {
      if (!ec) open(peer);
    });
  }

  std::uint16_t port_;
  Way way_;
  int peers_;
  int share_;
  std::uint32_t first_;
  // How many of its connections stand when it stands whole.
  int whole_;
  std::vector<std::string> requests_;
  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      context_.get_executor()};
  // Connections that stand and were not closed since.
  std::atomic<int> standing_{0};
  std::atomic<int> closed_{0};
  std::thread thread_;
};

// Whether GET / (with a cookie, when given) on a new connection from 127.0.0.1 is answered 200
// within 2 s.
bool answered_soon(std::uint16_t port, const std::string &cookie) {
  const auto began = std::chrono::steady_clock::now();
  asio::io_context context;
  tcp::socket socket(context);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return false;
  const timeval hang{10, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &hang, sizeof hang);
  const std::string request =
      fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}Connection: close\r\n\r\n", port,
                  cookie.empty() ? "" : "Cookie: " + cookie + "\r\n");
  asio::write(socket, asio::buffer(request), ec);
  if (ec) return false;
  std::string got;
  char byte;
  while (got.size() < 13 && ::recv(socket.native_handle(), &byte, 1, 0) == 1) got += byte;
  return got == "HTTP/1.1 200 " &&
         std::chrono::steady_clock::now() - began < std::chrono::seconds(2);
}

// Beside the crowd, normal requests are answered within 2 s and a signed-in browser's session
// is welcomed. The listener is full for each of them: a newcomer that is served has taken the
// place of one of the crowd, which is opened again before the next.
void expect_served_beside(Crowd &crowd, std::uint16_t port, const std::string &cookie,
                          const std::string &target, const std::string &credential) {
  int answered = 0;
  int displaced = 0;
  crowd.stand_whole();
  for (int i = 0; i < 20; ++i) {
    const int closed = crowd.closed();
    if (!answered_soon(port, cookie)) continue;
    ++answered;
    displaced += crowd.stand_after_closing(closed) ? 1 : 0;
  }
  EXPECT_GE(answered, 19) << "answered of 20";
  std::cout << "answered " << answered << " of 20 beside the crowd, " << displaced
            << " of them after closing one of its connections\n";
  try {
    Browser browser(port, target, fmt::format("http://127.0.0.1:{}", port), "127.0.0.1", cookie);
    browser.send(ClientCommand(browser_hello(credential)));
    auto welcome = browser.next_of<event::Welcome>();
    EXPECT_TRUE(welcome.ok()) << welcome.error().report();
  } catch (const std::exception &failure) {
    ADD_FAILURE() << "the signed-in browser's upgrade failed: " << failure.what();
  }
}

// The crowds that need no credential, in the numbers that filled the listener: 8 peers stalled
// within bodies or reading slowly, 32 peers with silent upgrades.
struct CrowdCase {
  const char *name;
  Crowd::Way way;
  int peers;
  int share;
};
const CrowdCase kHostCrowds[] = {
    {"stalled bodies", Crowd::Way::stalled_body, 8, 32},
    {"silent upgrades", Crowd::Way::silent_upgrade, 32, 8},
    {"slow readers", Crowd::Way::slow_reader, 8, 32},
};

TEST(TerminalRoutes, CrowdsKeepNobodyOutOfTheHostsListener) {
  LocalHost local;
  TerminalGateway served(local.hosts);
  const std::uint16_t port = served.gateway->port();
  for (const CrowdCase &c : kHostCrowds) {
    SCOPED_TRACE(c.name);
    Crowd crowd(port, c.way, c.peers, c.share);
    expect_served_beside(crowd, port, "", "/terminal", kToken);
  }
}

// A standalone gateway with an account, whose one host is a daemon on this machine, and the
// cookie of a sign-in.
struct AccountGateway {
  RemoteHost remote;
  std::unique_ptr<TerminalGateway> served;
  std::string cookie;

  explicit AccountGateway(std::function<void(web_server::WebConfig &)> adjust = {}) {
    const fs::path folder = remote.home.path();
    std::ofstream(folder / "daemon.token") << remote.config.auth_token << "\n";
    fs::permissions(folder / "daemon.token", fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(folder / "hosts.json") << fmt::format(
        R"({{"account_file": "state/web.json", "hosts": [{{"id": "web-1", "label": "Web one",
            "server": "127.0.0.1:{}", "trust_cert": "{}", "token_file": "daemon.token"}}]}})",
        remote.config.server.port(), remote.config.trust_cert.string());
    auto hosts = browser_hosts::BrowserHosts::load(folder / "hosts.json");
    if (!hosts) throw std::runtime_error(hosts.error().report());
    served = std::make_unique<TerminalGateway>(std::move(*hosts), 32, std::move(adjust));
    Client client(port());
    const Answer login = client.send({.method = "POST",
                                      .target = "/api/login",
                                      .headers = {{"Content-Type", "application/json"}},
                                      .body = R"({"username":"qelto","password":"qelto"})"});
    if (login.status != 200) throw std::runtime_error("the sign-in failed");
    cookie = cookie_of(login);
  }
  std::uint16_t port() const { return served->gateway->port(); }
  // What the page sends in its HELLO: the session cookie's value.
  std::string credential() const { return cookie.substr(cookie.find('=') + 1); }
};

TEST(TerminalRoutes, CrowdsKeepNobodyOutOfTheAccountGateway) {
  AccountGateway account;
  // Upgrades need a sign-in here: without one the crowd's are refused (401) and wait for the
  // next request, as connections that send none do.
  for (const CrowdCase &c : kHostCrowds) {
    SCOPED_TRACE(c.name);
    Crowd crowd(account.port(), c.way, c.peers, c.share);
    expect_served_beside(crowd, account.port(), account.cookie, "/hosts/web-1/terminal",
                         account.credential());
  }
}

// How a signed-in browser reaches a gateway.
struct Door {
  const char *name;
  std::uint16_t port;
  std::string target;
  std::string cookie;
  std::string credential;
};

// Half a HELLO's deadline from now: the latest a step due within such a deadline (a HELLO, a
// TLS handshake's second flight) waits for a crowd's churn. On a machine so loaded that the crowd
// reopens slowly, a step that waited longer would be late whatever the gateway did.
std::chrono::steady_clock::time_point half_a_hello_later() {
  return std::chrono::steady_clock::now() +
         std::chrono::milliseconds(browser_transport::kBrowserHelloDeadline) / 2;
}

// Waits until `crowd` has seen `more` of its connections closed since `seen`, at most until
// `latest`.
void await_churn(const Crowd &crowd, int seen, int more,
                 std::chrono::steady_clock::time_point latest = std::chrono::steady_clock::now() +
                                                                std::chrono::seconds(30)) {
  while (crowd.closed() < seen + more && std::chrono::steady_clock::now() < latest) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Whether a browser from 127.0.0.1 whose HELLO comes `delay` after the upgrade's answer is
// welcomed; with a `crowd`, not before it has reopened `churn` connections meanwhile, or half the
// HELLO's deadline has passed.
bool welcomed_after(const Door &door, std::chrono::milliseconds delay,
                    const Crowd *crowd = nullptr, int churn = 0) {
  try {
    Browser browser(door.port, door.target, fmt::format("http://127.0.0.1:{}", door.port),
                    "127.0.0.1", door.cookie);
    const auto due = half_a_hello_later();
    const int seen = crowd ? crowd->closed() : 0;
    std::this_thread::sleep_for(delay);
    if (crowd) await_churn(*crowd, seen, churn, due);
    browser.send(ClientCommand(browser_hello(door.credential)));
    const bool welcomed = browser.next_of<event::Welcome>().ok();
    if (welcomed) browser.close();
    return welcomed;
  } catch (const std::exception &) {
    return false;
  }
}

// A workbench script larger than the system's buffers for one connection hold.
constexpr std::size_t kLargeScript = 512 * 1024;
void write_large_script(web_server::WebConfig &config) {
  std::ofstream(config.assets / "app.js") << std::string(kLargeScript, 'x');
}

// Whether GET `path` from 127.0.0.1, read through a small receive buffer at `pace` bytes a
// second, brings the whole answer: status 200 and `size` bytes of body. The first bytes come a
// round trip late: once `crowd` has reopened `churn` connections.
bool read_whole_at(const Door &door, const std::string &path, std::size_t size,
                   std::size_t pace, const Crowd &crowd, int churn) {
  Pace paced;
  asio::io_context context;
  tcp::socket socket(context);
  boost::system::error_code ec;
  socket.open(tcp::v4(), ec);
  if (!ec) socket.set_option(asio::socket_base::receive_buffer_size(8192), ec);
  if (!ec) socket.connect({asio::ip::make_address("127.0.0.1"), door.port}, ec);
  if (ec) return false;
  const timeval hang{10, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &hang, sizeof hang);
  asio::write(socket,
              asio::buffer(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}"
                                       "Connection: close\r\n\r\n",
                                       path, door.port,
                                       door.cookie.empty() ? "" : "Cookie: " + door.cookie + "\r\n")),
              ec);
  if (ec) return false;
  await_churn(crowd, crowd.closed(), churn);
  paced.start(pace);
  std::string got;
  std::array<char, 8192> chunk;
  // Bounded, with far more steps than the answer takes at its pace.
  for (int step = 0; step < 3000; ++step) {
    const ssize_t n = paced.receive(socket.native_handle(), chunk.data(), chunk.size());
    if (n == 0) break;
    if (n < 0) return false; // reset, or silent for 10 s
    got.append(chunk.data(), static_cast<std::size_t>(n));
  }
  const std::size_t head = got.find("\r\n\r\n");
  return got.starts_with("HTTP/1.1 200 ") && head != std::string::npos &&
         got.size() - head - 4 == size;
}

// Idle connections from 16 addresses, 32 each, reopened as the listener closes them (twice what
// it holds): a browser far away that waits a round trip for each step is served, on the host's
// listener and on the account gateway's. A round trip is 0.3 s, or as long as the crowd takes to
// reopen more connections than the listener holds (some 0.3 s at the 1,100 a second a crowd
// reaches on a fast machine), whichever is longer.
TEST(TerminalRouteCrowds, IdleConnectionsFromSixteenAddressesKeepNoDistantBrowserOut) {
  constexpr int kRoundTrip = 320;
  raise_descriptor_limit(4096);
  LocalHost local;
  TerminalGateway host(local.hosts, 32, write_large_script);
  AccountGateway account(write_large_script);
  const Door doors[] = {
      {"the host's listener", host.gateway->port(), "/terminal", "", kToken},
      {"the account gateway", account.port(), "/hosts/web-1/terminal", account.cookie,
       account.credential()},
  };
  for (const Door &door : doors) {
    SCOPED_TRACE(door.name);
    Crowd crowd(door.port, Crowd::Way::idle, 16, 32);
    int welcomed = 0;
    for (int i = 0; i < 5; ++i) {
      welcomed += welcomed_after(door, std::chrono::milliseconds(300), &crowd, kRoundTrip);
    }
    int whole = 0;
    for (int i = 0; i < 2; ++i) {
      whole += read_whole_at(door, "/app.js", kLargeScript, 65536, crowd, kRoundTrip);
    }
    std::cout << door.name << " beside 16 x 32 idle connections: a HELLO a round trip after "
              << "the upgrade welcomed " << welcomed << " of 5; " << kLargeScript / 1024
              << " KiB read at 64 KB/s a round trip late whole " << whole
              << " of 2 (the listener closed " << crowd.closed()
              << " of the crowd's connections meanwhile)\n";
    EXPECT_EQ(welcomed, 5);
    EXPECT_EQ(whole, 2);
  }
}

// Silent upgrades from 200 addresses, 8 each (more than the pending sessions' 1,024 places),
// reopened as soon as they are closed: a signed-in browser's upgrade is answered and its HELLO,
// sent at once or a second later, welcomed. (A try waits long for its turn to be
// accepted, behind the crowd's connections.)
void expect_welcomed_beside_silent_upgrades(bool mapped) {
  raise_descriptor_limit(8192);
  const char *name = mapped ? "IPv4-mapped peers of an IPv6 listener" : "IPv4 peers";
  LocalHost local;
  TerminalGateway served(local.hosts, 32, [mapped](web_server::WebConfig &config) {
    if (mapped) config.listen = {asio::ip::make_address("::ffff:127.0.0.1"), 0};
  });
  const Door door{name, served.gateway->port(), "/terminal", "", kToken};
  ChurningUpgrades churn(door.port, served.origin(), 200, 8);
  const auto patience = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (churn.upgraded() < 1024) {
    ASSERT_LT(std::chrono::steady_clock::now(), patience) << churn.upgraded() << " upgraded";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int welcomed = 0;
  for (const int delay : {0, 1000}) {
    welcomed += welcomed_after(door, std::chrono::milliseconds(delay));
  }
  std::cout << name << " beside 200 x 8 silent upgrades: welcomed " << welcomed << " of 2 ("
            << churn.upgraded() << " upgrades, " << churn.closed() << " ended)\n";
  EXPECT_EQ(welcomed, 2);
}

TEST(TerminalRouteCrowds, SilentUpgradesFromTwoHundredAddressesKeepNoSignedInBrowserOut) {
  expect_welcomed_beside_silent_upgrades(false);
}

// The same with the peers' addresses IPv4-mapped, on a listener of the IPv6 socket family.
TEST(TerminalRouteMappedCrowds, SilentUpgradesFromTwoHundredMappedAddressesKeepNoSignedInBrowserOut) {
  expect_welcomed_beside_silent_upgrades(true);
}

// A terminal a browser from `from` keeps open through `door`; none when its session was not
// welcomed.
std::unique_ptr<Browser> open_terminal(const Door &door, const std::string &from) {
  try {
    auto browser = std::make_unique<Browser>(
        door.port, door.target, fmt::format("http://127.0.0.1:{}", door.port), from, door.cookie);
    browser->send(ClientCommand(browser_hello(door.credential)));
    if (!browser->next_of<event::Welcome>().ok()) return nullptr;
    return browser;
  } catch (const std::exception &) {
    return nullptr;
  }
}

// A fresh address, outside every crowd's (127.0.0.2 on and 127.0.1.1 on, a few hundred each).
constexpr const char *kFreshAddress = "127.0.3.1";

// The workbench page, some seconds' worth on a 2 KB/s link.
constexpr std::size_t kSlowPage = 4 * 1024;
void write_slow_page(web_server::WebConfig &config) {
  std::ofstream(config.assets / "index.html") << std::string(kSlowPage, 'p');
}

// The gateways the crowd tests go through, each with the slow page: the host's listener, the same
// on a listener of the IPv6 socket family whose peers are IPv4-mapped, and the account gateway
// with a signed-in cookie.
enum class DoorKind { host, mapped, account };
struct CrowdDoor {
  explicit CrowdDoor(DoorKind kind) {
    if (kind == DoorKind::account) {
      account.emplace(write_slow_page);
      door = {"the account gateway", account->port(), "/hosts/web-1/terminal", account->cookie,
              account->credential()};
      return;
    }
    host.emplace(local.hosts, 32, [kind](web_server::WebConfig &config) {
      write_slow_page(config);
      if (kind == DoorKind::mapped) {
        config.listen = {asio::ip::make_address("::ffff:127.0.0.1"), 0};
      }
    });
    door = {kind == DoorKind::mapped ? "the host's listener, IPv4-mapped" : "the host's listener",
            host->gateway->port(), "/terminal", "", kToken};
  }
  LocalHost local;
  std::optional<TerminalGateway> host;
  std::optional<AccountGateway> account;
  Door door;
};

// Beside a crowd of strangers holding one place each, from more addresses than the listener
// holds, a browser from an address with a terminal open opens more and loads the page, also when
// its HELLO comes a round trip after its upgrade and when the page comes over a 2 KB/s link; and
// eight tabs of a fresh address all open: the first takes a stranger's place, as a newcomer of an
// address holding none does, and vouches for the others.
void expect_lone_crowd_keeps_nobody_out(DoorKind kind, Crowd::Way way, int peers) {
  raise_descriptor_limit(4096);
  const CrowdDoor gateway(kind);
  const Door &door = gateway.door;
  Crowd crowd(door.port, way, peers, 1);
  const auto first = open_terminal(door, "127.0.0.1");
  ASSERT_TRUE(first) << "the browser's first terminal";
  int terminals = 0;
  int pages = 0;
  int late_hellos = 0;
  int slow_pages = 0;
  for (int i = 0; i < 10; ++i) {
    terminals += welcomed_after(door, std::chrono::milliseconds(0));
    pages += answered_soon(door.port, door.cookie);
    late_hellos += welcomed_after(door, std::chrono::milliseconds(300));
    slow_pages += read_whole_at(door, "/", kSlowPage, 2048, crowd, 0);
  }
  std::vector<std::unique_ptr<Browser>> tabs;
  for (int i = 0; i < 8; ++i) {
    if (auto tab = open_terminal(door, kFreshAddress)) tabs.push_back(std::move(tab));
  }
  std::cout << door.name << " beside " << peers << " x 1 connections, a terminal open: another "
            << terminals << " of 10, the page " << pages << " of 10, a HELLO 0.3 s late "
            << late_hellos << " of 10, the page at 2 KB/s " << slow_pages
            << " of 10; tabs of a fresh address " << tabs.size() << " of 8 (" << crowd.closed()
            << " of the crowd's connections closed)\n";
  EXPECT_GE(terminals, 9);
  EXPECT_GE(pages, 9);
  EXPECT_GE(late_hellos, 9);
  EXPECT_GE(slow_pages, 9);
  EXPECT_GE(tabs.size(), 7u);
}

// Idle connections from 300 addresses, one each, reopened as the listener closes them.
TEST(TerminalRouteLoneCrowds, IdleStrangersHoldingOnePlaceEachKeepNobodyOutOfTheHost) {
  expect_lone_crowd_keeps_nobody_out(DoorKind::host, Crowd::Way::idle, 300);
}
TEST(TerminalRouteLoneCrowds, IdleStrangersHoldingOnePlaceEachKeepNobodyOutOfAMappedListener) {
  expect_lone_crowd_keeps_nobody_out(DoorKind::mapped, Crowd::Way::idle, 300);
}
TEST(TerminalRouteLoneCrowds, IdleStrangersHoldingOnePlaceEachKeepNobodyOutOfTheAccountGateway) {
  expect_lone_crowd_keeps_nobody_out(DoorKind::account, Crowd::Way::idle, 300);
}

// Slow readers from 260 addresses, one connection each.
TEST(TerminalRouteSlowLoneCrowds, SlowReadersHoldingOnePlaceEachKeepNoTerminalsAddressOut) {
  expect_lone_crowd_keeps_nobody_out(DoorKind::host, Crowd::Way::slow_reader, 260);
}
TEST(TerminalRouteSlowLoneCrowds, SlowReadersHoldingOnePlaceEachKeepNoSignedInBrowserOut) {
  expect_lone_crowd_keeps_nobody_out(DoorKind::account, Crowd::Way::slow_reader, 260);
}

// Behind one address (a NAT), 64 idle connections of other browsers, reopened as the listener
// closes them, beside idle strangers from 300 addresses holding one place each: a browser of that
// address with a terminal open opens another whose HELLO comes a round trip after its upgrade.
// The address holds its share, so its newcomers close its own waiting connections, those that
// asked for nothing before the upgrade that waits for its HELLO (on the host's listener, whose
// upgrades carry no credential) or that carried the cookie (on the account gateway). A round trip
// is 0.3 s, or as long as the address takes to reopen three times its share (the upgrade would
// have been first in line by then), whichever is longer, within half the HELLO's deadline.
void expect_another_terminal_behind_a_busy_address(DoorKind kind) {
  raise_descriptor_limit(4096);
  const CrowdDoor gateway(kind);
  const Door &door = gateway.door;
  Crowd strangers(door.port, Crowd::Way::idle, 300, 1);
  const auto first = open_terminal(door, "127.0.0.1");
  ASSERT_TRUE(first) << "the browser's first terminal";
  // Its terminal holds one of the address's 32 places.
  Crowd nat(door.port, Crowd::Way::idle, 1, 64, "127.0.0.1", 31);
  int welcomed = 0;
  for (int i = 0; i < 10; ++i) {
    welcomed += welcomed_after(door, std::chrono::milliseconds(300), &nat, 96);
  }
  std::cout << door.name << " beside 300 x 1 idle strangers, its own address with 64 idle "
            << "connections and a terminal open: a HELLO a round trip after the upgrade welcomed "
            << welcomed << " of 10 (the address's connections closed " << nat.closed()
            << " times, the strangers' " << strangers.closed() << ")\n";
  EXPECT_GE(welcomed, 9);
}

TEST(TerminalRouteNatCrowds, ABrowserBehindABusyAddressOpensAnotherTerminalOnTheHost) {
  expect_another_terminal_behind_a_busy_address(DoorKind::host);
}
TEST(TerminalRouteNatCrowds, ASignedInBrowserBehindABusyAddressOpensAnotherTerminal) {
  expect_another_terminal_behind_a_busy_address(DoorKind::account);
}

// Whether GET / over TLS from 127.0.0.1 is answered 200 when the browser's second flight of the
// handshake (its Finished, and the request behind it) comes a round trip after the host answered
// its hello: once `crowd` has reopened `churn` connections, or half a HELLO's deadline later.
bool answered_over_tls_after(std::uint16_t port, const Crowd &crowd, int churn) {
  asio::io_context context;
  tcp::socket socket(context);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return false;
  const int fd = socket.native_handle();
  const timeval hang{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &hang, sizeof hang);
  // A client session over memory buffers, so that the test decides when its bytes leave.
  const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls(SSL_CTX_new(TLS_client_method()),
                                                              SSL_CTX_free);
  if (!tls) return false;
  const std::unique_ptr<SSL, decltype(&SSL_free)> session(SSL_new(tls.get()), SSL_free);
  if (!session) return false;
  BIO *from_host = BIO_new(BIO_s_mem());
  BIO *to_host = BIO_new(BIO_s_mem());
  SSL_set_bio(session.get(), from_host, to_host);
  SSL_set_connect_state(session.get());
  const auto send_written = [&] {
    std::array<char, 16384> chunk;
    for (int n; (n = BIO_read(to_host, chunk.data(), chunk.size())) > 0;) {
      if (::send(fd, chunk.data(), n, MSG_NOSIGNAL) != n) return false;
    }
    return true;
  };
  const auto receive = [&] {
    std::array<char, 16384> chunk;
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    return n > 0 && BIO_write(from_host, chunk.data(), static_cast<int>(n)) == n;
  };
  // The hello out, the host's answer in, until the session has its Finished to send.
  for (int step = 0;; ++step) {
    const int shaken = SSL_do_handshake(session.get());
    if (shaken == 1) break;
    if (step == 20 || SSL_get_error(session.get(), shaken) != SSL_ERROR_WANT_READ) return false;
    if (!send_written() || !receive()) return false;
  }
  await_churn(crowd, crowd.closed(), churn, half_a_hello_later());
  const std::string request =
      fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port);
  if (SSL_write(session.get(), request.data(), static_cast<int>(request.size())) <= 0 ||
      !send_written()) {
    return false;
  }
  std::string got;
  while (got.size() < 13) {
    std::array<char, 4096> chunk;
    const int n = SSL_read(session.get(), chunk.data(), chunk.size());
    if (n > 0) {
      got.append(chunk.data(), static_cast<std::size_t>(n));
    } else if (SSL_get_error(session.get(), n) != SSL_ERROR_WANT_READ || !receive()) {
      break;
    }
  }
  return got.starts_with("HTTP/1.1 200 ");
}

// Behind one address (a NAT), 64 idle connections of other browsers, reopened as the listener
// closes them, on the host's listener over TLS: a browser of that address far away waits a round
// trip within its handshake, after its hello, before its request comes. Its address's newcomers
// close its connections that said nothing before that one, so it loads the page.
TEST(TerminalRouteNatCrowds, ABrowserBehindABusyAddressLoadsThePageOverTls) {
  raise_descriptor_limit(4096);
  LocalHost local;
  TempFolder certificates;
  const fs::path certificate = certificates.path() / "web.pem";
  const fs::path key = certificates.path() / "web.key";
  ASSERT_TRUE(tls::init_dev_cert(certificate, key).ok());
  TerminalGateway host(local.hosts, 32, [&](web_server::WebConfig &config) {
    config.tls = std::pair(certificate, key);
  });
  const std::uint16_t port = host.gateway->port();
  Crowd nat(port, Crowd::Way::idle, 1, 64, "127.0.0.1", 32);
  int answered = 0;
  for (int i = 0; i < 10; ++i)
    answered += answered_over_tls_after(port, nat, 96);
  std::cout << "the host's listener over TLS, its own address with 64 idle connections: the "
            << "page with a handshake a round trip long answered " << answered
            << " of 10 (the address's connections closed " << nat.closed() << " times)\n";
  EXPECT_GE(answered, 9);
}

// Idle connections from 33 addresses, eight each (more than the listener holds), beside an address
// with eight terminals open: its busy terminals count toward what it holds, yet it opens more and
// loads the page.
TEST(TerminalRouteFullPeers, AnAddressWithEightTerminalsOpenOpensMoreBesideStrangersHoldingEight) {
  raise_descriptor_limit(4096);
  for (const DoorKind kind : {DoorKind::host, DoorKind::mapped, DoorKind::account}) {
    const CrowdDoor gateway(kind);
    const Door &door = gateway.door;
    SCOPED_TRACE(door.name);
    Crowd crowd(door.port, Crowd::Way::idle, 33, 8);
    std::vector<std::unique_ptr<Browser>> open;
    for (int i = 0; i < 8; ++i) {
      if (auto terminal = open_terminal(door, "127.0.0.1")) open.push_back(std::move(terminal));
    }
    ASSERT_EQ(open.size(), 8u);
    int terminals = 0;
    int pages = 0;
    for (int i = 0; i < 10; ++i) {
      terminals += welcomed_after(door, std::chrono::milliseconds(0));
      pages += answered_soon(door.port, door.cookie);
    }
    std::cout << door.name << " beside 33 x 8 idle connections, eight terminals open: another "
              << terminals << " of 10, the page " << pages << " of 10\n";
    EXPECT_GE(terminals, 9);
    EXPECT_GE(pages, 9);
  }
}

// Silent upgrades from 200 addresses, two each, reopened as soon as they are closed: a late HELLO
// of an address that holds other connections (four terminals open, more than any of the crowd's
// addresses holds) is no stall, up to the 3 s a slow browser may take. (On the account gateway
// strangers get no upgrade, and a signed-in browser's carries its cookie.)
void expect_late_hellos_welcomed(DoorKind kind) {
  raise_descriptor_limit(8192);
  const CrowdDoor gateway(kind);
  const Door &door = gateway.door;
  std::vector<std::unique_ptr<Browser>> open;
  for (int i = 0; i < 4; ++i) {
    if (auto terminal = open_terminal(door, "127.0.0.1")) open.push_back(std::move(terminal));
  }
  ASSERT_EQ(open.size(), 4u) << "the browser's terminals";
  ChurningUpgrades churn(door.port, fmt::format("http://127.0.0.1:{}", door.port), 200, 2);
  const auto patience = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (churn.upgraded() < 256) {
    ASSERT_LT(std::chrono::steady_clock::now(), patience) << churn.upgraded() << " upgraded";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int welcomed = 0;
  std::string each;
  for (int i = 0; i < 10; ++i) {
    const int delay = std::array{800, 1500, 3000}[i % 3];
    const bool ok = welcomed_after(door, std::chrono::milliseconds(delay));
    welcomed += ok;
    each += fmt::format(" {} ms: {};", delay, ok ? "welcomed" : "not");
  }
  std::cout << door.name << " beside 200 x 2 silent upgrades, four terminals open: another's HELLO"
            << each << " (" << churn.upgraded() << " upgrades, " << churn.closed()
            << " ended)\n";
  EXPECT_GE(welcomed, 9);
}

TEST(TerminalRouteLateHellos, ALateHelloOfAnAddressWithTerminalsOpenIsWelcomedOnTheHost) {
  expect_late_hellos_welcomed(DoorKind::host);
}
TEST(TerminalRouteLateHellos, ALateHelloOfAnAddressWithTerminalsOpenIsWelcomedOnAMappedListener) {
  expect_late_hellos_welcomed(DoorKind::mapped);
}

TEST(TerminalRoutes, ABrowsersBytesReachTheLogOnlyFitted) {
  LocalHost local;
  TerminalGateway served(local.hosts);
  core::log::init(core::log::Filter(std::vector<core::log::Directive>{
                      {"", core::log::Level::Info}, {"gateway", core::log::Level::Debug}}),
                  false);
  testing::internal::CaptureStdout();
  {
    // A command name the reader quotes back: a screen clear, a bell, and a line of its own.
    Browser browser(served.gateway->port(), "/terminal", served.origin());
    browser.send_bytes(browser_frame_of(
        R"({"\u001b[2J\u0007\r\n2026-01-01 INFO gateway: forged line":{}})"));
    while (browser.next().ok()) {
    }
  }
  // The session's line is written before the gateway's stop has waited for it.
  const core::Status stopped = served.gateway->stop();
  const std::string log = testing::internal::GetCapturedStdout();
  core::log::init(core::log::Filter(), false);
  ASSERT_TRUE(stopped.ok()) << stopped.error().report();
  ASSERT_NE(log.find("browser WebSocket disconnected"), std::string::npos) << log;
  EXPECT_NE(log.find("forged line"), std::string::npos) << log;
  for (const char raw : {'\x1b', '\x07', '\r'}) {
    EXPECT_EQ(log.find(raw), std::string::npos) << static_cast<int>(raw) << "\n" << log;
  }
  EXPECT_EQ(log.find("\n2026-01-01 INFO"), std::string::npos) << log;
}

} // namespace
} // namespace gateway::test
