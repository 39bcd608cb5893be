// What a peer of the gateway's network may hold or be handed: the token only for a peer of this
// machine, limits of time on a connection's requests and the pace of their bodies, shares of
// connections per listener and per peer address, and no request whose framing or Host another
// party could read otherwise.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "apps/server/gateway/tests/support/account_gateway.h"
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

  // `from` stands for another peer: any address of 127.0.0.0/8 is this machine's.
  explicit Raw(std::uint16_t port, const char *from = "127.0.0.1") {
    socket.open(tcp::v4());
    socket.bind({asio::ip::make_address(from), 0});
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    const timeval hang{60, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &hang, sizeof hang);
  }
  void send(std::string_view bytes) { asio::write(socket, asio::buffer(bytes)); }
  // Sends what the gateway takes: it may close before the end.
  void send_some(std::string_view bytes) {
    boost::system::error_code ignored;
    asio::write(socket, asio::buffer(bytes), ignored);
  }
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
                        {},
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
    config.limits.body_grace = std::chrono::milliseconds(400);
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

// The head of a sign-in whose body is `length` bytes long (on a gateway without an account the
// route reads the body whole, then answers 404).
std::string login_head(std::uint16_t port, std::size_t length) {
  return fmt::format("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n"
                     "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                     port, length);
}

// A sign-in body of `length` bytes: blanks inside the object.
std::string login_body(std::size_t length) {
  std::string body = R"({"username":"qelto","password":"qelto")";
  body.append(length - body.size() - 1, ' ');
  return body + "}";
}

// The status line and the body of an answer, "|" between them, "" when none came.
std::string status_and_body(const std::string &answer) {
  const std::size_t line = answer.find("\r\n");
  const std::size_t head = answer.find("\r\n\r\n");
  if (line == std::string::npos || head == std::string::npos) return answer;
  return answer.substr(0, line) + "|" + answer.substr(head + 4);
}

TEST(GatewayLimits, ABodyMustKeepComingAtItsPace) {
  // Some bytes within every second and, past the first second, 500 a second on average.
  Served served([](web_server::WebConfig &config) {
    config.limits.body_grace = std::chrono::seconds(1);
    config.limits.body_rate = 500;
  });
  const auto port = served.gateway->port();
  const std::string late =
      "HTTP/1.1 400 Bad Request|Failed to buffer the request body: the body did not arrive in time";
  const std::string body = login_body(3000);
  struct Case {
    const char *name;
    std::string head;
    // Sent `step` bytes at a time, 100 ms apart, `steps` times at most (until answered).
    std::size_t step;
    std::size_t steps;
    std::string answer;
    // How much the peer may have sent before the answer came.
    std::size_t most_sent;
  };
  const Case cases[] = {
      {"a byte, then nothing", login_head(port, body.size()), 1, 1, late, 1},
      // Cut off after the grace, long before the 30 s the trickle would go on.
      {"a byte every 100 ms, far below the rate", login_head(port, body.size()), 1, 300, late,
       150},
      // Long past the grace, at twice the rate: read whole.
      {"100 bytes every 100 ms", login_head(port, body.size()), 100, 30, "HTTP/1.1 404 Not Found|",
       3000},
      // A body its route does not read is dropped only within one grace: the answer is the
      // route's, and the connection closes (Connection: close was not asked for).
      {"a short body its route does not read, stopped",
       fmt::format("GET /api/config HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 100\r\n"
                   "\r\n",
                   port),
       1, 1, "", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Raw raw(port);
    raw.send(c.head);
    std::size_t sent = 0;
    for (std::size_t step = 0; step < c.steps; ++step) {
      if (step > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // The gateway answers (and closes) once it gives up on a body.
      pollfd answered{raw.socket.native_handle(), POLLIN, 0};
      if (::poll(&answered, 1, 0) > 0) break;
      raw.send_some(body.substr(sent, c.step));
      sent += c.step;
    }
    const std::string got = raw.until_closed();
    if (c.answer.empty()) {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
      EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
    } else {
      EXPECT_EQ(status_and_body(got), c.answer) << got;
    }
    EXPECT_LE(sent, c.most_sent);
  }
}

TEST(GatewayLimits, ABodyItsRouteDoesNotReadIsDroppedOnlyWhenShort) {
  // A grace no test waits out: waiting for a body's bytes would show as a hang.
  Served served([](web_server::WebConfig &config) {
    config.limits.body_grace = std::chrono::minutes(10);
  });
  const auto port = served.gateway->port();
  const auto get = [&](std::string_view framing) {
    return fmt::format("GET /api/config HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n", port,
                       framing);
  };
  std::string chunks;
  for (int i = 0; i < 70; ++i) chunks += "3e8\r\n" + std::string(1000, 'a') + "\r\n";
  struct Case {
    const char *name;
    std::string request;
    // How many answers come before the gateway closes.
    std::size_t answers;
  };
  const Case cases[] = {
      // Dropped: the next request on the connection is answered.
      {"a short body", get("Content-Length: 10\r\n") + "0123456789", 2},
      // Not waited for: answered at once, then the connection closes.
      {"a long body not sent", get("Content-Length: 100000\r\n"), 1},
      {"a long chunked body", get("Transfer-Encoding: chunked\r\n") + chunks + "0\r\n\r\n", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Raw raw(port);
    raw.send_some(c.request + request_for(port, "/api/config", "close"));
    const std::string got = raw.until_closed();
    std::size_t answers = 0;
    for (std::size_t at = got.find("HTTP/1.1 200 OK\r\n"); at != std::string::npos;
         at = got.find("HTTP/1.1 200 OK\r\n", at + 1)) {
      ++answers;
    }
    EXPECT_EQ(answers, c.answers) << got.substr(0, 2000);
    EXPECT_EQ(got.find("HTTP/1.1", 1) == std::string::npos, c.answers == 1) << got.substr(0, 2000);
  }
}

// Requests whose framing or Host another party could read otherwise (a proxy in front, the
// guard) are refused and closed: the bytes after their header are never read as a request.
TEST(GatewayLimits, AmbiguousFramingOrHostIsRefused) {
  Served served;
  const auto port = served.gateway->port();
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", port);
  // A chunked body whose bytes, read as no body, would hold a request of their own.
  const std::string inner = fmt::format("GET /api/config HTTP/1.1\r\n{}\r\n", host);
  const std::string smuggled = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", inner.size(), inner);
  const std::string coding = "400 Bad Request|A Transfer-Encoding other than \"chunked\" alone is "
                             "not accepted.";
  const std::string folded =
      "400 Bad Request|A header field folded over several lines is not accepted.";
  struct Case {
    const char *name;
    std::string request;
    // The status line's code and reason, "|", the body; empty for a request that is served.
    std::string answer;
  };
  const Case cases[] = {
      {"a coding list ending in identity", "Transfer-Encoding: chunked, identity\r\n", coding},
      {"an unknown coding", "Transfer-Encoding: xchunked\r\n", coding},
      {"a coding before chunked", "Transfer-Encoding: gzip, chunked\r\n", coding},
      {"two Transfer-Encoding fields",
       "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n", coding},
      {"a folded Transfer-Encoding", "Transfer-Encoding: identity,\r\n chunked\r\n", folded},
      {"a folded field of another name", "X-Note: one\r\n\ttwo\r\nTransfer-Encoding: chunked\r\n",
       folded},
      {"a second Host field", "Host: evil.example\r\nTransfer-Encoding: chunked\r\n",
       "400 Bad Request|A request with more than one Host field is not accepted."},
      {"chunked alone", "Transfer-Encoding: chunked\r\n", ""},
      {"chunked in capitals", "Transfer-Encoding: CHUNKED\r\n", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Raw raw(port);
    raw.send_some("POST /api/config HTTP/1.1\r\n" + host + c.request + "\r\n" + smuggled +
                  request_for(port, "/api/config", "close"));
    const std::string got = raw.until_closed();
    if (c.answer.empty()) {
      // The body read as one (and dropped by the route), then the request after it.
      EXPECT_TRUE(got.starts_with("HTTP/1.1 405 ")) << got;
      const std::size_t next = got.find("HTTP/1.1 ", 1);
      ASSERT_NE(next, std::string::npos) << got;
      EXPECT_TRUE(got.substr(next).starts_with("HTTP/1.1 200 OK\r\n")) << got;
      EXPECT_EQ(got.find("HTTP/1.1 ", next + 1), std::string::npos) << got;
      continue;
    }
    EXPECT_EQ(status_and_body(got), "HTTP/1.1 " + c.answer) << got;
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
  }
  // HTTP/1.0 knows no transfer coding: its body ends with the connection.
  Raw old(port);
  old.send_some("POST /api/config HTTP/1.0\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n" +
                smuggled);
  EXPECT_EQ(status_and_body(old.until_closed()),
            "HTTP/1.1 400 Bad Request|A Transfer-Encoding on an HTTP/1.0 request is not accepted.");
}

TEST(GatewayLimits, PastTheirShareANewcomerClosesAConnectionThatOnlyWaits) {
  struct Share {
    std::size_t connections;
    std::size_t per_peer;
  };
  struct Wait {
    const char *name;
    // What each of two connections sends before the newcomer comes.
    std::string (*sent)(std::uint16_t port);
    bool answered_first;
  };
  const Wait waits[] = {
      {"answered and waiting for the next request",
       [](std::uint16_t port) { return request_for(port); }, true},
      {"stalled in a body its route reads",
       [](std::uint16_t port) { return login_head(port, 1000) + "{"; }, false},
      {"stalled in a body its route does not read",
       [](std::uint16_t port) {
         return fmt::format(
             "GET /api/config HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 100\r\n\r\n{{",
             port);
       },
       false},
  };
  for (const Share c : {Share{2, 32}, Share{256, 2}}) {
    for (const Wait &wait : waits) {
      SCOPED_TRACE(fmt::format("{} per listener, {} per peer, {}", c.connections, c.per_peer,
                               wait.name));
      Served served([&](web_server::WebConfig &config) {
        config.limits.connections = c.connections;
        config.limits.connections_per_peer = c.per_peer;
        config.limits.body_grace = std::chrono::seconds(1);
      });
      const auto port = served.gateway->port();
      Raw first(port);
      Raw second(port);
      for (Raw *raw : {&first, &second}) {
        raw->send(wait.sent(port));
        if (!wait.answered_first) continue;
        std::string head(17, '\0');
        asio::read(raw->socket, asio::buffer(head));
        ASSERT_EQ(head, "HTTP/1.1 200 OK\r\n");
      }
      // Time for the gateway to read the stalled ones' headers: it then waits for their bodies.
      if (!wait.answered_first) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      // The newcomer is served; one of the waiting ones made room for it.
      EXPECT_EQ(status_on_new_connection(port), 200);
      // The other is answered: a request (the next, or the bytes that end its body's wait).
      int answered = 0;
      for (Raw *raw : {&first, &second}) {
        raw->send_some(request_for(port, "/api/config", "close"));
        if (raw->until_closed().find("HTTP/1.1 ") != std::string::npos) ++answered;
      }
      EXPECT_EQ(answered, 1);
    }
  }
}

TEST(GatewayLimits, IdleConnectionsFromManyAddressesKeepNoRequestOut) {
  // The program's own shares: 256 connections per listener, 32 per peer.
  Served served;
  const auto port = served.gateway->port();
  asio::io_context context;
  std::vector<tcp::socket> idle;
  for (int peer = 2; peer < 12; ++peer) {
    const auto from = asio::ip::make_address(fmt::format("127.0.0.{}", peer));
    for (int i = 0; i < 30; ++i) {
      tcp::socket &socket = idle.emplace_back(context);
      socket.open(tcp::v4());
      socket.bind({from, 0});
      socket.connect({asio::ip::make_address("127.0.0.1"), port});
    }
  }
  // 300 connections that send nothing hold their places for their whole header time, yet each
  // normal request is answered.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(status_on_new_connection(port), 200) << i;
}

TEST(GatewayLimits, RequestsPastTheReadersBoundsAreRefusedAndTheGatewayGoesOn) {
  Served served;
  SignedInGateway account;
  const std::string big(70000, 'a');
  const auto chunked = [](std::string_view target, std::uint16_t port) {
    return fmt::format("POST {0} HTTP/1.1\r\nHost: 127.0.0.1:{1}\r\nOrigin: http://127.0.0.1:{1}"
                       "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
                       target, port);
  };
  struct Case {
    const char *name;
    Gateway &gateway;
    std::function<std::string(std::uint16_t)> request;
    // The status line's code and reason, "|", the body.
    std::string answer;
  };
  const Case cases[] = {
      {"a 1 MB header line", *served.gateway,
       [&](std::uint16_t port) {
         return fmt::format("GET /api/config HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Long: {}\r\n\r\n",
                            port, std::string(1 << 20, 'a'));
       },
       "431 Request Header Fields Too Large|The request header is larger than 8192 bytes."},
      // The body of a route that does not read it is read and dropped after its handler.
      {"a trailer field of 70,000 bytes", *served.gateway,
       [&](std::uint16_t port) {
         return chunked("/api/config", port) + "1\r\n{\r\n0\r\nX-Long: " + big + "\r\n\r\n";
       },
       "431 Request Header Fields Too Large|The request trailer is larger than 16384 bytes."},
      // The standalone gateway's sign-in reads its body itself.
      {"a trailer field of 70,000 bytes on the sign-in", *account.gateway,
       [&](std::uint16_t port) {
         return chunked("/api/login", port) + "2\r\n{}\r\n0\r\nX-Long: " + big + "\r\n\r\n";
       },
       "431 Request Header Fields Too Large|Failed to buffer the request body: The request "
       "trailer is larger than 16384 bytes."},
      {"a chunk extension of 70,000 bytes", *served.gateway,
       [&](std::uint16_t port) {
         return chunked("/api/config", port) + "1;x=" + big + "\r\n{\r\n0\r\n\r\n";
       },
       "400 Bad Request|A chunk size line is longer than 16384 bytes."},
      {"a field line without a colon", *served.gateway,
       [&](std::uint16_t port) {
         return fmt::format("GET /api/config HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nNo colon\r\n\r\n",
                            port);
       },
       "400 Bad Request|The request could not be read: bad field"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint16_t port = c.gateway.port();
    Raw raw(port);
    raw.send_some(c.request(port));
    const std::string got = raw.until_closed();
    const std::size_t bar = c.answer.find('|');
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + c.answer.substr(0, bar) + "\r\n")) << got;
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.answer.substr(bar + 1))) << got;
    // The gateway goes on serving (the account's asks for a sign-in first).
    EXPECT_EQ(Client(port).get("/api/config").status, &c.gateway == account.gateway.get() ? 401 : 200);
  }
}

// The resident memory of this process, which runs the gateway.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

TEST(GatewayLimits, ATrailerOrChunkExtensionThatNeverEndsHoldsOnlyTheReadersBound) {
  Served served;
  const auto port = served.gateway->port();
  const std::string head = fmt::format(
      "POST /api/config HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nTransfer-Encoding: chunked\r\n\r\n", port);
  struct Case {
    const char *name;
    std::string begun;
    const char *status;
  } cases[] = {
      {"trailer", head + "1\r\n{\r\n0\r\nX-Long: ", "HTTP/1.1 431 "},
      {"chunk extension", head + "1;x=", "HTTP/1.1 400 "},
  };
  const std::string filler(1 << 16, 'a');
  // The first round pays what a first use costs (allocator pools, the loop's threads); the
  // second shows what the refused requests themselves hold.
  for (const bool measured : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      const std::size_t before = resident_bytes();
      Raw raw(port);
      raw.send(c.begun);
      // 32 MB of a field or extension that never ends; the gateway refuses it early and drops
      // the rest unread.
      boost::system::error_code ec;
      for (std::size_t sent = 0; !ec && sent < (32u << 20); sent += filler.size()) {
        asio::write(raw.socket, asio::buffer(filler), ec);
      }
      const std::size_t after = resident_bytes();
      if (measured) {
        EXPECT_LT(after, before + (4u << 20)) << "grew by " << (after - before) / 1024 << " KiB";
      }
      const std::string got = raw.until_closed();
      EXPECT_TRUE(got.starts_with(c.status)) << got.substr(0, 200);
    }
  }
}

TEST(GatewayLimits, APeerThatNeverReadsItsAnswersIsClosedWithinTheWriteTime) {
  // Only the write time can close this connection within the test's patience.
  Served served([](web_server::WebConfig &config) {
    config.limits.header_time = std::chrono::minutes(10);
    config.limits.idle_time = std::chrono::minutes(10);
    config.limits.write_time = std::chrono::milliseconds(300);
  });
  const auto port = served.gateway->port();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  // Small buffers, so that the answers fill them soon.
  const int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
    ASSERT_EQ(errno, EINPROGRESS);
  }
  // Pipelined requests, none of whose answers is ever read, until the gateway ends it.
  std::string requests;
  for (int i = 0; i < 64; ++i) requests += request_for(port);
  bool closed = false;
  std::size_t at = 0;
  const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!closed && std::chrono::steady_clock::now() < patience) {
    pollfd ready{fd, POLLOUT, 0};
    ::poll(&ready, 1, 1000);
    if (ready.revents & (POLLERR | POLLHUP)) {
      closed = true;
      break;
    }
    if (!(ready.revents & POLLOUT)) continue;
    const ssize_t n = ::send(fd, requests.data() + at, requests.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) closed = true;
    if (n > 0) at = (at + static_cast<std::size_t>(n)) % requests.size();
  }
  ::close(fd);
  EXPECT_TRUE(closed);
  // The gateway goes on serving others.
  EXPECT_EQ(status_on_new_connection(port), 200);
}

