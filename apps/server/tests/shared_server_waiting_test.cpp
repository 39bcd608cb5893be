// Commands that wait on terminals, with real QUIC, real shells and a saved workspace file: their
// answers keep the order of the commands, typing goes on meanwhile, and a client that leaves
// while one runs does not leave the host's saved workspace half changed.

#include <gtest/gtest.h>

#include "apps/server/tests/support/manager_host.h"
#include "apps/server/tests/support/native_service.h"
#include "core/events/connection_events.h"

namespace terminal_host::test {
namespace {

namespace command = core::shared::command;
namespace event = core::shared::event;
namespace ws = core::workspace;



ws::WorkspaceState saved(const std::filesystem::path &file) {
  auto store = workspace::WorkspaceStore::open(file);
  if (!store) throw std::runtime_error(store.error().report());
  return (*store)->snapshot();
}

// Follows lifecycle news on `watcher` until the terminal's close.
asio::awaitable<bool> heard_closed(NativeClient &watcher, std::uint64_t id) {
  while (true) {
    auto news = co_await next_answer(watcher.commands);
    if (!news) co_return false;
    const auto *e = std::get_if<event::TerminalLifecycle>(&news->value);
    if (!e) continue;
    const auto *c = std::get_if<core::terminal::LifecycleClosed>(&e->value);
    if (c && c->block == id) co_return true;
  }
}

TEST(WaitingCommands, AnswersKeepTheOrderOfTheCommandsWhileTypingGoesOn) {
  TempFolder home;
  run_service_test([&home]() -> asio::awaitable<void> {
    ServiceOptions options;
    options.host = manager_host(home);
    auto rig = co_await ServiceRig::start(std::move(options));
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    const std::uint64_t closing = co_await create_session(*client);
    const std::uint64_t kept = co_await create_session(*client);
    if (closing == 0 || kept == 0) co_return;

    // The close waits on the terminal's owner; the typing after it is applied meanwhile (its
    // refusal held back), the detach waits its turn.
    const ClientCommand close(command::Close{closing});
    const ClientCommand stray(command::Input{9999, core::terminal::TextInput{"x"}});
    const ClientCommand detach(command::Detach{kept});
    EXPECT_TRUE(co_await client->commands.send(close));
    EXPECT_TRUE(co_await client->commands.send(stray));
    EXPECT_TRUE(co_await client->commands.send(detach));

    auto first = co_await next_answer(client->commands);
    const auto *closed = first ? std::get_if<event::Closed>(&first->value) : nullptr;
    EXPECT_TRUE(closed && closed->session_id == closing) << (first ? first->name() : "nothing");
    // News of the closed terminal (its lifecycle, the Closed every window is told) is not an
    // answer: it may come between them.
    const auto next_reply = [&]() -> asio::awaitable<core::Result<ServerEvent>> {
      while (true) {
        auto next = co_await next_answer(client->commands);
        if (!next) co_return next;
        const auto *again = std::get_if<event::Closed>(&next->value);
        if (!std::holds_alternative<event::TerminalLifecycle>(next->value) &&
            !(again && again->session_id == closing))
          co_return next;
      }
    };
    auto second = co_await next_reply();
    const auto *refused = second ? std::get_if<event::Error>(&second->value) : nullptr;
    EXPECT_TRUE(refused && refused->message == "attach to a session before typing")
        << (second ? second->name() : "nothing");
    auto third = co_await next_reply();
    const auto *detached = third ? std::get_if<event::Detached>(&third->value) : nullptr;
    EXPECT_TRUE(detached && detached->session_id == kept) << (third ? third->name() : "nothing");
  });
}

TEST(WaitingCommands, MovingATabAnswersWhereItLandedAndTheCatalogFollows) {
  TempFolder home;
  const auto file = home.path() / "state" / "workspace.json";
  run_service_test([&home, &file]() -> asio::awaitable<void> {
    ServiceOptions options;
    options.host = manager_host(home, file);
    auto rig = co_await ServiceRig::start(std::move(options));
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    const std::uint64_t stays = co_await create_session(*client);
    const std::uint64_t moves = co_await create_session(*client);
    if (stays == 0 || moves == 0) co_return;
    const auto before = saved(file);
    const std::uint64_t from_tab = before.sessions.at(moves).tabs.at(0).id;

    command::MoveBlocks move{7, ws::Moving{ws::Moving::Tab{from_tab}},
                             ws::MoveTo{ws::MoveTo::NewTab{stays, std::nullopt}}};
    const ClientCommand moving(move);
    EXPECT_TRUE(co_await client->commands.send(moving));
    auto answer = co_await next_answer(client->commands);
    const auto *moved = answer ? std::get_if<event::Moved>(&answer->value) : nullptr;
    EXPECT_TRUE(moved != nullptr) << (answer ? answer->name() : answer.error().message());
    if (!moved) co_return;
    EXPECT_EQ(moved->request, 7u);
    EXPECT_EQ(moved->session, stays);
    EXPECT_EQ(moved->closed, std::optional<std::uint64_t>(moves));

    const ClientCommand list(command::List{});
    EXPECT_TRUE(co_await client->commands.send(list));
    while (true) {
      auto next = co_await client->commands.next();
      EXPECT_TRUE(next.ok());
      if (!next) co_return;
      const auto *catalog = std::get_if<event::Catalog>(&next->value);
      if (!catalog || catalog->sessions.size() != 2) continue;
      for (const auto &info : catalog->sessions) EXPECT_EQ(info.group.id, stays);
      break;
    }
    EXPECT_EQ(saved(file).terminals.at(moves).group.id, stays);
  });
}

// Whatever the client's leaving interrupts, the session's removal is finished: its terminals'
// owners are ended, every window is told, and the saved workspace no longer holds them.
TEST(WaitingCommands, AClientThatLeavesDuringADeletionStillHasItFinished) {
  TempFolder home;
  const auto file = home.path() / "state" / "workspace.json";
  run_service_test([&home, &file]() -> asio::awaitable<void> {
    ServiceOptions options;
    options.host = manager_host(home, file);
    auto rig = co_await ServiceRig::start(std::move(options));
    auto leaver = co_await connect_client(*rig);
    auto watcher = co_await connect_client(*rig);
    EXPECT_TRUE(leaver.ok() && watcher.ok());
    if (!leaver || !watcher) co_return;
    EXPECT_TRUE(co_await watch_lifecycle(*watcher));
    const std::uint64_t gone = co_await create_session(*leaver);
    const std::uint64_t kept = co_await create_session(*leaver);
    if (gone == 0 || kept == 0) co_return;

    const ClientCommand remove(command::DeleteSession{gone});
    EXPECT_TRUE(co_await leaver->commands.send(remove));
    // Leaves as soon as the host has begun: its catalog no longer lists the terminal.
    while (true) {
      auto next = co_await leaver->commands.next();
      EXPECT_TRUE(next.ok());
      if (!next) co_return;
      const auto *catalog = std::get_if<event::Catalog>(&next->value);
      if (catalog && catalog->sessions.size() == 1) break;
    }
    leaver->connection.close(0, "client left");

    EXPECT_TRUE(co_await heard_closed(*watcher, gone));
    const auto state = saved(file);
    EXPECT_FALSE(state.terminals.contains(gone));
    EXPECT_FALSE(state.sessions.contains(gone));
    EXPECT_TRUE(state.terminals.contains(kept));
  });
}

} // namespace
} // namespace terminal_host::test
