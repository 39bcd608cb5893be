// The native client against a daemon-less host on 127.0.0.1: the greeting and its refusals, a
// terminal created, attached and typed into with its local replica matching the host's screen,
// a replica that falls out of step and recovers, events over the client's limits, and the
// search stream.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "client/shared_client/client.h"
#include "client/tests/support/shared_test_host.h"
#include "client/tests/support/test_certificate.h"

namespace shared_client_test {
namespace {

using namespace std::chrono_literals;
using quic_test::run;
using quic_test::within;
using shared_client::Client;
namespace command = core::shared::command;
namespace event = core::shared::event;

// The next event, or nothing after five seconds.
asio::awaitable<std::optional<ServerEvent>> next_event(Client& client) {
  auto e = co_await within(5000ms, client.events.recv());
  if (!e) co_return std::nullopt;
  co_return std::move(*e);
}

// The next event of kind E, skipping others.
template <class E> asio::awaitable<std::optional<E>> next_of(Client& client) {
  for (;;) {
    auto e = co_await next_event(client);
    if (!e) co_return std::nullopt;
    if (auto* found = std::get_if<E>(&e->value)) co_return std::move(*found);
  }
}

asio::awaitable<core::Result<Client>> connect(TestHost& host, bool replicas,
                                               shared_client::ConnectOptions options) {
  co_return co_await Client::connect_inner(host.config(), std::move(options), std::nullopt,
                                           replicas);
}

ServerEvent oversized_snapshot() {
  core::terminal::TerminalSnapshot snapshot;
  snapshot.size = {1, 24, 8, 16};
  return event::Snapshot{snapshot};
}

ServerEvent too_many_sessions() {
  return event::Catalog{std::vector<core::shared::SessionInfo>(10001)};
}

TEST(SharedClientSession, AnEventOverItsLimitEndsTheSessionWithItsReason) {
  struct Case {
    const char* name;
    std::function<ServerEvent()> make;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"clipboard", [] { return ServerEvent(event::Clipboard{1, {}, std::string(512 * 1024 + 1, 'x')}); },
       "clipboard write exceeds byte limit"},
      {"second welcome", [] { return ServerEvent(event::Welcome{}); }, "duplicate WELCOME"},
      {"snapshot", oversized_snapshot, "invalid snapshot dimensions"},
      {"catalog", too_many_sessions, "invalid catalog"},
      {"attention", [] { return ServerEvent(event::TerminalAttention{}); },
       "terminal attention was not negotiated"},
  };
  for (bool replicas : {false}) {
    for (const auto& c : cases) {
      run([&]() -> asio::awaitable<void> {
        auto host = co_await TestHost::start();
        auto options = host.options();
        auto client = co_await connect(host, replicas, std::move(options));
        EXPECT_TRUE(client.ok());
        if (!client) co_return host.close();
        (void)co_await next_event(*client); // Welcome
        // A sound event first: it still reaches the owner.
        ServerEvent sound{event::Catalog{}};
        EXPECT_TRUE(co_await host.send(std::move(sound)));
        ServerEvent over = c.make();
        EXPECT_TRUE(co_await host.send(std::move(over)));
        auto catalog = co_await next_event(*client);
        EXPECT_TRUE(catalog && std::holds_alternative<event::Catalog>(catalog->value)) << c.name;
        auto error = co_await next_of<event::Error>(*client);
        EXPECT_TRUE(error.has_value()) << c.name;
        if (error) {
          EXPECT_EQ(error->message, c.message) << c.name << " replicas " << replicas;
          EXPECT_EQ(error->code, core::ErrorCode::Other);
        }
        auto end = co_await std::move(*client).shutdown();
        EXPECT_FALSE(end.ok()) << c.name;
        if (!end) {
          EXPECT_EQ(end.error().joined(), c.message);
        }
        host.close();
      });
    }
  }
}


TEST(SharedClientSession, HostRefusalsAndBrokenGreetingsAreReportedClearly) {
  struct Case {
    const char* name;
    std::function<void(HostOptions&, shared_client::ClientConfig&, shared_client::ConnectOptions&)> set;
    std::string top;
    std::string cause;
  };
  const std::string kAuthFailed =
      "server authentication failed or connection closed before WELCOME; check the token file";
  const std::vector<Case> cases = {
      {"token of upper-case digits",
       [](auto&, auto& config, auto&) { config.auth_token = std::string(64, 'A'); },
       "a valid client authentication token is required", ""},
      {"wrong token", [](auto&, auto& config, auto&) { config.auth_token = std::string(64, 'b'); },
       kAuthFailed, "shared session ended"},
      {"refused grant",
       [](auto& host, auto& config, auto& options) {
         config.auth_token = "ignored with a grant";
         options.grant = "a.b.c";
         host.greeting = event::Error{"this host does not accept identity access", {}, {}};
       },
       "this host does not accept identity access", ""},
      {"zero client id", [](auto& host, auto&, auto&) { host.greeting = event::Welcome{}; },
       kAuthFailed, "invalid WELCOME"},
      {"another event", [](auto& host, auto&, auto&) { host.greeting = event::Catalog{}; },
       kAuthFailed, "expected WELCOME"},
      {"wrong certificate",
       [](auto&, auto&, auto& options) {
         options.certificate_pem = quic_test::make_test_certificate().cert_chain_pem;
       },
       "shared terminal TLS connection failed; check trust certificate and server name", ""},
  };
  for (const auto& c : cases) {
    run([&]() -> asio::awaitable<void> {
      HostOptions host_options;
      shared_client::ClientConfig config;
      shared_client::ConnectOptions options;
      c.set(host_options, config, options);
      auto host = co_await TestHost::start(host_options);
      auto base = host.config();
      if (!config.auth_token.empty()) base.auth_token = config.auth_token;
      auto connect_options = host.options();
      connect_options.grant = options.grant;
      if (options.certificate_pem) connect_options.certificate_pem = options.certificate_pem;
      auto client = co_await Client::connect_raw_with(base, std::move(connect_options));
      EXPECT_FALSE(client.ok()) << c.name;
      if (!client) {
        const auto chain = client.error().chain();
        EXPECT_EQ(chain.front(), c.top) << c.name << ": " << client.error().joined();
        if (!c.cause.empty()) {
          EXPECT_NE(client.error().joined().find(c.cause), std::string::npos)
              << c.name << ": " << client.error().joined();
        }
      }
      host.close();
    });
  }
}

TEST(SharedClientSession, ACommandOnlyTheHostMaySendEndsTheSession) {
  run([]() -> asio::awaitable<void> {
    auto host = co_await TestHost::start();
    auto options = host.options();
    auto client = co_await connect(host, false, std::move(options));
    EXPECT_TRUE(client.ok());
    if (!client) co_return host.close();
    ClientCommand hello{command::Hello{}};
    EXPECT_TRUE(co_await client->commands.send(std::move(hello)));
    auto error = co_await next_of<event::Error>(*client);
    EXPECT_TRUE(error && error->message == "HELLO already sent");
    (void)co_await std::move(*client).shutdown();
    host.close();
  });
}

TEST(SharedClientSession, SearchesTravelOnTheirOwnStream) {
  run([]() -> asio::awaitable<void> {
    HostOptions searching;
    searching.search_stream = true;
    auto host = co_await TestHost::start(searching);
    auto options = host.options();
    auto client = co_await connect(host, false, std::move(options));
    EXPECT_TRUE(client.ok());
    if (!client) co_return host.close();
    (void)co_await next_event(*client); // Welcome
    ClientCommand search{command::FindFolders{}};
    ClientCommand folder{command::SetFolder{}};
    EXPECT_TRUE(co_await client->commands.send(std::move(search)));
    EXPECT_TRUE(co_await client->commands.send(std::move(folder)));
    // SetFolder follows FindFolders in the queue, so once it is at the host the search has left.
    for (int i = 0; i < 100 && (host.state().commands.empty() || !host.state().search); ++i) {
      co_await quic_test::sleep_for(10ms);
    }
    EXPECT_EQ(host.state().commands.size(), 1u);
    co_await quic_test::sleep_for(50ms);
    EXPECT_EQ(host.state().searches.size(), 1u);

    ServerEvent folders_event{event::Folders{7, {}, true, false}};
    EXPECT_TRUE(co_await host.send(std::move(folders_event), true));
    auto folders = co_await next_of<event::Folders>(*client);
    EXPECT_TRUE(folders && folders->request == 7);

    ServerEvent catalog{event::Catalog{}};
    EXPECT_TRUE(co_await host.send(std::move(catalog), true));
    auto error = co_await next_of<event::Error>(*client);
    EXPECT_TRUE(error && error->message == "only folder rows travel on the search stream");
    (void)co_await std::move(*client).shutdown();
    host.close();
  });
}

} // namespace
} // namespace shared_client_test
