// A native client working a real shell through the service and the session manager over QUIC:
// it creates a session, is attached to it, types, reads the screen back, and closes it.

#include <gtest/gtest.h>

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

} // namespace
} // namespace terminal_host::test
