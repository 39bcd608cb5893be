// The gateway served over loopback: files, configuration, guard headers, start checks, stop.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "apps/server/gateway/tests/support/gateway_fixture.h"
#include "apps/server/gateway/web_server/http_state.h"

namespace gateway::test {
namespace {

namespace fs = std::filesystem;
using web_server::kContentSecurityPolicy;

// One running gateway for one test. Members are destroyed in reverse order, so the gateway goes
// before the temporary folder its assets were written to.
struct Served {
  TempFolder temp;
  std::unique_ptr<Gateway> gateway;

  // Writes the stub assets, lets `adjust` change the default configuration, then starts the
  // gateway. A failed start throws, because a constructor cannot use gtest's ASSERT macros; gtest
  // reports the exception as a failure of the test.
  explicit Served(std::function<void(web_server::WebConfig &)> adjust = {}) {
    write_stub_assets(temp.path() / "dist");
    auto config = loopback_config(temp.path() / "dist");
    // The default `adjust` is empty, and calling an empty std::function would throw.
    if (adjust) adjust(config);
    auto started = Gateway::start(std::move(config), browser_hosts::BrowserHosts{});
    if (!started) throw std::runtime_error(started.error().report());
    gateway = std::move(*started);
  }
};

TEST(WebServer, ServesTheWorkbenchWithTheGuardHeaders) {
  Served served;
  Client client(served.gateway->port());
  // The port in Host is written out rather than taken from `port()`: the guard accepts loopback
  // hosts with other ports too, as the LOCALHOST:1234 case further down shows.
  const Answer index = client.send({.target = "/", .headers = {{"Host", "127.0.0.1:8091"}}});
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "index.html of the stub workbench\n");
  EXPECT_EQ(index.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(index.header("Cache-Control"), "no-store");
  EXPECT_EQ(index.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(index.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(index.header("Content-Security-Policy"), kContentSecurityPolicy);
  // The header checks compare the policy with the same constant the server uses, so they would
  // follow an edit of it unnoticed. The pinned length makes an edit that changes the size show up
  // here.
  EXPECT_EQ(kContentSecurityPolicy.size(), 234u);
  // Vary is expected even on this answer to a request that named no encoding, since the same path
  // can also be answered with gzip and a cache must keep the two apart.
  EXPECT_EQ(index.header("Vary"), "Accept-Encoding");

  // The same bytes under the file's own name and with a query; the login page twice.
  EXPECT_EQ(client.get("/index.html").body, index.body);
  EXPECT_EQ(client.get("/?tab=2").body, index.body);
  EXPECT_EQ(client.get("/login").body, client.get("/account").body);

  const Answer evil = client.send({.headers = {{"Host", "evil"}}});
  EXPECT_EQ(evil.status, 403);
  EXPECT_EQ(evil.body, "Unrecognized browser host; configure --web-origin for this address.");
  // A refusal carries the security headers too.
  EXPECT_EQ(evil.header("Content-Security-Policy"), kContentSecurityPolicy);
  EXPECT_EQ(evil.header("Cache-Control"), "no-store");
}

TEST(WebServer, AnswersUnknownPathsAndMethodsLikeTheRouteTable) {
  Served served;
  Client client(served.gateway->port());
  // Files come from the table loaded at start, never from a path joined per request: paths that
  // would climb out of a folder or name files by another spelling find nothing.
  for (const char *path :
       {"/nothing-here", "/api/nothing-here", "/index.html/", "/Index.html", "/../index.html",
        "/./index.html", "//index.html", "/%2e%2e/%2e%2e/etc/passwd", "/..%2f..%2fetc%2fpasswd",
        "/index.html%00", "/etc/passwd", "/dist/index.html", "/index%2ehtml"}) {
    const Answer missing = client.get(path);
    EXPECT_EQ(missing.status, 404) << path;
    EXPECT_EQ(missing.body, "") << path;
    EXPECT_FALSE(missing.has("Vary")) << path;
  }
  // The method is judged before the path: a POST to a path that does not exist gets 405, not the
  // 404 a GET gets.
  EXPECT_EQ(client.send({.method = "POST", .target = "/nothing-here"}).status, 405);
  EXPECT_EQ(client.send({.method = "DELETE", .target = "/api/config"}).status, 405);

  // HEAD must announce the length and type a GET would have, yet send no body. Both requests share
  // one connection, so stray body bytes would also disturb the reading of the next answer.
  const Answer head = client.send({.method = "HEAD", .target = "/app.js"});
  const Answer get = client.get("/app.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Length"), get.header("Content-Length"));
  EXPECT_EQ(head.header("Content-Type"), "text/javascript; charset=utf-8");
}

TEST(WebServer, ConfigIsTheExactRecordOfTheRunningEndpoint) {
  Served served;
  Client client(served.gateway->port());
  const Answer config = client.get("/api/config");
  EXPECT_EQ(config.status, 200);
  EXPECT_EQ(config.header("Content-Type"), "application/json");
  // {"version":4,"webtransport_port":P,"certificate_sha256":[32 numbers],"websocket_path":...}
  const std::string &body = config.body;
  // An ASSERT, because the steps below cut the text at positions they find and make sense only if
  // the record has this shape.
  ASSERT_TRUE(body.starts_with("{\"version\":4,\"webtransport_port\":")) << body;
  EXPECT_TRUE(body.ends_with("],\"websocket_path\":\"/terminal\",\"max_input_bytes\":65536}"))
      << body;
  // Takes what stands between the brackets: for "[7,9]" with '[' at position p and ']' at p + 4,
  // the length is 4 - 1 = 3, giving "7,9".
  const auto digest = body.substr(body.find('[') + 1, body.find(']') - body.find('[') - 1);
  // 31 commas separate 32 numbers, one for each byte of a SHA-256 digest.
  EXPECT_EQ(std::count(digest.begin(), digest.end(), ','), 31) << body;
  // The first quote after '[' must be the one that opens the next key, so no element of the array
  // is a quoted string.
  EXPECT_EQ(body.find('"', body.find('[')), body.find("\"websocket_path\"")) << "numbers only";
  // The searched text `port":` is 6 characters long, so the parse begins at the first digit; stoi
  // stops at the comma after the number.
  const auto port = std::stoi(body.substr(body.find("port\":") + 6));
  // Port 0 only asks the system to choose a port, so the record must hold the one actually bound.
  EXPECT_NE(port, 0);
  EXPECT_EQ(client.get("/api/config").body, body);
}

TEST(WebServer, CompressesOnceWithTheFixedGzipHeader) {
  Served served;
  Client client(served.gateway->port());
  const Ask gzip{.target = "/style.css", .headers = {{"Accept-Encoding", "gzip"}}};
  const Answer first = client.send(gzip);
  EXPECT_EQ(first.header("Content-Encoding"), "gzip");
  EXPECT_EQ(first.header("Vary"), "Accept-Encoding");
  // The length is given because the literal holds zero bytes; without it the string would end
  // after three characters. The four bytes of the gzip time field are zero, so the output does not
  // depend on when it was compressed.
  const std::string header("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  EXPECT_EQ(first.body.substr(0, 10), header);
  EXPECT_EQ(gunzip(first.body), "style.css of the stub workbench\n");
  EXPECT_EQ(client.send(gzip).body, first.body);

  // The fields are a list of pairs, not a map, so that a case can send the same header twice, as
  // the last one does: gzip named only in the second Accept-Encoding still counts.
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    bool gzipped;
  };
  const Case cases[] = {
      {{{"Accept-Encoding", "GZIP"}}, true},
      {{{"Accept-Encoding", "gzip;q=0"}}, false},
      {{{"Accept-Encoding", "gzip; q = 0"}}, false},
      {{{"Accept-Encoding", "gzip;q=0.0"}}, true},
      {{{"Accept-Encoding", "deflate, br"}}, false},
      {{{"Accept-Encoding", "*"}}, false},
      {{{"Accept-Encoding", "identity"}, {"Accept-Encoding", "gzip"}}, true},
  };
  for (const Case &c : cases) {
    const Answer answer = client.send({.target = "/app.js", .headers = c.fields});
    EXPECT_EQ(answer.header("Content-Encoding") == "gzip", c.gzipped) << c.fields.back().second;
  }
}

TEST(WebServer, AMissingWorkbenchFileStopsTheStartNamingIt) {
  // Each name gets a fresh folder, so exactly one file is missing at a time and the message can
  // name only that one.
  for (const char *name : {"index.html", "app_bg.wasm"}) {
    TempFolder temp;
    write_stub_assets(temp.path());
    fs::remove(temp.path() / name);
    auto started = Gateway::start(loopback_config(temp.path()), browser_hosts::BrowserHosts{});
    ASSERT_FALSE(started);
    EXPECT_EQ(
        started.error().message(),
        fmt::format("read browser asset {}; run `make web-build` first or set --web-assets", name));
  }
}

// Settings a start refuses, and the one line it refuses them with.
struct Refusal {
  // Changes a fresh loopback configuration that would otherwise be accepted, so the refusal comes
  // from this change alone.
  std::function<void(web_server::WebConfig &)> adjust;
  std::string message;
};

// Tries each refusal on a configuration of its own, so changes do not add up. The ASSERT returns
// from this helper only: after a start that wrongly succeeds, the remaining refusals are skipped,
// but the calling test goes on.
void expect_refusals(const std::vector<Refusal> &refusals) {
  TempFolder temp;
  write_stub_assets(temp.path());
  for (const Refusal &c : refusals) {
    auto config = loopback_config(temp.path());
    c.adjust(config);
    auto started = Gateway::start(std::move(config), browser_hosts::BrowserHosts{});
    ASSERT_FALSE(started) << c.message;
    EXPECT_EQ(started.error().message(), c.message);
  }
}

TEST(WebServer, RefusesBadSettingsBeforeBindingAnything) {
  // The cases sit just past the edges. The first token is one character short; the second has the
  // full 64, so only its capital letter can be the reason. Client limits of 0 and 1025 lie
  // directly outside 1–1024.
  expect_refusals({
      {[](auto &c) { c.token = core::auth::SecretToken(std::string(63, 'a')); },
       "a valid browser authentication token is required"},
      {[](auto &c) { c.token = core::auth::SecretToken("A" + std::string(63, 'a')); },
       "a valid browser authentication token is required"},
      {[](auto &c) { c.max_clients = 0; }, "browser client limit must be 1–1024"},
      {[](auto &c) { c.max_clients = 1025; }, "browser client limit must be 1–1024"},
      {[](auto &c) { c.origins = {"example.com"}; },
       "browser origin must be an HTTP(S) origin without a path"},
      {[](auto &c) { c.origins = {"ftp://example.com"}; },
       "browser origin must be an HTTP(S) origin without a path"},
      {[](auto &c) { c.origins = {"https://example.com/app"}; },
       "browser origin must be an HTTP(S) origin without a path"},
      {[](auto &c) { c.origins = {"https://example.com?x"}; },
       "browser origin must be an HTTP(S) origin without a path"},
      {[](auto &c) { c.origins = {"https://me@example.com"}; },
       "browser origin cannot contain credentials"},
      {[](auto &c) { c.origins = {"https://exa mple.com"}; }, "invalid browser origin"},
  });
}

TEST(WebServer, ABusyListenerIsOneLineNamingItsAddressAndOptionAndFreesWhatWasBound) {
  asio::io_context context;
  const auto loopback = asio::ip::make_address("127.0.0.1");
  // Port 0 lets the system pick a free port. This acceptor stays open to the end of the test,
  // which keeps that address busy for both refusals.
  const asio::ip::tcp::acceptor taken(context, {loopback, 0});
  const web_account::SocketAddress busy{loopback, taken.local_endpoint().port()};
  // A port for the main listener, free once this acceptor is closed.
  const std::uint16_t main_port = [&] {
    // The probe closes when the lambda returns, leaving a port number known in advance. The test
    // needs the number to check later that this very port was released.
    asio::ip::tcp::acceptor probe(context, {loopback, 0});
    return probe.local_endpoint().port();
  }();
  const std::string in_use = ": Address already in use; stop what holds it, or give another "
                             "address with ";
  // The lambdas capture locals by reference, which works because `expect_refusals` calls them
  // before it returns.
  expect_refusals({
      {[&](auto &c) { c.listen = busy; },
       "bind browser HTTP service on " + busy.to_string() + in_use + "--web-listen"},
      // The second of two extra listeners: the main one and the first extra one were bound.
      {[&](auto &c) {
         // The main listener and the first extra one can be bound, so the start fails only at the
         // last address, and the message must name the option for extra listeners instead of
         // `--web-listen`.
         c.listen = {loopback, main_port};
         c.also_listen = {{loopback, 0}, busy};
       },
       "bind browser HTTP service on " + busy.to_string() + in_use + "--web-also-listen"},
  });
  // The main listener the failed start had bound is closed again.
  asio::ip::tcp::acceptor again(context, asio::ip::tcp::v4());
  boost::system::error_code error;
  // The acceptor was opened without an address, so binding is a step of its own that reports
  // through `error` instead of throwing. It would fail if the main listener were still open.
  again.bind({loopback, main_port}, error);
  EXPECT_FALSE(error) << error.message();
}

TEST(WebServer, BuildsItsOriginsAndAddress) {
  Served served([](auto &c) { c.origins = {"https://Gate.Example//"}; });
  const auto port = served.gateway->port();
  EXPECT_EQ(served.gateway->server().url(), "https://Gate.Example//");
  const auto &origins = served.gateway->server().allowed_origins();
  for (const auto &expected :
       {fmt::format("http://127.0.0.1:{}", port), fmt::format("http://localhost:{}", port),
        fmt::format("http://[::1]:{}", port), std::string("https://Gate.Example")}) {
    EXPECT_TRUE(origins.contains(expected)) << expected;
  }
  // Three loopback spellings plus the one configured origin; the count shows that nothing else was
  // let in.
  EXPECT_EQ(origins.size(), 4u);

  Client client(port);
  // The public host in any case passes; its Origin only exactly as configured.
  EXPECT_EQ(client.send({.target = "/api/config", .headers = {{"Host", "GATE.example"}}}).status,
            200);
  const Answer exact =
      client.send({.target = "/api/config", .headers = {{"Origin", "https://Gate.Example"}}});
  EXPECT_EQ(exact.header("Access-Control-Allow-Origin"), "https://Gate.Example");
  // The answer now depends on who asks, since it repeats the Origin it was sent, so caches must
  // keep answers apart by that header.
  EXPECT_EQ(exact.header("Vary"), "Origin");
  EXPECT_EQ(client.send({.headers = {{"Origin", "https://gate.example"}}}).status, 403);
}

TEST(WebServer, GuardsHostAndOriginAndEchoesOnlyItsOwnOrigins) {
  Served served;
  const auto port = served.gateway->port();
  Client client(port);
  // An empty `allow_origin` means that no origin may be echoed, even where the status is 200.
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string target;
    int status;
    std::string allow_origin;
  };
  const std::string own = fmt::format("http://localhost:{}", port);
  const Case cases[] = {
      {{{"Host", "LOCALHOST:1234"}}, "/api/config", 200, ""},
      {{{"Host", "127.9.8.7:1"}}, "/api/config", 200, ""},
      {{{"Host", "[::1]"}}, "/api/config", 200, ""},
      {{{"Host", ""}}, "/api/config", 403, ""},
      {{{"Host", "localhost.evil"}}, "/api/config", 403, ""},
      {{{"Host", "127.0.0.1@evil.example"}}, "/api/config", 403, ""},
      {{{"Host", "localhost:8091.evil.example"}}, "/api/config", 403, ""},
      {{{"Host", "[::1]:80]"}}, "/api/config", 403, ""},
      {{{"Origin", "http://127.0.0.1@evil.example"}}, "/api/config", 403, ""},
      {{{"Origin", own + "/path"}}, "/api/config", 403, ""},
      {{{"Origin", "null"}}, "/api/config", 403, ""},
      {{{"Origin", ""}}, "/api/config", 403, ""},
      {{{"Origin", "https://evil.example"}}, "/api/config", 403, ""},
      {{{"Origin", own}}, "/api/config", 200, own},
      {{{"Origin", own}}, "/account.js", 200, ""},
      // Another page on some loopback port may ask, but may not read the answer.
      {{{"Origin", "http://127.0.0.1:1"}}, "/api/config", 200, ""},
  };
  for (const Case &c : cases) {
    const Answer answer = client.send({.target = c.target, .headers = c.fields});
    const std::string label = c.fields.front().first + ": " + c.fields.front().second;
    EXPECT_EQ(answer.status, c.status) << label;
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), c.allow_origin) << label;
    // Refusals carry the security headers like every other answer.
    EXPECT_EQ(answer.header("Cache-Control"), "no-store") << label;
    EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff") << label;
    EXPECT_EQ(answer.header("Referrer-Policy"), "no-referrer") << label;
    EXPECT_EQ(answer.header("Content-Security-Policy"), web_server::kContentSecurityPolicy) << label;
  }
  const Answer bad_origin = client.send({.headers = {{"Origin", "null"}}});
  EXPECT_EQ(bad_origin.body, "Unrecognized browser origin.");
}

TEST(WebServer, StopsWithAnIdleKeepAliveConnectionOpen) {
  Served served;
  // Read before the stop, since the port is needed again afterwards to probe the closed listener.
  const auto port = served.gateway->port();
  Client client(port);
  // A completed request proves that the connection was accepted and served, so the stop really
  // meets an open connection.
  ASSERT_EQ(client.get("/api/config").status, 200);
  // The connection stays open and idle; the stop closes it instead of waiting on it.
  EXPECT_TRUE(served.gateway->stop());
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket probe(context);
  boost::system::error_code refused;
  // Connects anew with an error code instead of an exception: after the stop the listener must be
  // gone, so failure is the expected result.
  probe.connect({boost::asio::ip::make_address("127.0.0.1"), port}, refused);
  EXPECT_TRUE(refused);
}

} // namespace
} // namespace gateway::test
