// New terminals as a native window over QUIC sees them: the first catalog entry already names the
// folder's branch; a terminal's own program starts only once the window has the Created answer,
// the terminal's first frames and the workspace holding it, in that order; reads of workflow
// sources that break the rules are refused before they reach the host's views.

#include <gtest/gtest.h>

#include <algorithm>

#include "apps/server/terminal_host/shared_server/manager_host.h"
#include "apps/server/tests/support/git_fixture.h"
#include "apps/server/tests/support/manager_host.h"
#include "apps/server/tests/support/native_service.h"
#include "apps/server/tests/support/replica_screens.h"
#include "core/events/connection_events.h"
#include "core/events/session_events.h"
#include "core/events/workflow_events.h"

namespace terminal_host::test {
namespace shared_server_creation_test {

namespace command = core::shared::command;
namespace event = core::shared::event;

constexpr core::terminal::TerminalSize kSize{80, 24, 8, 16};

const core::shared::SessionInfo *entry_of(const event::Catalog &catalog, std::uint64_t id) {
  const auto it = std::find_if(catalog.sessions.begin(), catalog.sessions.end(),
                               [id](const auto &info) { return info.id == id; });
  return it == catalog.sessions.end() ? nullptr : &*it;
}

TEST(ServiceCreation, ANewTerminalsFirstCatalogEntryNamesTheBranchOfItsFolder) {
  host_test::GitFixture git;
  git.git("init -q -b feature r");
  git.write("r/a.txt", "a\n");
  git.git("add -A", "r");
  git.git("commit -qm first", "r");
  const std::string repository = std::filesystem::canonical(git.folder() / "r").string();
  TempFolder home;
  run_service_test([&home, &repository]() -> asio::awaitable<void> {
    // The lookup is given all the time a hang would take: on a loaded machine it may be slow.
    auto manager = test_manager(home, std::nullopt, [](sessions::ManagerConfig &config) {
      config.place_budget = std::chrono::duration_cast<std::chrono::milliseconds>(kEventDeadline);
    });
    ServiceOptions options{.host = shared_server::host_over(std::move(manager), 64)};
    auto rig = co_await ServiceRig::start(std::move(options));
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    Channel &commands = client->commands;

    command::Create create;
    create.size = kSize;
    create.cwd = repository;
    const ClientCommand creating(create);
    EXPECT_TRUE(co_await commands.send(creating));
    // Every catalog that lists the terminal, up to its Created, already shows the branch.
    std::vector<core::shared::SessionInfo> listed;
    std::optional<core::shared::SessionInfo> created;
    while (!created) {
      auto next = co_await commands.next();
      EXPECT_TRUE(next.ok()) << next.error().report();
      if (!next) co_return;
      if (const auto *catalog = std::get_if<event::Catalog>(&next->value)) {
        for (const auto &info : catalog->sessions) listed.push_back(info);
      } else if (auto *answer = std::get_if<event::Created>(&next->value)) {
        created = answer->session;
      } else {
        EXPECT_TRUE(std::holds_alternative<event::Workspace>(next->value)) << next->name();
      }
    }
    EXPECT_TRUE(created->git.has_value());
    if (!created->git) co_return;
    EXPECT_EQ(created->git->head, "feature");
    EXPECT_FALSE(created->git->worktree.has_value());
    const auto first = std::find_if(listed.begin(), listed.end(),
                                    [&](const auto &info) { return info.id == created->id; });
    EXPECT_NE(first, listed.end());
    if (first != listed.end()) EXPECT_EQ(first->git, created->git);
  });
}

TEST(ServiceCreation, AProgramStartsOnlyAfterItsWindowHasTheCreatedTheFirstFramesAndTheWorkspace) {
  TempFolder home;
  run_service_test([&home]() -> asio::awaitable<void> {
    ServiceOptions options{.host = manager_host(home)};
    auto rig = co_await ServiceRig::start(std::move(options));
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    Channel &commands = client->commands;

    command::Create create;
    create.size = kSize;
    create.execution = core::terminal::TerminalCommand{
        {"/bin/sh", "-c", "echo started-$((6*7)); exec cat"}, true};
    const ClientCommand creating(create);
    EXPECT_TRUE(co_await commands.send(creating));

    // What the window is sent about the new terminal, in order: "created", "frame" for each of
    // its replica frames, "workspace" for each workspace naming it.
    ReplicaScreens screens;
    std::vector<std::string> seen;
    std::uint64_t id = 0;
    std::optional<std::string> first_screen;
    auto note = [&](const ServerEvent &e) {
      if (const auto *answer = std::get_if<event::Created>(&e.value)) {
        id = answer->session.id;
        seen.emplace_back("created");
      } else if (const auto *frame = std::get_if<event::Replica>(&e.value)) {
        EXPECT_TRUE(screens.apply(e).ok());
        if (id != 0 && frame->value->metadata.session_id == id) {
          seen.emplace_back("frame");
          if (!first_screen) first_screen = screens.screen(id);
        }
      } else if (const auto *shown = std::get_if<event::Workspace>(&e.value)) {
        if (id != 0 && shown->value.terminals.contains(id)) seen.emplace_back("workspace");
      } else if (std::get_if<event::Workspace>(&e.value) == nullptr &&
                 std::get_if<event::Catalog>(&e.value) == nullptr) {
        ADD_FAILURE() << "unexpected " << e.name();
      }
    };
    while (!first_screen) {
      auto next = co_await commands.next();
      EXPECT_TRUE(next.ok()) << next.error().report();
      if (!next) co_return;
      note(*next);
    }
    // A workspace pushed before the answer may name the terminal already; after the answer, the
    // first frames come before it.
    EXPECT_GE(seen.size(), 2u);
    if (seen.size() < 2) co_return;
    EXPECT_EQ(seen[0], "created");
    EXPECT_EQ(seen[1], "frame");
    // The program was still held when the first frame was made.
    EXPECT_EQ(first_screen->find("started-42"), std::string::npos) << *first_screen;
    auto printed = co_await screen_until(commands, screens, id, "started-42");
    EXPECT_TRUE(printed.ok()) << printed.error().report();
  });
}

ClientCommand read_sources(std::string revision, std::vector<std::string> paths) {
  return ClientCommand(
      command::ReadWorkflowSources{1, std::move(revision), std::move(paths), false});
}

TEST(ServiceCreation, AWorkflowSourceReadThatBreaksTheRulesIsRefusedAtTheBorder) {
  const std::string revision(16, 'a');
  std::vector<std::string> many;
  for (int i = 0; i < 65; ++i) many.push_back("src/f" + std::to_string(i) + ".go");
  std::vector<std::string> most(many.begin(), many.begin() + 64);
  const struct Case {
    const char *name;
    ClientCommand read;
    bool refused;
  } cases[] = {
      {"65 paths", read_sources(revision, many), true},
      {"64 paths", read_sources(revision, most), false},
      {"no path", read_sources(revision, {}), true},
      {"a path twice", read_sources(revision, {"src/a.go", "src/b.go", "src/a.go"}), true},
      {"a revision in capitals", read_sources(std::string(16, 'A'), {"src/a.go"}), true},
      {"a short revision", read_sources("abc1234", {"src/a.go"}), true},
      {"a path out of the root", read_sources(revision, {"../a.go"}), true},
  };
  TempFolder home;
  run_service_test([&home, &cases]() -> asio::awaitable<void> {
    ServiceOptions options{.host = manager_host(home)};
    auto rig = co_await ServiceRig::start(std::move(options));
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    Channel &commands = client->commands;
    for (const Case &c : cases) {
      EXPECT_TRUE(co_await commands.send(c.read)) << c.name;
      auto answer = co_await next_answer(commands);
      EXPECT_TRUE(answer.ok()) << c.name;
      if (!answer) co_return;
      const auto *error = std::get_if<event::Error>(&answer->value);
      if (c.refused) {
        EXPECT_TRUE(error && error->message == "Invalid workflow source read.")
            << c.name << ": " << answer->name();
      } else {
        // Accepted, it reaches the views, which hold no snapshot 1.
        EXPECT_TRUE(std::holds_alternative<event::WorkflowSourceTexts>(answer->value))
            << c.name << ": " << answer->name();
      }
    }
  });
}

} // namespace shared_server_creation_test
} // namespace terminal_host::test
