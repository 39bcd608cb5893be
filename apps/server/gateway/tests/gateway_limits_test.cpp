// What a peer of the gateway's network may hold or be handed: the token only for a peer of this
// machine, limits of time on a connection's requests, and shares of connections per listener and
// per peer address.
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "apps/server/gateway/tests/support/gateway_fixture.h"
#include "apps/server/gateway/web_server/http_state.h"

namespace gateway::test {
namespace gateway_limits {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Served {
  TempFolder temp;
  std::unique_ptr<Gateway> gateway;

  explicit Served(std::function<void(web_server::WebConfig &)> adjust = {},
                  browser_hosts::BrowserHosts hosts = {}) {
    write_stub_assets(temp.path() / "dist");
    auto config = loopback_config(temp.path() / "dist");
    if (adjust) adjust(config);
    auto started = Gateway::start(std::move(config), std::move(hosts));
    if (!started) throw std::runtime_error(started.error().report());
    gateway = std::move(*started);
  }
};

// A raw connection to the gateway whose reads give up only on a hang.
struct Raw {
  asio::io_context context;
  tcp::socket socket{context};

  explicit Raw(std::uint16_t port) {
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    const timeval hang{60, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &hang, sizeof hang);
  }
  void send(std::string_view bytes) { asio::write(socket, asio::buffer(bytes)); }
  // Everything up to the gateway's close; "timed out" when it never closes.
  std::string until_closed() {
    std::string got;
    std::array<char, 4096> chunk;
    for (;;) {
      // The plain call: the receive timeout above applies to it.
      const ssize_t n = ::recv(socket.native_handle(), chunk.data(), chunk.size(), 0);
      if (n > 0) {
        got.append(chunk.data(), static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return "timed out";
      return got; // the close, or a reset
    }
  }
};

std::string request_for(std::uint16_t port, std::string_view path = "/api/config",
                        std::string_view connection = "keep-alive") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: {}\r\n\r\n", path, port,
                     connection);
}

// The status of one request on a new connection, or 0 when the gateway closed it unanswered.
int status_on_new_connection(std::uint16_t port) {
  Raw raw(port);
  boost::system::error_code ignored;
  asio::write(raw.socket, asio::buffer(request_for(port, "/api/config", "close")), ignored);
  const std::string answer = raw.until_closed();
  if (!answer.starts_with("HTTP/1.1 ")) return 0;
  return std::stoi(answer.substr(9, 3));
}

// The answer of the gateway's own routes to a request that came from `peer`: the connection
// layer records the peer, and this network has no other machine to send one from.
http::Response routed(web_server::HttpState &state, const asio::ip::address &peer,
                      const std::vector<std::pair<http::Field, std::string>> &headers) {
  const auto shared = std::shared_ptr<web_server::HttpState>(&state, [](auto *) {});
  const http::Router router = web_server::build_router(shared);
  http::Message message(http::Verb::get, "/api/hosts", 11);
  for (const auto &[field, value] : headers)
    message.insert(field, value);
  http::Request request{message,
                        false,
                        peer,
                        {},
                        [](std::uint64_t) -> asio::awaitable<http::BodyRead> {
                          http::BodyRead none;
                          none.bytes = std::string();
                          co_return none;
                        },
                        {}};
  EventLoop loop;
  return loop.run(router.handle(request));
}

TEST(GatewayLimits, TheTokenIsHandedOnlyToAPeerOfThisMachine) {
  web_server::HttpState state;
  state.hosts.auto_connect = true;
  state.token = kToken;
  state.allowed_hosts.insert("gate.example");
  const auto body_for = [&](const char *peer, std::string host, std::string origin) {
    std::vector<std::pair<http::Field, std::string>> headers{{http::Field::host, host}};
    if (!origin.empty()) headers.emplace_back(http::Field::origin, origin);
    const http::Response answer = routed(state, asio::ip::make_address(peer), headers);
    EXPECT_EQ(answer.result(), http::Status::ok);
    return answer.body() ? *answer.body() : std::string();
  };
  const std::string handed = R"({"hosts":[],"account":false,"auth_token":")" + kToken + "\"}";
  const std::string withheld = R"({"hosts":[],"account":false})";
  struct Case {
    const char *peer;
    std::string host;
    std::string origin;
    const std::string &expected;
  };
  const Case cases[] = {
      {"127.0.0.1", "localhost:8091", "", handed},
      {"127.0.0.2", "127.0.0.1:8091", "http://localhost:8091", handed},
      {"::1", "[::1]:8091", "", handed},
      // The headers say "this machine", the connection says otherwise.
      {"192.0.2.7", "localhost:8091", "", withheld},
      {"192.0.2.7", "127.0.0.1:8091", "http://127.0.0.1:8091", withheld},
      {"2001:db8::7", "[::1]:8091", "", withheld},
      // A peer of this machine asking through another name is not handed it either.
      {"127.0.0.1", "gate.example", "", withheld},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(body_for(c.peer, c.host, c.origin), c.expected) << c.peer << " " << c.host;
  }