TEST(GatewayLimits, APeerThatTakesItsAnswersTooSlowlyIsClosedPastTheirPace) {
  // A peer that takes a megabyte in one go every 500 ms lets no write wait as long as the write
  // time, but falls behind a pace of 8 MB a second once that time has passed: the pipelined
  // answers keep one pace.
  Served served([](web_server::WebConfig &config) {
    config.limits.idle_time = std::chrono::minutes(10);
    config.limits.write_time = std::chrono::seconds(2);
    config.limits.answer_rate = 8'000'000;
  });
  const auto port = served.gateway->port();
  asio::io_context context;
  tcp::socket socket(context);
  socket.open(tcp::v4());
  // A bounded receive buffer, so that what the peer has not read waits at the gateway.
  socket.set_option(asio::socket_base::receive_buffer_size(131072));
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  // Some 20 MB of answers, which the peer would take in about ten seconds.
  std::string requests;
  for (int i = 0; i < 600; ++i) requests += request_for(port, "/appearance.js");
  asio::write(socket, asio::buffer(requests));
  const auto began = std::chrono::steady_clock::now();
  std::size_t taken = 0;
  std::vector<char> chunk(1 << 20);
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = asio::read(socket, asio::buffer(chunk), ec);
    taken += n;
    if (ec) break;
    ASSERT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(8))
        << "still served after " << taken << " bytes";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_GT(taken, 0u);
  // The gateway goes on serving others.
  EXPECT_EQ(status_on_new_connection(port), 200);
}

