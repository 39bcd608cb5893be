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

// The next event, or nothing after a minute.
asio::awaitable<std::optional<ServerEvent>> next_event(Client& client) {
  auto e = co_await within(60s, client.events.recv());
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

constexpr core::terminal::TerminalSize kSize{40, 10, 8, 16};

// Rendered snapshots of `terminal` until one shows what the host shows.
asio::awaitable<bool> shows_host_screen(Client& client, TestHost& host, std::uint64_t terminal) {
  for (;;) {
    auto snapshot = co_await next_of<event::Snapshot>(client);
    if (!snapshot) co_return false;
    const auto screen = host.screen(terminal);
    if (snapshot->value.session_id == terminal && snapshot->value.cells == screen.cells &&
        snapshot->value.cursor == screen.cursor) {
      co_return true;
    }
  }
}

asio::awaitable<core::Result<Client>> connect(TestHost& host, bool replicas,
                                               shared_client::ConnectOptions options) {
  // Arguments are made before the co_await: GCC 12 mishandles temporaries inside it.
  const auto config = host.config();
  auto connecting = Client::connect_inner(config, std::move(options), std::nullopt, replicas);
  co_return co_await std::move(connecting);
}

asio::awaitable<std::uint64_t> create_and_attach(Client& client) {
  command::Create create;
  create.size = kSize;
  EXPECT_TRUE(co_await client.commands.send(std::move(create)));
  auto created = co_await next_of<event::Created>(client);
  EXPECT_TRUE(created.has_value());
  if (!created) co_return 0;
  ClientCommand attach{command::Attach{created->session.id}};
  EXPECT_TRUE(co_await client.commands.send(std::move(attach)));
  co_return created->session.id;
}

ClientCommand typed(std::uint64_t terminal, std::string text) {
  return ClientCommand{command::Input{terminal, core::terminal::TextInput{std::move(text)}}};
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
  for (bool replicas : {false, true}) {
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
    // What an owner reads of it: how the host, once reached, turned the connection away.
    std::optional<shared_client::Unwelcome> unwelcome = std::nullopt;
  };
  using shared_client::Unwelcome;
  const std::string kAuthFailed =
      "server authentication failed or connection closed before WELCOME; check the token file";
  const std::vector<Case> cases = {
      {"token of upper-case digits",
       [](auto&, auto& config, auto&) { config.auth_token = std::string(64, 'A'); },
       "a valid client authentication token is required", ""},
      {"wrong token", [](auto&, auto& config, auto&) { config.auth_token = std::string(64, 'b'); },
       kAuthFailed, "shared session ended", Unwelcome::Token},
      {"refused grant",
       [](auto& host, auto& config, auto& options) {
         config.auth_token = "ignored with a grant";
         options.grant = "a.b.c";
         host.greeting = event::Error{"this host does not accept identity access", {}, {}};
       },
       "this host does not accept identity access", "", Unwelcome::Said},
      {"zero client id", [](auto& host, auto&, auto&) { host.greeting = event::Welcome{}; },
       kAuthFailed, "invalid WELCOME"},
      {"another event", [](auto& host, auto&, auto&) { host.greeting = event::Catalog{}; },
       kAuthFailed, "expected WELCOME"},
      {"wrong certificate",
       [](auto&, auto&, auto& options) {
         options.certificate_pem = quic_test::make_test_certificate().cert_chain_pem;
       },
       "shared terminal TLS connection failed; check trust certificate and server name", "",
       Unwelcome::Certificate},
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
        EXPECT_EQ(shared_client::unwelcome(client.error()), c.unwelcome) << c.name;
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

TEST(SharedClientSession, TypedTextReachesTheLocalReplicaAsTheHostShowsIt) {
  run([]() -> asio::awaitable<void> {
    auto host = co_await TestHost::start();
    auto options = host.options();
    auto client = co_await connect(host, true, std::move(options));
    EXPECT_TRUE(client.ok()) << client.error().joined();
    if (!client) co_return host.close();
    EXPECT_EQ(client->client_id, 1u);
    EXPECT_EQ(client->certificate_id.size(), 64u);

    // The Welcome is the first event the owner reads.
    auto first = co_await next_event(*client);
    EXPECT_TRUE(first && std::holds_alternative<event::Welcome>(first->value));

    const auto terminal = co_await create_and_attach(*client);
    EXPECT_TRUE(co_await shows_host_screen(*client, host, terminal));
    for (const char* text : {"hello", " world\r\n", "\x1b[1;31mred\x1b[0m and plain"}) {
      ClientCommand input = typed(terminal, text);
      EXPECT_TRUE(co_await client->commands.send(std::move(input)));
      EXPECT_TRUE(co_await shows_host_screen(*client, host, terminal)) << text;
    }
    // Replica updates reach the owner only as rendered snapshots.
    ClientCommand bang = typed(terminal, "!");
    EXPECT_TRUE(co_await client->commands.send(std::move(bang)));
    auto shown = co_await next_event(*client);
    EXPECT_TRUE(shown && std::holds_alternative<event::Snapshot>(shown->value));

    EXPECT_TRUE((co_await std::move(*client).shutdown()).ok());
    host.close();
  });
}


TEST(SharedClientSession, AReplicaOutOfStepAsksOnceForAResyncAndRecovers) {
  run([]() -> asio::awaitable<void> {
    auto host = co_await TestHost::start();
    auto options = host.options();
    auto client = co_await connect(host, true, std::move(options));
    EXPECT_TRUE(client.ok());
    if (!client) co_return host.close();
    const auto terminal = co_await create_and_attach(*client);
    EXPECT_TRUE(co_await shows_host_screen(*client, host, terminal));

    // The frame of "a" never leaves the host: the changes after it have no base on the client.
    host.state().drop_next_frame = terminal;
    for (const char* text : {"a", "b", "c"}) {
      ClientCommand input = typed(terminal, text);
      EXPECT_TRUE(co_await client->commands.send(std::move(input)));
    }
    EXPECT_TRUE(co_await shows_host_screen(*client, host, terminal));
    EXPECT_EQ(host.screen(terminal).cells.front().text, "a");

    int resyncs = 0;
    for (const auto& c : host.state().commands) {
      if (auto* resync = std::get_if<command::Resync>(&c.value)) {
        EXPECT_EQ(resync->session_id, terminal);
        ++resyncs;
      }
    }
    EXPECT_EQ(resyncs, 1);

    // In step again: typing goes on as before.
    ClientCommand more = typed(terminal, "d");
    EXPECT_TRUE(co_await client->commands.send(std::move(more)));
    EXPECT_TRUE(co_await shows_host_screen(*client, host, terminal));
    EXPECT_TRUE((co_await std::move(*client).shutdown()).ok());
    host.close();
  });
}


TEST(SharedClientSession, ViewSizesAndThemesRerenderTheLocalReplicas) {
  run([]() -> asio::awaitable<void> {
    auto host = co_await TestHost::start();
    auto options = host.options();
    auto client = co_await connect(host, true, std::move(options));
    EXPECT_TRUE(client.ok());
    if (!client) co_return host.close();
    const auto terminal = co_await create_and_attach(*client);
    EXPECT_TRUE(co_await shows_host_screen(*client, host, terminal));

    // A burst of sizes for one terminal is applied once, at the newest size.
    for (std::uint16_t cols : {50, 60, 70}) {
      shared_client::ViewSize size{terminal, core::terminal::TerminalSize{cols, 12, 8, 16}};
      EXPECT_TRUE(co_await client->view_sizes.send(size));
    }
    auto resized = co_await next_of<event::Snapshot>(*client);
    EXPECT_TRUE(resized.has_value());
    if (resized) {
      EXPECT_EQ(resized->value.size.cols, 70);
    }

    core::terminal::TerminalTheme theme;
    theme.background = {1, 2, 3};
    client->theme.send(theme);
    auto themed = co_await next_of<event::Snapshot>(*client);
    EXPECT_TRUE(themed && themed->value.session_id == terminal);
    EXPECT_TRUE((co_await std::move(*client).shutdown()).ok());
    host.close();
  });
}


// Short deadlines stand in for the five seconds the client allows by default.
shared_client::Deadlines short_deadlines() {
  return {.handshake = 200ms, .welcome = 200ms, .command_write = 200ms};
}

TEST(SharedClientSession, AHostThatDoesNotAnswerInTimeIsGivenUpOn) {
  run([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    // A UDP socket that reads nothing: no handshake ever completes.
    quic_test::udp::socket silent(executor,
                                  quic_test::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    // A port where nothing listens: every packet sent there is refused by the kernel, which
    // tells no more than that no host is there yet; the handshake keeps trying all its time.
    quic_test::udp::endpoint closed;
    {
      quic_test::udp::socket taken(executor,
                                   quic_test::udp::endpoint(asio::ip::address_v4::loopback(), 0));
      closed = taken.local_endpoint();
    }
    auto host = co_await TestHost::start();
    host.state().hold_greeting = true;
    struct Case {
      quic_test::udp::endpoint server;
      std::chrono::milliseconds handshake;
      std::string message;
    };
    const auto nobody = [](const quic_test::udp::endpoint& at) {
      return "server did not respond; check the address and UDP reachability: nothing answered "
             "at 127.0.0.1:" +
             std::to_string(at.port()) + "; is the host running?";
    };
    // The host that holds its greeting still completes its handshake, which a loaded machine may
    // take longer than 200 ms to do: only its greeting's deadline is short. The closed port is
    // tried past the client's first resend (after about a second).
    const std::vector<Case> cases = {
        {silent.local_endpoint(), 200ms, nobody(silent.local_endpoint())},
        {closed, 1500ms, nobody(closed)},
        {host.config().server, 30'000ms, "WELCOME deadline exceeded"},
    };
    for (const auto& c : cases) {
      auto config = host.config();
      config.server = c.server;
      auto options = host.options();
      options.deadlines = short_deadlines();
      options.deadlines.handshake = c.handshake;
      auto client = co_await Client::connect_raw_with(config, std::move(options));
      EXPECT_FALSE(client.ok()) << c.message;
      if (!client) {
        EXPECT_EQ(client.error().joined(), c.message);
      }
    }
    host.close();
  });
}

// Text that compresses little, so its frames stay large.
std::string letters(std::size_t size, std::uint32_t seed) {
  std::string text = quic_test::pattern(size, seed);
  for (char& c : text) c = char('a' + static_cast<unsigned char>(c) % 26);
  return text;
}

TEST(SharedClientSession, ACommandTheHostDoesNotTakeInTimeEndsTheSession) {
  run([]() -> asio::awaitable<void> {
    auto host = co_await TestHost::start();
    host.state().hold_commands = true;
    auto options = host.options();
    // Only the command's deadline is short: a loaded machine may take longer to connect.
    options.deadlines.command_write = short_deadlines().command_write;
    auto client = co_await connect(host, false, std::move(options));
    EXPECT_TRUE(client.ok());
    if (!client) co_return host.close();
    (void)co_await next_event(*client); // Welcome
    // Far more than the host's stream window and the client's send window together; not Input,
    // since the deadline holds for every command.
    for (std::uint32_t i = 0; i < 32; ++i) {
      command::SetFolder folder;
      folder.folder = letters(16 * 1024, i);
      ClientCommand c{std::move(folder)};
      EXPECT_TRUE(co_await client->commands.send(std::move(c)));
    }
    auto error = co_await next_of<event::Error>(*client);
    EXPECT_TRUE(error.has_value());
    if (error) {
      EXPECT_EQ(error->message, "input write deadline exceeded: the write timed out");
    }
    (void)co_await std::move(*client).shutdown();
    host.close();
  });
}

// A host closing for an upgrade is not reported as an error; one that stops is said to have
// stopped, in so many words.
TEST(SharedClientSession, AHostClosingForAnUpgradeIsNotReportedAsAnError) {
  struct Case {
    std::uint64_t code;
    const char* reason;
    bool upgrading;
    // The whole of what the owner is told; none: the connection's own words, naming the reason.
    std::optional<std::string> told;
  };
  for (const Case& c : {Case{5, "server upgrade", true, std::nullopt},
                        Case{4, "server shutdown", false, "The host stopped."}}) {
    run([&]() -> asio::awaitable<void> {
      auto host = co_await TestHost::start();
      auto options = host.options();
      auto client = co_await connect(host, false, std::move(options));
      EXPECT_TRUE(client.ok());
      if (!client) co_return host.close();
      (void)co_await next_event(*client); // Welcome
      host.close(c.code, c.reason);
      // The event queue ends with the supervisor.
      std::optional<event::Error> reported;
      while (auto e = co_await next_event(*client)) {
        if (auto* error = std::get_if<event::Error>(&e->value)) reported = *error;
      }
      EXPECT_EQ(client->upgrading->load(), c.upgrading) << c.code;
      EXPECT_EQ(reported.has_value(), !c.upgrading) << c.code;
      if (reported && c.told) EXPECT_EQ(reported->message, *c.told);
      auto end = co_await std::move(*client).shutdown();
      // The supervisor still ends with an error.
      EXPECT_FALSE(end.ok()) << c.code;
      if (!end && c.told) EXPECT_EQ(end.error().joined(), *c.told);
      if (!end && !c.told) {
        EXPECT_NE(end.error().joined().find(c.reason), std::string::npos) << end.error().joined();
      }
    });
  }
}

// A task that fails just as the owner shuts the session down: whichever comes first, the
// shutdown ends, and a failure it did not cause is the one it reports.
TEST(SharedClientSession, ATaskEndingAsTheSessionShutsDownIsNeverLost) {
  for (int round = 0; round < 40; ++round) {
    for (bool replicas : {false, true}) {
      run([&]() -> asio::awaitable<void> {
        auto host = co_await TestHost::start();
        auto options = host.options();
        auto client = co_await connect(host, replicas, std::move(options));
        EXPECT_TRUE(client.ok());
        if (!client) co_return host.close();
        (void)co_await next_event(*client); // Welcome
        ServerEvent over{event::Welcome{}};
        EXPECT_TRUE(co_await host.send(std::move(over)));
        // Shut down at once: the reader's failure races the closing.
        auto end = co_await within(60s, std::move(*client).shutdown());
        EXPECT_TRUE(end.has_value()) << "shutdown never ended, round " << round;
        if (end && !end->ok()) EXPECT_EQ(end->error().joined(), "duplicate WELCOME");
        host.close();
      });
    }
  }
}

// Commands sent before the owner shuts the session down all leave, in order, whatever the writer
// was doing when the closing came: each typed text goes through the local replica first, so the
// writer is busy with one while the others wait in its queue.
TEST(SharedClientSession, EveryCommandSentBeforeTheShutdownLeaves) {
  constexpr int kTyped = 40;
  for (int round = 0; round < 10; ++round) {
    run([&]() -> asio::awaitable<void> {
      auto host = co_await TestHost::start();
      auto options = host.options();
      options.deadlines.shutdown = 60s;
      auto client = co_await connect(host, true, std::move(options));
      EXPECT_TRUE(client.ok());
      if (!client) co_return host.close();
      const auto terminal = co_await create_and_attach(*client);
      EXPECT_TRUE(co_await shows_host_screen(*client, host, terminal));
      // The host only reads from here on, and ends the session at the end of the window's
      // commands; the shutdown waits for that as long as a loaded machine may need.
      host.state().only_record = true;
      for (int i = 0; i < kTyped; ++i) {
        ClientCommand input = typed(terminal, std::to_string(i) + ",");
        EXPECT_TRUE(co_await client->commands.send(std::move(input)));
      }
      EXPECT_TRUE((co_await std::move(*client).shutdown()).ok());
      std::string arrived;
      for (const ClientCommand &c : host.state().commands) {
        const auto *input = std::get_if<command::Input>(&c.value);
        if (!input) continue;
        arrived += std::get<core::terminal::TextInput>(input->event).text;
      }
      std::string sent;
      for (int i = 0; i < kTyped; ++i) sent += std::to_string(i) + ",";
      EXPECT_EQ(arrived, sent) << "round " << round;
      host.close();
    });
  }
}

} // namespace
} // namespace shared_client_test
