// A native client working a real shell through the service and the session manager over QUIC:
// it creates a session, is attached to it, types, reads the screen back, and closes it.

#include <gtest/gtest.h>

#include <algorithm>

#include "apps/server/terminal_host/shared_server/manager_host.h"
#include "apps/server/tests/support/manager_host.h"
#include "apps/server/tests/support/native_service.h"
#include "core/events/connection_events.h"

namespace terminal_host::test {
namespace {

namespace command = core::shared::command;
namespace event = core::shared::event;

constexpr core::terminal::TerminalSize kSize{80, 24, 8, 16};

TEST(ServiceSessions, AClientCreatesTypesReadsAndClosesATerminal) {
  TempFolder home;
  run_service_test([&home]() -> asio::awaitable<void> {
    // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
    ServiceOptions options{.host = manager_host(home)};
    auto rig = co_await ServiceRig::start(std::move(options));
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    Channel &commands = client->commands;

    command::Create create;
    create.size = kSize;
    create.name = "work";
    const ClientCommand create_command(create);
    EXPECT_TRUE(co_await commands.send(create_command));
    auto created = co_await next_answer(commands);
    const auto *info = created ? std::get_if<event::Created>(&created->value) : nullptr;
    EXPECT_TRUE(info != nullptr) << (created ? created->name() : created.error().message());
    if (!info) co_return;
    const std::uint64_t id = info->session.id;

    // Attached by its creation: typing needs no Attach first.
    const ClientCommand type(command::Input{id, core::terminal::TextInput{"echo quic-$((6*7))"}});
    core::terminal::KeyInput enter;
    enter.key = "Enter";
    const ClientCommand press(command::Input{id, enter});
    EXPECT_TRUE(co_await commands.send(type));
    EXPECT_TRUE(co_await commands.send(press));

    const std::string screen = co_await dump_until(commands, id, "quic-42", 50);
    EXPECT_NE(screen.find("quic-42"), std::string::npos) << screen;

    const ClientCommand close(command::Close{id});
    EXPECT_TRUE(co_await commands.send(close));
    auto closed = co_await next_answer(commands);
    EXPECT_TRUE(closed.ok() && std::holds_alternative<event::Closed>(closed->value));
    const ClientCommand list(command::List{});
    EXPECT_TRUE(co_await commands.send(list));
    // A catalog published before the close may still be on its way; the list's answer follows it.
    bool empty = false;
    for (int i = 0; i < 8 && !empty; ++i) {
      auto catalog = co_await commands.next();
      if (!catalog) break;
      const auto *sessions = std::get_if<event::Catalog>(&catalog->value);
      empty = sessions && sessions->sessions.empty();
    }
    EXPECT_TRUE(empty);
  });
}

TEST(ServiceSessions, TypingIntoAnUnattachedTerminalIsRefused) {
  TempFolder home;
  run_service_test([&home]() -> asio::awaitable<void> {
    // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
    ServiceOptions options{.host = manager_host(home)};
    auto rig = co_await ServiceRig::start(std::move(options));
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    const ClientCommand type(command::Input{7, core::terminal::TextInput{"ls"}});
    EXPECT_TRUE(co_await client->commands.send(type));
    auto refused = co_await client->commands.next();
    const auto *error = refused ? std::get_if<event::Error>(&refused->value) : nullptr;
    EXPECT_TRUE(error && error->message == "attach to a session before typing");
  });
}

bool catalog_lists(const event::Catalog &catalog, std::uint64_t id) {
  return std::any_of(catalog.sessions.begin(), catalog.sessions.end(),
                     [id](const auto &info) { return info.id == id; });
}

// The catalog a window holds never lists a terminal after its Closed answer: the catalog that
// left it out was published before the answer, so it goes out first, and none published earlier
// follows the answer.
TEST(ServiceSessions, AClosedTerminalIsNotListedAgainAfterItsClosedAnswer) {
  TempFolder home;
  run_service_test([&home]() -> asio::awaitable<void> {
    ServiceOptions options{.host = manager_host(home)};
    auto rig = co_await ServiceRig::start(std::move(options));
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    Channel &commands = client->commands;
    const std::uint64_t id = co_await create_session(*client);
    if (id == 0) co_return;
    // Catalogs published just before the close: the shell's title changes as it runs.
    const ClientCommand type(
        command::Input{id, core::terminal::TextInput{"printf '\\033]0;t1\\007\\033]0;t2\\007'"}});
    core::terminal::KeyInput enter;
    enter.key = "Enter";
    const ClientCommand press(command::Input{id, enter});
    EXPECT_TRUE(co_await commands.send(type));
    EXPECT_TRUE(co_await commands.send(press));

    const ClientCommand close(command::Close{id});
    EXPECT_TRUE(co_await commands.send(close));
    std::optional<bool> listed; // by the last catalog the window was sent
    for (;;) {
      auto next = co_await commands.next();
      EXPECT_TRUE(next.ok()) << next.error().report();
      if (!next) co_return;
      if (const auto *catalog = std::get_if<event::Catalog>(&next->value)) {
        listed = catalog_lists(*catalog, id);
      } else if (const auto *closed = std::get_if<event::Closed>(&next->value)) {
        EXPECT_EQ(closed->session_id, id);
        break;
      }
    }
    EXPECT_EQ(listed, std::optional<bool>(false));
    // Up to the answer of a later command, no catalog lists the terminal again.
    const ClientCommand status(command::GetServerStatus{});
    EXPECT_TRUE(co_await commands.send(status));
    for (;;) {
      auto next = co_await commands.next();
      EXPECT_TRUE(next.ok()) << next.error().report();
      if (!next) co_return;
      if (const auto *catalog = std::get_if<event::Catalog>(&next->value)) {
        EXPECT_FALSE(catalog_lists(*catalog, id));
      } else if (std::holds_alternative<event::ServerStatus>(next->value)) {
        break;
      }
    }
  });
}

// A command block whose program ends while the terminals are being handed over is not closed
// then (the host refuses closes meanwhile); once the hand-over is given up, it closes.
TEST(ServiceSessions, ACommandBlockThatEndedDuringAHandOverClosesOnceTheHandOverIsGivenUp) {
  TempFolder home;
  run_service_test([&home]() -> asio::awaitable<void> {
    auto manager = test_manager(home);
    ServiceOptions options{.host = shared_server::host_over(manager, 64)};
    auto rig = co_await ServiceRig::start(std::move(options));
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    Channel &commands = client->commands;
    EXPECT_TRUE(co_await watch_lifecycle(*client));

    command::Create create;
    create.size = kSize;
    create.execution = core::terminal::TerminalCommand{{"/bin/sh", "-c", "read line"}, false};
    const ClientCommand creating(create);
    EXPECT_TRUE(co_await commands.send(creating));
    // The watch hears of the new terminal too, and that news may come ahead of the answer.
    auto created = co_await next_answer(commands);
    while (created && std::holds_alternative<event::TerminalLifecycle>(created->value)) {
      created = co_await next_answer(commands);
    }
    const auto *info = created ? std::get_if<event::Created>(&created->value) : nullptr;
    EXPECT_TRUE(info != nullptr) << (created ? created->name() : created.error().message());
    if (!info) co_return;
    const std::uint64_t id = info->session.id;

    manager.set_upgrading(true);
    core::terminal::KeyInput enter;
    enter.key = "Enter";
    const ClientCommand press(command::Input{id, enter});
    EXPECT_TRUE(co_await commands.send(press));
    // The program ended: the block stays, shown finished, while the hand-over runs.
    for (bool exited = false; !exited;) {
      auto next = co_await commands.next();
      EXPECT_TRUE(next.ok()) << next.error().report();
      if (!next) co_return;
      const auto *lifecycle = std::get_if<event::TerminalLifecycle>(&next->value);
      EXPECT_FALSE(lifecycle && std::holds_alternative<core::terminal::LifecycleClosed>(lifecycle->value));
      if (const auto *catalog = std::get_if<event::Catalog>(&next->value)) {
        const auto it = std::find_if(catalog->sessions.begin(), catalog->sessions.end(),
                                     [id](const auto &entry) { return entry.id == id; });
        EXPECT_NE(it, catalog->sessions.end());
        exited = it != catalog->sessions.end() && it->exited;
      }
    }
    manager.set_upgrading(false);
    for (bool closed = false; !closed;) {
      auto next = co_await commands.next();
      EXPECT_TRUE(next.ok()) << next.error().report();
      if (!next) co_return;
      const auto *lifecycle = std::get_if<event::TerminalLifecycle>(&next->value);
      const auto *gone =
          lifecycle ? std::get_if<core::terminal::LifecycleClosed>(&lifecycle->value) : nullptr;
      closed = gone && gone->block == id;
    }
  });
}

} // namespace
} // namespace terminal_host::test
