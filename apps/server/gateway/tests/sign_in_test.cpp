// A standalone gateway with an account file: password sign-in, the account, saved hosts, host
// lists and the guard's sign-in rule, over loopback (plain and TLS).
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <latch>
#include <thread>

#include "apps/server/gateway/tests/support/account_gateway.h"
#include "apps/server/gateway/tests/support/gateway_fixture.h"
#include "apps/server/gateway/web_account/password.h"
#include "client/tls/dev_cert.h"
#include "core/storage/file_io.h"

namespace gateway::test {
namespace {

namespace fs = std::filesystem;

TEST(SignIn, TheAccountFileIsMadePrivateWithTheDefaultLogin) {
  SignedInGateway served;
  const fs::path account = served.registry.folder / "state" / "web.json";
  EXPECT_EQ(mode_of(account), 0600u);
  EXPECT_EQ(mode_of(account.parent_path()), 0700u);
  const std::string text = *storage::read_file(account);
  // The password is kept only as its salted digest.
  const std::string digest_at = "{\n  \"version\": 1,\n  \"username\": \"qelto\",\n  \"password\": "
                                "\"pbkdf2-sha256$600000$";
  EXPECT_TRUE(text.starts_with(digest_at)) << text;
  const std::size_t digest_end = text.find('"', digest_at.size());
  EXPECT_TRUE(web_account::is_password_hash(
      text.substr(digest_at.size() - 21, digest_end - digest_at.size() + 21)))
      << text;
  EXPECT_TRUE(text.substr(digest_end)
                  .starts_with("\",\n  \"connections\": [\n    {\n      \"id\": \"web-1\""))
      << text;
  EXPECT_EQ(served.account->username(), "qelto");
}

TEST(SignIn, TheRegistryCanNameAnotherLogin) {
  SignedInGateway served(R"("account_username": "ops", "account_password": "s3cret", )");
  Client client(served.gateway->port());
  EXPECT_EQ(served.login(client).status, 401);
  const Answer login = client.send({.method = "POST",
                                    .target = "/api/login",
                                    .headers = {{"Content-Type", "application/json"}},
                                    .body = R"(["ops","s3cret"])"});
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(login.body, R"({"username":"ops"})");
}

TEST(SignIn, PasswordSignInOpensASessionUntilLogout) {
  SignedInGateway served;
  Client client(served.gateway->port());

  // Signed out: pages go to the sign-in page, the API is refused, public paths pass.
  const Answer root = client.get("/");
  EXPECT_EQ(root.status, 303);
  EXPECT_EQ(root.header("Location"), "/login");
  EXPECT_EQ(root.header("Content-Security-Policy").size(), 234u);
  for (const char *path : {"/api/hosts", "/api/config", "/terminal", "/hosts/web-1/terminal"}) {
    const Answer refused = client.get(path);
    EXPECT_EQ(refused.status, 401) << path;
    EXPECT_EQ(refused.body, "") << path;
  }
  EXPECT_EQ(client.get("/login?next=1").status, 200);
  EXPECT_EQ(client.get("/login/workos").status, 303);
  EXPECT_EQ(client.get("/api/account").body, R"({"enabled":true,"username":null})");

  const Answer wrong = served.login(client, "Qelto");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, "Incorrect username or password.");

  const Answer login = served.login(client);
  ASSERT_EQ(login.status, 200);
  EXPECT_EQ(login.body, R"({"username":"qelto"})");
  const std::string set = login.header("Set-Cookie");
  EXPECT_TRUE(set.ends_with("; Path=/; HttpOnly; SameSite=Lax; Max-Age=2592000")) << set;
  const std::string cookie = cookie_of(login);
  const std::string token = cookie.substr(cookie.find('=') + 1);

