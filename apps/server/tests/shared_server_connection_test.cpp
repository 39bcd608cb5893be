// Native clients against the service over real QUIC on 127.0.0.1: the HELLO and its refusals,
// admission at the client limit and what a window past it is told, displacement of a silent
// newcomer, the stop and the live upgrade's suspension.

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/server/terminal_host/shared_server/connection.h"
#include "apps/server/terminal_host/shared_server/task_group.h"
#include "apps/server/tests/support/manager_host.h"
#include "apps/server/tests/support/native_service.h"
#include "client/shared_client/client.h"
#include "core/events/connection_events.h"

namespace terminal_host::test {
namespace {

namespace command = core::shared::command;
namespace event = core::shared::event;

// How the client saw its connection end.
asio::awaitable<std::pair<std::uint64_t, std::string>> close_of(quic::Connection &connection) {
  const auto info = co_await connection.closed();
  co_return std::make_pair(info.code, info.reason);
}

struct RefusedHello {
  const char *name;
  std::function<void(command::Hello &)> change;
};

class HelloRefusal : public ::testing::TestWithParam<RefusedHello> {};

TEST_P(HelloRefusal, EndsTheConnectionWithCodeOneAndNoEvent) {
  run_service_test([]() -> asio::awaitable<void> {
    auto rig = co_await ServiceRig::start();
    auto hello = hello_with_token();
    GetParam().change(hello);
    auto client = co_await say_hello(*rig, hello);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    auto event = co_await client->commands.next();
    EXPECT_FALSE(event.ok()) << event->name();
    const auto [code, reason] = co_await close_of(client->connection);
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(reason, "shared session ended");
  });
}

INSTANTIATE_TEST_SUITE_P(
    Service, HelloRefusal,
    ::testing::Values(
        RefusedHello{"NoToken", [](command::Hello &h) { h.auth_token.clear(); }},
        RefusedHello{"WrongToken", [](command::Hello &h) { h.auth_token = std::string(64, 'b'); }},
        RefusedHello{"TokenInUpperCase",
                     [](command::Hello &h) { h.auth_token = std::string(64, 'A'); }},
        RefusedHello{"VersionThree", [](command::Hello &h) { h.version = 3; }},
        RefusedHello{"VersionFive", [](command::Hello &h) { h.version = 5; }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Service, AFirstCommandOtherThanHelloIsRefused) {
  run_service_test([]() -> asio::awaitable<void> {
    auto rig = co_await ServiceRig::start();
    auto connection = co_await rig->dial();
    EXPECT_TRUE(connection.ok());
    if (!connection) co_return;
    auto stream = co_await connection->open_stream();
    EXPECT_TRUE(stream.ok());
    if (!stream) co_return;
    Channel channel{std::move(*stream)};
    const ClientCommand list(command::List{});
    EXPECT_TRUE(co_await channel.send(list));
    const auto [code, reason] = co_await close_of(*connection);
    EXPECT_EQ(code, 1u);
    EXPECT_EQ(reason, "shared session ended");
  });
}

TEST(Service, WelcomesAClientWithTheTokenAndServesItsCommands) {
  run_service_test([]() -> asio::awaitable<void> {
    auto rig = co_await ServiceRig::start();
    auto client = co_await say_hello(*rig, hello_with_token());
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    auto welcome = co_await client->commands.next();
    EXPECT_TRUE(welcome.ok());
    if (!welcome) co_return;
    const auto *w = std::get_if<event::Welcome>(&welcome->value);
    EXPECT_TRUE(w != nullptr);
    if (!w) co_return;
    EXPECT_GE(w->client_id, 1u);
    EXPECT_TRUE(w->tunnel && w->listening);
    EXPECT_FALSE(w->identity); // the host keeps no identity file
    // Nor does it run programs: no run feature is announced.
    EXPECT_FALSE(w->automation.managed_executions || w->automation.execution_watch ||
                 w->automation.execution_stdin || w->automation.tty_control);
    EXPECT_TRUE(w->automation.dump);
    // The saved workspace follows the Welcome at once.
    auto workspace = co_await client->commands.next();
    EXPECT_TRUE(workspace.ok() && std::holds_alternative<event::Workspace>(workspace->value));

    const ClientCommand query(command::GetClients{});
    EXPECT_TRUE(co_await client->commands.send(query));
    auto clients = co_await client->commands.next();
    EXPECT_TRUE(clients.ok());
    if (!clients) co_return;
    const auto *rows = std::get_if<event::Clients>(&clients->value);
    EXPECT_TRUE(rows && rows->clients.size() == 1 && rows->clients[0].id == w->client_id);
  });
}

TEST(Service, AGrantOnAHostWithoutIdentityIsToldWhyBeforeTheClose) {
  run_service_test([]() -> asio::awaitable<void> {
    auto rig = co_await ServiceRig::start();
    auto hello = hello_with_token();
    hello.grant = "not.a.grant";
    auto client = co_await say_hello(*rig, hello);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    auto refusal = co_await client->commands.next();
    EXPECT_TRUE(refusal.ok());
    if (!refusal) co_return;
    const auto *error = std::get_if<event::Error>(&refusal->value);
    EXPECT_TRUE(error != nullptr);
    if (error) {
      EXPECT_EQ(error->message,
                "Identity access was refused: this host does not accept identity access");
    }
    // Exactly one event, then the stream's end.
    auto after = co_await client->commands.next();
    EXPECT_FALSE(after.ok());
    const auto [code, reason] = co_await close_of(client->connection);
    EXPECT_EQ(code, 1u);
  });
}

// The native client's own connection, as a window makes it.
asio::awaitable<core::Result<shared_client::Client>> native_window(ServiceRig &rig) {
  shared_client::ClientConfig config;
  config.server = rig.server().local_addr();
  config.server_name = "localhost";
  config.auth_token = kToken;
  shared_client::ConnectOptions options;
  options.certificate_pem = rig.certificate_pem();
  auto connecting = shared_client::Client::connect_raw_with(config, std::move(options));
  co_return co_await std::move(connecting);
}

// A native window past the host's limit of 32 clients hears the limit as the host's refusal of
// its HELLO, not as a failed TLS handshake; it takes no slot, and the admitted clients are
// untouched. The few places to tell it are bounded: while they all hold silent connections, the
// next one is refused at the QUIC level before any TLS work.
TEST(Service, AClientOverTheLimitIsToldTheLimit) {
  run_service_test([]() -> asio::awaitable<void> {
    auto rig = co_await ServiceRig::start({.max_clients = 32});
    std::vector<NativeClient> admitted;
    for (int i = 0; i < 32; ++i) {
      auto client = co_await connect_client(*rig);
      EXPECT_TRUE(client.ok()) << "client " << i << ": " << client.error().message();
      if (!client) co_return;
      admitted.push_back(std::move(*client));
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto refused = co_await native_window(*rig);
      EXPECT_FALSE(refused.ok());
      if (refused) co_return;
      EXPECT_EQ(refused.error().message(), shared_server::client_limit_refusal(32))
          << refused.error().joined();
      EXPECT_EQ(refused.error().joined().find("certificate"), std::string::npos)
          << refused.error().joined();
    }

    std::vector<quic::Connection> silent;
    for (std::size_t i = 0; i < shared_server::kTurnedAwayAtOnce; ++i) {
      auto dialled = co_await rig->dial();
      EXPECT_TRUE(dialled.ok()) << i;
      if (!dialled) co_return;
      silent.push_back(std::move(*dialled));
    }
    auto refused = co_await rig->dial();
    EXPECT_FALSE(refused.ok());
    // Each silent one is let go at its HELLO deadline, and its place tells the next window again.
    for (auto &connection : silent) {
      const auto [code, reason] = co_await close_of(connection);
      EXPECT_EQ(code, 1u);
    }
    auto told = co_await native_window(*rig);
    EXPECT_TRUE(!told.ok() && told.error().message() == shared_server::client_limit_refusal(32))
        << (told ? "connected" : told.error().joined());

    const ClientCommand query(command::GetClients{});
    EXPECT_TRUE(co_await admitted.front().commands.send(query));
    auto clients = co_await admitted.front().commands.next();
    const auto *rows = clients ? std::get_if<event::Clients>(&clients->value) : nullptr;
    EXPECT_TRUE(rows && rows->clients.size() == 32);
  });
}

TEST(Service, ASilentArrivalGivesItsSlotToANewcomerAfterTheGrace) {
  run_service_test([]() -> asio::awaitable<void> {
    auto rig = co_await ServiceRig::start({.max_clients = 1, .admission_grace = 200ms});
    auto silent = co_await rig->dial();
    EXPECT_TRUE(silent.ok());
    if (!silent) co_return;
    asio::steady_timer pause(co_await asio::this_coro::executor, 300ms);
    co_await pause.async_wait(asio::use_awaitable);
    auto newer = co_await connect_client(*rig);
    EXPECT_TRUE(newer.ok());
    const auto [code, reason] = co_await close_of(*silent);
    EXPECT_EQ(code, 2u);
    EXPECT_EQ(reason, "client slot given to a newer client");
  });
}

// A client that ends its command stream right after its last command gets every answer before
// the host's close: the answers already queued are delivered first. The answer here (a screen of
// 1000 × 200 cells) takes many round trips to deliver on a fresh connection, so a close that does
// not wait for it cuts it off. Random text, so that compression does not shrink it.
TEST(Service, AClientEndingItsCommandsGetsEveryAnswerBeforeTheClose) {
  TempFolder home;
  run_service_test([&home]() -> asio::awaitable<void> {
    ServiceOptions options;
    options.host = manager_host(home);
    auto rig = co_await ServiceRig::start(std::move(options));
    auto owner = co_await connect_client(*rig);
    EXPECT_TRUE(owner.ok());
    if (!owner) co_return;
    command::Create create;
    create.size = core::terminal::TerminalSize{1000, 200, 8, 16};
    const ClientCommand create_command(create);
    EXPECT_TRUE(co_await owner->commands.send(create_command));
    auto created = co_await next_event_of<event::Created>(owner->commands);
    EXPECT_TRUE(created.ok());
    if (!created) co_return;
    const std::uint64_t id = created->session.id;
    const ClientCommand fill(command::Input{
        id, core::terminal::TextInput{"head -c 300000 /dev/urandom | base64 -w 990; echo filled-$((3*7))"}});
    core::terminal::KeyInput enter;
    enter.key = "Enter";
    const ClientCommand press(command::Input{id, enter});
    EXPECT_TRUE(co_await owner->commands.send(fill));
    EXPECT_TRUE(co_await owner->commands.send(press));
    const std::string screen = co_await dump_until(owner->commands, id, "filled-21");
    EXPECT_GT(screen.size(), 150'000u);

    const ClientCommand dump(command::Dump{id, core::shared::dump::DumpFormat::Text});
    for (int round = 0; round < 60; ++round) {
      auto client = co_await connect_client(*rig);
      EXPECT_TRUE(client.ok()) << client.error().message();
      if (!client) co_return;
      EXPECT_TRUE(co_await client->commands.send(dump));
      EXPECT_TRUE(co_await client->commands.stream.finish());
      std::size_t shown = 0;
      std::string end;
      std::string seen; // every event's name, for a failure's message
      while (true) {
        auto next = co_await client->commands.next();
        if (!next) {
          end += next.error().message();
          break;
        }
        if (const auto *text = std::get_if<event::Dump>(&next->value)) shown = text->text.size();
        if (const auto *error = std::get_if<event::Error>(&next->value)) end = error->message + "; ";
        seen += std::string(next->name()) + " ";
      }
      const std::string reason = (co_await close_of(client->connection)).second;
      if (shown != screen.size() || end != "the host finished the stream" ||
          reason != "client detached") {
        ADD_FAILURE() << "round " << round << ": a screen of " << shown << " of "
                      << screen.size() << " bytes, then \"" << end << "\", closed with \""
                      << reason << "\" (events: " << seen << ")";
        co_return;
      }
    }
  });
}

TEST(Service, AStopTellsEveryClientServerShutdown) {
  run_service_test([]() -> asio::awaitable<void> {
    auto rig = co_await ServiceRig::start();
    auto a = co_await connect_client(*rig);
    auto b = co_await connect_client(*rig);
    EXPECT_TRUE(a.ok() && b.ok());
    if (!a || !b) co_return;
    EXPECT_TRUE(co_await rig->shutdown());
    for (auto *client : {&*a, &*b}) {
      const auto [code, reason] = co_await close_of(client->connection);
      EXPECT_EQ(code, 4u);
      EXPECT_EQ(reason, "server shutdown");
    }
  });
}

// A live upgrade closes the endpoint with code 5 and fires the stop, to which every connection's
// task answers by closing its own connection: whichever close lands first is what the window
// hears, and windows reconnect only on code 5. Windows served, and one whose HELLO is still
// coming, hear code 5 at every upgrade of many, each reconnecting to the same address; at every
// other upgrade the endpoint is held busy, so the connections' own closes land first.
TEST(Service, EveryWindowIsToldServerUpgradeAtEveryUpgrade) {
  run_service_test([]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    ServiceOptions options;
    options.on_loop = true;
    auto rig = co_await ServiceRig::start(options);
    constexpr int kWindows = 6;
    constexpr int kUpgrades = 20;
    std::map<std::pair<std::uint64_t, std::string>, int> heard;
    for (int round = 0; round < kUpgrades; ++round) {
      std::vector<NativeClient> windows;
      // Half a HELLO frame: the host waits for the rest. Sent first, so the host has long taken
      // it in by the time the other windows are welcomed.
      auto dialled = co_await rig->dial();
      EXPECT_TRUE(dialled.ok()) << dialled.error().report();
      if (!dialled) co_return;
      auto stream = co_await dialled->open_stream();
      EXPECT_TRUE(stream.ok());
      if (!stream) co_return;
      const std::uint8_t half_header[2] = {0, 0};
      EXPECT_TRUE(co_await stream->write(half_header));
      windows.push_back(NativeClient{*dialled, Channel{std::move(*stream)}, {}});
      for (int i = 0; i < kWindows; ++i) {
        auto window = co_await connect_client(*rig);
        EXPECT_TRUE(window.ok()) << "round " << round << ": " << window.error().report();
        if (!window) co_return;
        windows.push_back(std::move(*window));
      }
      std::shared_ptr<void> held;
      if (round % 2 == 1) held = rig->server().hold_endpoint();
      shared_server::TaskGroup upgrading;
      upgrading.spawn(executor, rig->upgrade());
      for (auto &window : windows) ++heard[co_await close_of(window.connection)];
      held.reset();
      co_await upgrading.joined();
    }
    const std::map<std::pair<std::uint64_t, std::string>, int> told{
        {{5, "server upgrade"}, kUpgrades * (kWindows + 1)}};
    EXPECT_EQ(heard, told);
  });
}

} // namespace
} // namespace terminal_host::test
