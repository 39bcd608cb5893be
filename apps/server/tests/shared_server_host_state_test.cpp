// What every connection learns of the host's state, with real QUIC and a real session manager:
// the workspace after the Welcome, catalog changes made by another window (a catalog naming a
// new terminal before the workspace that holds it), lifecycle news, and the workspace a client
// asks for.

#include <gtest/gtest.h>

#include <algorithm>

#include "apps/server/tests/support/manager_host.h"
#include "apps/server/tests/support/native_service.h"
#include "core/events/connection_events.h"

namespace terminal_host::test {
namespace {

namespace command = core::shared::command;
namespace event = core::shared::event;


// An empty catalog gives false, and only the id counts: titles and other details of a session play
// no part.
bool lists(const event::Catalog &catalog, std::uint64_t id) {
  return std::any_of(catalog.sessions.begin(), catalog.sessions.end(),
                     [id](const auto &info) { return info.id == id; });
}


// The maker creates one session while the watcher reads its own event stream in order, so the
// order seen here is the order in which the watcher was told.
TEST(HostState, AnotherWindowsNewTerminalReachesAClientInTheCatalogBeforeTheWorkspace) {
  TempFolder home;
  run_service_test([&home]() -> asio::awaitable<void> {
    ServiceOptions options;
    options.host = manager_host(home);
    auto rig = co_await ServiceRig::start(std::move(options));
    auto maker = co_await connect_client(*rig);
    auto watcher = co_await connect_client(*rig);
    // The fatal ASSERT macros use a plain return, which a coroutine can't contain, so each check
    // is an EXPECT followed by its own co_return.
    EXPECT_TRUE(maker.ok() && watcher.ok());
    if (!maker || !watcher) co_return;

    const std::uint64_t id = co_await create_session(*maker);
    // Without a real id the loop below would wait for a workspace that names terminal 0.
    if (id == 0) co_return;

    // The watcher sent nothing: every event it gets is host news.
    bool catalog_named_it = false;
    bool workspace_named_it = false;
    while (!workspace_named_it) {
      auto news = co_await watcher->commands.next();
      EXPECT_TRUE(news.ok()) << news.error().message();
      if (!news) co_return;
      if (const auto *catalog = std::get_if<event::Catalog>(&news->value)) {
        // Once true this stays true, so a later catalog can't undo what an earlier one showed.
        catalog_named_it = catalog_named_it || lists(*catalog, id);
      } else if (const auto *workspace = std::get_if<event::Workspace>(&news->value)) {
        // A workspace without the new id just keeps the loop reading; the first one that holds it
        // ends the loop, and the order is checked at that moment.
        workspace_named_it = workspace->value.terminals.contains(id);
        if (workspace_named_it) {
          EXPECT_TRUE(catalog_named_it) << "a workspace named a terminal no catalog listed";
        }
      } else {
        ADD_FAILURE() << "unexpected " << news->name();
      }
    }
  });
}

TEST(HostState, LifecycleWatchersHearOfCreationsAndClosesOfOtherWindows) {
  TempFolder home;
  run_service_test([&home]() -> asio::awaitable<void> {
    ServiceOptions options;
    options.host = manager_host(home);
    auto rig = co_await ServiceRig::start(std::move(options));
    auto maker = co_await connect_client(*rig);
    auto watcher = co_await connect_client(*rig);
    EXPECT_TRUE(maker.ok() && watcher.ok());
    if (!maker || !watcher) co_return;

    // The watch comes before the creation, so the terminal's whole life falls within it.
    EXPECT_TRUE(co_await watch_lifecycle(*watcher));

    const std::uint64_t id = co_await create_session(*maker);
    if (id == 0) co_return;
    const ClientCommand close(command::Close{id});
    EXPECT_TRUE(co_await maker->commands.send(close));

    bool created = false;
    bool closed = false;
    while (!closed) {
      auto news = co_await next_answer(watcher->commands);
      EXPECT_TRUE(news.ok()) << news.error().message();
      if (!news) co_return;
      // After the watch is set, an answer of another kind ends the test here, before the null
      // pointer could be used.
      const auto *e = std::get_if<event::TerminalLifecycle>(&news->value);
      EXPECT_TRUE(e != nullptr) << news->name();
      if (!e) co_return;
      if (const auto *c = std::get_if<core::terminal::LifecycleCreated>(&e->value)) {
        created = c->terminal.id == id;
      } else if (const auto *c = std::get_if<core::terminal::LifecycleClosed>(&e->value)) {
        // The loop ends only on the close of this terminal, and created must already be true by
        // then.
        closed = c->block == id;
        EXPECT_TRUE(created) << "closed before it was created";
      }
    }
  });
}

TEST(HostState, GetWorkspaceIsAnsweredWithTheWorkspaceEvenWhenNothingChanged) {
  run_service_test([]() -> asio::awaitable<void> {
    auto rig = co_await ServiceRig::start();
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    const ClientCommand ask(command::GetWorkspace{});
    // Nothing changes between the two rounds, so the second Workspace can only come from the
    // request itself.
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(co_await client->commands.send(ask));
      // This takes the very next event without skipping, so anything sent ahead of the Workspace
      // fails the check.
      auto answer = co_await client->commands.next();
      EXPECT_TRUE(answer.ok() && std::holds_alternative<event::Workspace>(answer->value));
    }
  });
}

} // namespace
} // namespace terminal_host::test