// What the system holds queued to send on the gateway's side of the connection from local port
// `client` to the gateway's `port` (its "tx_queue"); none when the system lists no such one.
std::optional<std::size_t> queued_towards(std::uint16_t port, std::uint16_t client) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line); // the heading
  const std::string local = fmt::format("0100007F:{:04X}", port);
  const std::string remote = fmt::format(":{:04X}", client);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state, queues;
    fields >> slot >> from >> to >> state >> queues;
    if (from != local || !to.ends_with(remote)) continue;
    return std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
  }
  return std::nullopt;
}

TEST(GatewayLimits, AnswersAPeerHasNotTakenHoldLittleOfTheSystemsMemory) {
  // A peer with a small window that asks for some 5 MB of answers and takes none of them for now:
  // the gateway keeps what it has not sent, not the system on its behalf. Let grow, the system
  // would hold megabytes for each such peer, and a crowd of them would exhaust what it gives all
  // sockets of the machine.
  Served served;
  const auto port = served.gateway->port();
  asio::io_context context;
  tcp::socket socket(context);
  socket.open(tcp::v4());
  socket.set_option(asio::socket_base::receive_buffer_size(4096));
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  std::string requests;
  for (int i = 0; i < 160; ++i) requests += request_for(port, "/appearance.js");
  asio::write(socket, asio::buffer(requests));
  // Until the gateway has written all it will for now: what is queued stops growing.
  std::size_t queued = 0;
  int steady = 0;
  const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (steady < 10 && std::chrono::steady_clock::now() < patience) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto now = queued_towards(port, socket.local_endpoint().port());
    ASSERT_TRUE(now) << "the system lists no such connection";
    steady = *now == queued && *now > 0 ? steady + 1 : 0;
    queued = *now;
  }
  EXPECT_GT(queued, 0u);
  EXPECT_LT(queued, 1u << 20) << "bytes the system holds for the peer";
  // Read on, every answer comes.
  std::vector<char> chunk(1 << 16);
  std::string seen;
  int answers = 0;
  while (answers < 160) {
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    ASSERT_FALSE(ec) << ec.message() << " after " << answers << " answers";
    seen.append(chunk.data(), n);
    for (std::size_t at = seen.find("HTTP/1.1 200 "); at != std::string::npos;
         at = seen.find("HTTP/1.1 200 ", at + 1)) {
      ++answers;
    }
    // A head split between reads is found whole in the next.
    seen.erase(0, seen.size() > 12 ? seen.size() - 12 : 0);
  }
}

} // namespace
} // namespace gateway_limits
} // namespace gateway::test