  const Answer hosts = client.send({.target = "/api/hosts", .headers = {{"Cookie", cookie}}});
  EXPECT_EQ(hosts.status, 200);
  EXPECT_EQ(hosts.body, R"({"hosts":[{"id":"web-1","label":"Web one"}],"account":true,)"
                        R"("username":"qelto","auth_token":")" +
                            token + "\"}");
  EXPECT_EQ(client.send({.target = "/", .headers = {{"Cookie", cookie}}}).status, 200);
  // Only the whole token under the cookie's own name opens the door.
  for (const std::string &forged :
       {"calloverdine_session=" + std::string(64, 'e'), "calloverdine_session=" + token.substr(1),
        "calloverdine_session=" + token + "0", "other=" + token,
        "calloverdine_session=" + kToken}) {
    EXPECT_EQ(client.send({.target = "/api/hosts", .headers = {{"Cookie", forged}}}).status, 401)
        << forged;
  }
  const Answer account = client.send({.target = "/api/account", .headers = {{"Cookie", cookie}}});
  EXPECT_EQ(account.body,
            R"({"enabled":true,"username":"qelto","remoteHosts":[{"id":"web-1",)"
            R"("label":"Web one","server":"127.0.0.1:9443","server_name":"localhost"}]})");

  const auto auth = web_account::BrowserAuth::account(served.account);
  auto session = auth.authenticate(token);
  ASSERT_TRUE(session);
  const Answer logout =
      client.send({.method = "POST", .target = "/api/logout", .headers = {{"Cookie", cookie}}});
  EXPECT_EQ(logout.status, 204);
  EXPECT_EQ(logout.header("Set-Cookie"),
            "calloverdine_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0");
  EXPECT_TRUE(session->is_cancelled());
  auto after = auth.authenticate(token);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "sign in required");
  EXPECT_EQ(client.send({.target = "/api/hosts", .headers = {{"Cookie", cookie}}}).status, 401);
}

// A connection that carried a live cookie vouches for its address (its connections go before
// strangers') only while that sign-in lasts: a logout, on that very connection or another, and
// the session's expiry end it, though the connection stays and goes on asking for the sign-in
// page. Signing in again on it vouches anew.
TEST(SignIn, VouchingForAnAddressEndsWithTheSignInItCameFrom) {
  SignedInGateway served;
  std::atomic<std::chrono::steady_clock::duration> later{};
  served.account->use_clock([&] { return std::chrono::steady_clock::now() + later.load(); });
  const auto vouched = [&] {
    return served.gateway->server().vouched().snapshot().vouched(
        boost::asio::ip::make_address("127.0.0.1"));
  };
  const auto hosts_status = [](Client &client, const std::string &cookie) {
    return client.send({.target = "/api/hosts", .headers = {{"Cookie", cookie}}}).status;
  };
  const auto logout_status = [](Client &client, const std::string &cookie) {
    return client.send({.method = "POST", .target = "/api/logout", .headers = {{"Cookie", cookie}}})
        .status;
  };
  const struct Case {
    const char *name;
    std::function<void(Client &here, Client &elsewhere, const std::string &cookie)> end;
  } cases[] = {
      {"a logout on that connection",
       [&](Client &here, Client &, const std::string &cookie) {
         EXPECT_EQ(logout_status(here, cookie), 204);
       }},
      {"a logout on another connection",
       [&](Client &, Client &elsewhere, const std::string &cookie) {
         EXPECT_EQ(logout_status(elsewhere, cookie), 204);
       }},
      // The account finds it expired when it next looks a session up.
      {"its expiry",
       [&](Client &, Client &elsewhere, const std::string &cookie) {
         later = later.load() + web_account::kSessionLifetime;
         EXPECT_EQ(elsewhere.send({.target = "/api/account", .headers = {{"Cookie", cookie}}}).body,
                   R"({"enabled":true,"username":null})");
       }},
  };
  Client here(served.gateway->port());
  Client elsewhere(served.gateway->port());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Answer login = served.login(here);
    ASSERT_EQ(login.status, 200);
    const std::string cookie = cookie_of(login);
    EXPECT_FALSE(vouched()) << "the sign-in itself carried no cookie";
    ASSERT_EQ(hosts_status(here, cookie), 200);
    EXPECT_TRUE(vouched());
    c.end(here, elsewhere, cookie);
    EXPECT_FALSE(vouched());
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(here.send({.target = "/login", .headers = {{"Cookie", cookie}}}).status, 200);
      EXPECT_FALSE(vouched());
    }
    EXPECT_EQ(hosts_status(here, cookie), 401);
    EXPECT_FALSE(vouched());
  }
}