  // Through a real listener the peer is what the connection says: 127.0.0.1 here.
  browser_hosts::BrowserHosts hosts;
  hosts.auto_connect = true;
  Served served({}, std::move(hosts));
  Client client(served.gateway->port());
  const Answer answer = client.send({.target = "/api/hosts", .headers = {{"Host", "localhost"}}});
  EXPECT_EQ(answer.body, handed);
}

TEST(GatewayLimits, AutomaticConnectionRefusesAListenerOtherMachinesReach) {
  TempFolder temp;
  write_stub_assets(temp.path());
  const auto everywhere = asio::ip::make_address("0.0.0.0");
  const std::string error = "automatic connection hands the gateway token to pages of this "
                            "machine only, but the browser listener 0.0.0.0:8091 is not a "
                            "loopback address";
  for (const bool also : {false, true}) {
    auto config = loopback_config(temp.path());
    if (also) {
      config.also_listen.push_back({everywhere, 8091});
    } else {
      config.listen = {everywhere, 8091};
    }
    browser_hosts::BrowserHosts hosts;
    hosts.auto_connect = true;
    auto started = Gateway::start(std::move(config), std::move(hosts));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), error);
  }
}

TEST(GatewayLimits, AConnectionThatSendsNoWholeRequestInTimeIsClosed) {
  Served served([](web_server::WebConfig &config) {
    config.limits.header_time = std::chrono::milliseconds(200);
    config.limits.idle_time = std::chrono::milliseconds(400);
  });
  const auto port = served.gateway->port();
  {
    // Nothing at all.
    Raw raw(port);
    EXPECT_EQ(raw.until_closed(), "");
  }
  {
    // A header begun and never ended.
    Raw raw(port);
    raw.send("GET /api/config HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    EXPECT_EQ(raw.until_closed(), "");
  }
  {
    // One request answered, then nothing: the kept-alive connection ends after its idle time.
    Raw raw(port);
    raw.send(request_for(port));
    const std::string got = raw.until_closed();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << got;
  }
  {
    // A body promised and never sent: the request's handler gets no body, the connection ends.
    Raw raw(port);
    raw.send(fmt::format("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                         "Content-Type: application/json\r\nContent-Length: 50\r\n\r\n{{",
                         port));
    const std::string got = raw.until_closed();
    EXPECT_NE(got, "timed out");
  }
}

TEST(GatewayLimits, ConnectionsPastTheirShareAreRefusedAtAccept) {
  struct Case {
    std::size_t connections;
    std::size_t per_peer;
  };
  for (const Case c : {Case{2, 32}, Case{256, 2}}) {
    SCOPED_TRACE(fmt::format("{} per listener, {} per peer", c.connections, c.per_peer));
    Served served([&](web_server::WebConfig &config) {
      config.limits.connections = c.connections;
      config.limits.connections_per_peer = c.per_peer;
    });
    const auto port = served.gateway->port();
    auto first = std::make_unique<Client>(port);
    Client second(port);
    // Each answered, so both were accepted before the third comes.
    ASSERT_EQ(first->get("/api/config").status, 200);
    ASSERT_EQ(second.get("/api/config").status, 200);
    EXPECT_EQ(status_on_new_connection(port), 0);
    EXPECT_EQ(second.get("/api/config").status, 200);

    // Once one of them is gone its place is free again (as soon as the gateway has seen it go).
    first.reset();
    int status = 0;
    for (int tries = 0; status == 0 && tries < 6000; ++tries) {
      status = status_on_new_connection(port);
      if (status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(status, 200);
  }
}

} // namespace
} // namespace gateway_limits
} // namespace gateway::test
