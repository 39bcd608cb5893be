// Browser terminal sessions over the gateway's WebSocket fallback, with a Beast client on
// 127.0.0.1: the handshake's refusals and their texts, the client limit, a session on the local
// host (a shell's output arrives, keystrokes go in) and a session relayed to a second host.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <fstream>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "apps/server/gateway/tests/support/browser_streams.h"
#include "apps/server/gateway/tests/support/gateway_fixture.h"
#include "apps/server/gateway/web_server/terminal_routes.h"
#include "apps/server/tests/support/replica_screens.h"
#include "core/events/connection_events.h"
#include "core/events/session_events.h"
#include "core/json/json.h"

namespace gateway::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace command = core::shared::command;
namespace event = core::shared::event;
using asio::ip::tcp;

struct TerminalGateway {
  TempFolder temp;
  std::unique_ptr<Gateway> gateway;

  TerminalGateway(browser_hosts::BrowserHosts hosts, std::uint64_t max_clients = 32) {
    write_stub_assets(temp.path() / "dist");
    auto config = loopback_config(temp.path() / "dist");
    config.max_clients = max_clients;
    auto started = Gateway::start(std::move(config), std::move(hosts));
    if (!started) throw std::runtime_error(started.error().report());
    gateway = std::move(*started);
  }
  std::string origin() const { return fmt::format("http://127.0.0.1:{}", gateway->port()); }
};

// A browser's WebSocket session, synchronous.
class Browser {
public:
  Browser(std::uint16_t port, std::string target, std::string origin) : ws_(context_) {
    tcp::resolver resolver(context_);
    asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type &request) {
      request.set(beast::http::field::origin, origin);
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
                             browser_hosts::Remote{remote.config, hosts.endpoints});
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
  TerminalGateway served(local.hosts, 2);
  const std::uint16_t port = served.gateway->port();
  auto first = std::make_unique<Browser>(port, "/terminal", served.origin());
  Browser second(port, "/terminal", served.origin());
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

} // namespace
} // namespace gateway::test