TEST(SignIn, SavedHostsAreRewrittenAndCappedAtSixteen) {
  SignedInGateway served;
  Client client(served.gateway->port());
  const std::string cookie = cookie_of(served.login(client));
  const fs::path account = served.registry.folder / "state" / "web.json";
  const auto put = [&](std::string body) {
    return client.send({.method = "PUT",
                        .target = "/api/remote-hosts",
                        .headers = {{"Cookie", cookie}, {"Content-Type", "application/json"}},
                        .body = std::move(body)});
  };
  const auto host = [&](int n) {
    std::string pem = served.registry.pem();
    std::string escaped;
    for (const char c : pem)
      escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    return fmt::format(R"({{"id":"h{}","label":" Host {} ","server":"[::1]:{}",)"
                       R"("server_name":"localhost","certificate_pem":"{}","auth_token":"{}"}})",
                       n, n, 9000 + n, escaped, kDaemonToken);
  };
  const Answer first = put(host(2));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_TRUE(first.body.ends_with(
      R"({"id":"h2","label":"Host 2","server":"[::1]:9002","server_name":"localhost"}])"))
      << first.body;
  EXPECT_NE(storage::read_file(account)->find("\"h2\""), std::string::npos);
  EXPECT_EQ(mode_of(account), 0600u);

  for (int n = 3; n <= 16; ++n)
    ASSERT_EQ(put(host(n)).status, 200) << n;
  const Answer seventeenth = put(host(17));
  EXPECT_EQ(seventeenth.status, 400);
  EXPECT_EQ(seventeenth.body, "An account supports up to 16 remote hosts.");
  EXPECT_EQ(storage::read_file(account)->find("\"h17\""), std::string::npos);
  // Editing one of the sixteen keeps its certificate and token.
  EXPECT_EQ(put(R"({"id":"h2","label":"Renamed","server":"[::1]:9002","server_name":"x"})").status,
            200);

  const Answer config =
      client.send({.target = "/api/hosts/h2/config", .headers = {{"Cookie", cookie}}});
  EXPECT_NE(config.body.find(R"("websocket_path":"/hosts/h2/terminal","webtransport_path":)"
                             R"("/hosts/h2/terminal")"),
            std::string::npos)
      << config.body;
  EXPECT_EQ(
      client.send({.target = "/api/hosts/nope/config", .headers = {{"Cookie", cookie}}}).status,
      404);
  const Answer removed = client.send(
      {.method = "DELETE", .target = "/api/remote-hosts/h2", .headers = {{"Cookie", cookie}}});
  EXPECT_EQ(removed.status, 204);
  EXPECT_FALSE(served.account->target(std::string_view("h2")));
}

TEST(SignIn, BodiesAreReadBeforeTheRouteDecides) {
  SignedInGateway served;
  Client client(served.gateway->port());
  struct Case {
    std::string content_type;
    std::string body;
    int status;
    std::string starts;
  };
  const Case cases[] = {
      {"text/plain", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", "{\"username\":", 400, "Failed to parse the request body as JSON: "},
      {"application/json", "{} x", 400, "Failed to parse the request body as JSON: "},
      {"application/json", R"({"username":"qelto"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `password`"},
      {"application/json", R"({"username":1,"password":"x"})", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"application/json", R"({"username":"a","username":"b","password":"x"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `username`"},
      {"application/problem+json; charset=utf-8", R"({"username":"a","password":"b","x":1})", 401,
       "Incorrect username or password."},
      {"application/json", std::string(2 * 1024 * 1024 + 1, ' '), 413,
       "Failed to buffer the request body: length limit exceeded"},
  };
  for (const Case &c : cases) {
    Client fresh(served.gateway->port());
    const Answer answer = fresh.send({.method = "POST",
                                      .target = "/api/login",
                                      .headers = {{"Content-Type", c.content_type}},
                                      .body = c.body});
    EXPECT_EQ(answer.status, c.status) << c.body.substr(0, 60);
    EXPECT_TRUE(answer.body.starts_with(c.starts)) << answer.body;
  }
  // A server name that is not an IP socket address is the reader's refusal.
  const std::string cookie = cookie_of(served.login(client));
  const Answer named =
      client.send({.method = "PUT",
                   .target = "/api/remote-hosts",
                   .headers = {{"Cookie", cookie}, {"Content-Type", "application/json"}},
                   .body = R"({"id":"a","label":"a","server":"example.com:1","server_name":"a"})"});
  EXPECT_EQ(named.status, 422);
  EXPECT_NE(named.body.find("invalid socket address syntax"), std::string::npos) << named.body;
}

TEST(SignIn, TheThirtyFirstWrongPasswordWaitsItsDelay) {
  // A window longer than the test, so a loaded machine cannot let failures slip out of it. The
  // delay runs from the admission of the attempt that reached the limit, so it must outlast that
  // attempt's password check, which takes seconds in a sanitizer build on a loaded machine.
  SignedInGateway served("", false, [](web_server::WebConfig &config) {
    config.limits.sign_in_window = std::chrono::hours(1);
    config.limits.sign_in_delay = std::chrono::seconds(20);
    // Checks of the name from this address are what the test counts.
    config.limits.sign_in_checks = 64;
  });
  Client client(served.gateway->port());
  for (int i = 0; i < 30; ++i) {
    const Answer wrong = served.login(client, "wrong");
    ASSERT_EQ(wrong.status, 401) << i;
  }
  // Past the limit even the right password waits: nothing is checked until the delay passed.
  for (const char *password : {"wrong", "qelto"}) {
    const Answer waiting = served.login(client, password);
    EXPECT_EQ(waiting.status, 429) << password;
    const int retry_after = std::atoi(waiting.header("Retry-After").c_str());
    EXPECT_TRUE(retry_after >= 1 && retry_after <= 20) << waiting.header("Retry-After");
    EXPECT_EQ(waiting.body, "Too many failed sign-ins. Try again later.");
  }
  // A name with no failures of its own from the same address waits as well.
  const Answer other = client.send({.method = "POST",
                                    .target = "/api/login",
                                    .headers = {{"Content-Type", "application/json"}},
                                    .body = R"({"username":"ops","password":"x"})"});
  EXPECT_EQ(other.status, 429);

  Answer signed_in;
  for (int tries = 0; tries < 120; ++tries) {
    signed_in = served.login(client);
    if (signed_in.status != 429) break;
    std::this_thread::sleep_for(std::chrono::seconds(std::stoi(signed_in.header("Retry-After"))));
  }
  EXPECT_EQ(signed_in.status, 200);
  EXPECT_EQ(signed_in.body, R"({"username":"qelto"})");
  // The success cleared the count: a wrong password is just wrong again.
  EXPECT_EQ(served.login(client, "wrong").status, 401);
}

TEST(SignIn, OnlyThisPagesOwnOriginChangesAnything) {
  SignedInGateway served;
  const std::uint16_t port = served.gateway->port();
  Client client(port);
  const std::string cookie = cookie_of(served.login(client));
  const std::string own = fmt::format("http://127.0.0.1:{}", port);
  struct Case {
    std::string method;
    std::string target;
    std::string host;
    std::string origin;
    int status;
  };
  const std::string host = fmt::format("127.0.0.1:{}", port);
  const Case cases[] = {
      // Pages on other ports and schemes of this machine may read, never change.
      {"POST", "/api/logout", host, "http://127.0.0.1:1", 403},
      {"POST", "/api/logout", host, fmt::format("http://localhost:{}", port + 1), 403},
      {"POST", "/api/logout", host, fmt::format("https://127.0.0.1:{}", port), 403},
      {"POST", "/api/logout", host, fmt::format("http://127.0.0.2:{}", port), 403},
      {"PUT", "/api/remote-hosts", host, "http://127.0.0.1:1", 403},
      {"DELETE", "/api/remote-hosts/web-1", host, "http://[::1]:1", 403},
      {"POST", "/api/login", host, "http://127.0.0.1:1", 403},
      {"GET", "/api/account", host, "http://127.0.0.1:1", 200},
      // The origin the request itself was sent to is its own, whichever loopback name it uses.
      {"DELETE", "/api/remote-hosts/nowhere", fmt::format("127.0.0.5:{}", port),
       fmt::format("http://127.0.0.5:{}", port), 204},
      {"DELETE", "/api/remote-hosts/nowhere", fmt::format("[::1]:{}", port),
       fmt::format("http://[::1]:{}", port), 204},
  };
  for (const Case &c : cases) {
    const Answer answer = client.send({.method = c.method,
                                       .target = c.target,
                                       .headers = {{"Host", c.host},
                                                   {"Origin", c.origin},
                                                   {"Cookie", cookie},
                                                   {"Content-Type", "application/json"}},
                                       .body = c.method == "GET" ? "" : "{}"});
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.target << " from " << c.origin;
    if (c.status == 403) {
      EXPECT_EQ(answer.body, "Unrecognized browser origin.") << c.origin;
      EXPECT_EQ(answer.header("Cache-Control"), "no-store") << c.origin;
    }
  }
  // Still signed in; the page's own origin signs out.
  EXPECT_EQ(client.send({.target = "/api/hosts", .headers = {{"Cookie", cookie}}}).status, 200);
  const Answer logout = client.send(
      {.method = "POST", .target = "/api/logout", .headers = {{"Origin", own}, {"Cookie", cookie}}});
  EXPECT_EQ(logout.status, 204);
  EXPECT_EQ(client.send({.target = "/api/hosts", .headers = {{"Cookie", cookie}}}).status, 401);
}

TEST(SignIn, ParallelWrongPasswordsAreCheckedNoMoreThanTheLimit) {
  SignedInGateway served("", false, [](web_server::WebConfig &config) {
    config.limits.sign_in_window = std::chrono::hours(1);
    config.limits.sign_in_delay = std::chrono::hours(1);
    // Bounds of their own that these attempts stay within: the address's limit is counted.
    config.limits.sign_in_checks = 64;
    config.limits.sign_in_waiting = 64;
  });
  // 32 at once from one address, all sent before any answer comes back.
  constexpr int kAttempts = 32;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kAttempts; ++i)
    clients.push_back(std::make_unique<Client>(served.gateway->port()));
  std::latch start(kAttempts);
  std::vector<int> statuses(kAttempts);
  {
    std::vector<std::jthread> attempts;
    for (int i = 0; i < kAttempts; ++i) {
      attempts.emplace_back([&, i] {
        start.arrive_and_wait();
        statuses[i] = served.login(*clients[i], "wrong").status;
      });
    }
  }
  // Each 401 is one password checked; the rest were answered before any check.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 30);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), kAttempts - 30);
}

TEST(SignIn, TheOwnerSignsInWhileAnotherAddressHasLockedTheName) {
  // A short limit: each check of a password takes a noticeable moment.
  constexpr int kLimit = 4;
  SignedInGateway served("", false, [](web_server::WebConfig &config) {
    config.limits.sign_in_failures = kLimit;
    config.limits.sign_in_window = std::chrono::hours(1);
    config.limits.sign_in_delay = std::chrono::hours(1);
    config.limits.sign_in_checks = 64;
  });
  Client attacker(served.gateway->port(), false, "127.0.0.2");
  for (int i = 0; i < kLimit; ++i)
    ASSERT_EQ(served.login(attacker, "wrong").status, 401) << i;
  ASSERT_EQ(served.login(attacker, "qelto").status, 429);

  // The owner's address has not failed: its password is checked, and right is right.
  Client owner(served.gateway->port());
  const Answer signed_in = served.login(owner);
  EXPECT_EQ(signed_in.status, 200);
  EXPECT_EQ(signed_in.body, R"({"username":"qelto"})");
  // Locked again, the name admits another fresh address once: having tried, it is held back.
  Client again(served.gateway->port(), false, "127.0.0.3");
  for (int i = 0; i < kLimit; ++i)
    ASSERT_EQ(served.login(again, "wrong").status, 401) << i;
  Client guesser(served.gateway->port(), false, "127.0.0.4");
  EXPECT_EQ(served.login(guesser, "wrong").status, 401);
  EXPECT_EQ(served.login(guesser, "qelto").status, 429);
}

// Addresses from 127.0.1.1 on, each sending one wrong password for "qelto" at once on a
// connection of its own, all polled by one thread; each answer's status and Retry-After.
class SignInCrowd {
public:
  struct Answered {
    int status = 0;
    int retry_after = 0;
  };

  SignInCrowd(std::uint16_t port, int addresses) : slots_(static_cast<std::size_t>(addresses)) {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      const std::string body = fmt::format(R"({{"username":"qelto","password":"guess-{}"}})", i);
      slots_[i].request = fmt::format(
          "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
          "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
          port, body.size(), body);
      slots_[i].fd = connect_from_loopback(static_cast<std::uint32_t>(i), port);
      if (slots_[i].fd < 0) {
        throw std::runtime_error("the crowd could not connect");
      }
    }
    thread_ = std::jthread([this] { run(); });
  }
  ~SignInCrowd() {
    if (thread_.joinable()) thread_.join();
    for (const Slot &slot : slots_) {
      if (slot.fd >= 0) ::close(slot.fd);
    }
  }
  // Every request written, and at least one answer back.
  bool under_way() const { return sent_.load() == slots_.size() && answered_.load() > 0; }
  // Every answer, once the gateway has closed every connection.
  std::vector<Answered> answers() {
    if (thread_.joinable()) thread_.join();
    std::vector<Answered> out;
    for (const Slot &slot : slots_) {
      Answered answered;
      if (slot.answer.starts_with("HTTP/1.1 "))
        answered.status = std::stoi(slot.answer.substr(9, 3));
      const std::size_t retry = slot.answer.find("\r\nRetry-After: ");
      if (retry != std::string::npos)
        answered.retry_after = std::stoi(slot.answer.substr(retry + 15));
      out.push_back(answered);
    }
    return out;
  }

private:
  struct Slot {
    int fd = -1;
    std::string request;
    bool sent = false;
    bool done = false;
    std::string answer;
  };

  void run() {
    const auto patience = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    std::vector<pollfd> polled;
    std::vector<std::size_t> which;
    while (answered_.load() < slots_.size() && std::chrono::steady_clock::now() < patience) {
      polled.clear();
      which.clear();
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].done) continue;
        polled.push_back({slots_[i].fd, static_cast<short>(slots_[i].sent ? POLLIN : POLLOUT), 0});
        which.push_back(i);
      }
      if (::poll(polled.data(), polled.size(), 100) <= 0) continue;
      for (std::size_t k = 0; k < polled.size(); ++k) {
        Slot &slot = slots_[which[k]];
        if (polled[k].revents == 0) continue;
        if (!slot.sent) {
          ::send(slot.fd, slot.request.data(), slot.request.size(), MSG_NOSIGNAL);
          slot.sent = true;
          ++sent_;
          continue;
        }
        char chunk[4096];
        const ssize_t n = ::recv(slot.fd, chunk, sizeof chunk, 0);
        if (n > 0) {
          slot.answer.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          slot.done = true;
          ++answered_;
        }
      }
    }
  }

  std::vector<Slot> slots_;
  std::atomic<std::size_t> sent_{0};
  std::atomic<std::size_t> answered_{0};
  std::jthread thread_;
};

TEST(SignIn, TheOwnerSignsInBesideACrowdOfFreshAddressesOnALockedName) {
  constexpr int kLimit = 2;
  // Fewer than can wait for a check at once: the crowd spends what the owner and the locker
  // left of them (two, each a whole digest on the one thread strangers may use, which a
  // sanitizer build takes seconds over).
  constexpr std::size_t kChecks = 5;
  SignedInGateway served("", false, [](web_server::WebConfig &config) {
    config.limits.sign_in_failures = kLimit;
    config.limits.sign_in_window = std::chrono::hours(1);
    config.limits.sign_in_delay = std::chrono::hours(1);
    config.limits.sign_in_checks = kChecks;
    // One interval for the whole test, however long a loaded machine takes.
    config.limits.sign_in_check_interval = std::chrono::hours(1);
    // Room for the crowd's connections: what is measured is the checks.
    config.limits.connections = 1024;
  });
  const std::uint16_t port = served.gateway->port();
  using Clock = std::chrono::steady_clock;
  // The owner has signed in from here before; what one check costs on this machine now.
  Client owner(port);
  const auto first_began = Clock::now();
  const Answer first = served.login(owner);
  const auto one_check = Clock::now() - first_began;
  ASSERT_EQ(first.status, 200);
  const std::string cookie = cookie_of(first);
  // Another address locks the name.
  Client locker(port, false, "127.0.0.2");
  for (int i = 0; i < kLimit; ++i)
    ASSERT_EQ(served.login(locker, "wrong").status, 401) << i;
  ASSERT_EQ(served.login(locker, "wrong").status, 429);

  // 400 fresh addresses at once, each with a guess; once they are under way, the owner.
  constexpr int kCrowd = 400;
  SignInCrowd crowd(port, kCrowd);
  const auto patience = Clock::now() + std::chrono::minutes(1);
  while (!crowd.under_way()) {
    ASSERT_LT(Clock::now(), patience) << "the crowd never got under way";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto began = Clock::now();
  const Answer signed_in = served.login(owner);
  const auto waited = Clock::now() - began;
  EXPECT_EQ(signed_in.status, 200) << signed_in.body;
  // Within 2 s; on a machine so loaded that a check alone takes more than a fifth of that, the
  // owner still waits for no more than a few checks, where a queue behind the crowd is hundreds.
  EXPECT_LT(waited, std::max<Clock::duration>(std::chrono::seconds(2), 10 * one_check))
      << "one check took " << std::chrono::duration<double>(one_check).count() << " s";

  // No more of the crowd was checked than the name's checks left (three went to the owner and
  // the locker); every other guess was answered at once with when to come back.
  std::size_t checked = 0;
  for (const SignInCrowd::Answered &answered : crowd.answers()) {
    if (answered.status == 401) {
      ++checked;
      continue;
    }
    EXPECT_EQ(answered.status, 429);
    EXPECT_GE(answered.retry_after, 1);
  }
  EXPECT_LE(checked, kChecks - 1 - kLimit);
  // The checks are spent for strangers, even with the right password; the owner's cookie is
  // known from any address.
  Client stranger(port, false, "127.0.0.10");
  const Answer refused = served.login(stranger);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "Too many sign-ins at once. Try again later.");
  Client elsewhere(port, false, "127.0.0.11");
  const Answer with_cookie =
      elsewhere.send({.method = "POST",
                      .target = "/api/login",
                      .headers = {{"Content-Type", "application/json"}, {"Cookie", cookie}},
                      .body = R"({"username":"qelto","password":"qelto"})"});
  EXPECT_EQ(with_cookie.status, 200) << with_cookie.body;
}

TEST(SignIn, OverTlsTheCookieIsSecureAndOnlyHttp11IsOffered) {
  SignedInGateway served("", true);
  Client client(served.gateway->port(), true);
  EXPECT_EQ(client.alpn(), "http/1.1");
  const Answer login = served.login(client);
  ASSERT_EQ(login.status, 200);
  EXPECT_TRUE(login.header("Set-Cookie").ends_with("; Max-Age=2592000; Secure"));
  EXPECT_TRUE(served.gateway->server().url().starts_with("https://127.0.0.1:"));
}

} // namespace
} // namespace gateway::test
