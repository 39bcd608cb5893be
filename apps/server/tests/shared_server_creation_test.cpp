// New terminals as a native window over QUIC sees them: the first catalog entry already names the
// folder's branch; a terminal's own program starts only once the window has the Created answer,
// the terminal's first frames and the workspace holding it, in that order; reads of workflow
// sources that break the rules are refused before they reach the host's views.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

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

// Every event the window is sent, as far as the order of a creation shows it: "created",
// "frame" and "workspace", each with the terminals it is about.
struct Seen {
  std::string kind;
  std::set<std::uint64_t> terminals;
};

// Where the first event of `kind` about `id` stands in `seen`; seen.size() when none.
std::size_t first_of(const std::vector<Seen> &seen, const std::string &kind, std::uint64_t id) {
  const auto it = std::find_if(seen.begin(), seen.end(), [&](const Seen &s) {
    return s.kind == kind && s.terminals.contains(id);
  });
  return static_cast<std::size_t>(it - seen.begin());
}

// The workspace holding a new terminal is published while its creation still runs, beside the
// writer taking the host's news: it must still reach the window after the answer and the first
// frames. Each creation races that publication, so several are watched, from the very first
// event on.
TEST(ServiceCreation, AProgramStartsOnlyAfterItsWindowHasTheCreatedTheFirstFramesAndTheWorkspace) {
  TempFolder home;
  run_service_test([&home]() -> asio::awaitable<void> {
    ServiceOptions options{.host = manager_host(home)};
    auto rig = co_await ServiceRig::start(std::move(options));
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    Channel &commands = client->commands;
    ReplicaScreens screens;

    for (int round = 0; round < 10; ++round) {
      // Most rounds a login shell; every fifth a program that prints at once.
      const bool program = round % 5 == 4;
      command::Create create;
      create.size = kSize;
      if (program) {
        create.execution = core::terminal::TerminalCommand{
            {"/bin/sh", "-c", "echo started-$((6*7)); exec cat"}, true};
      }
      EXPECT_TRUE(co_await commands.send(ClientCommand(create)));

      std::vector<Seen> seen;
      std::uint64_t id = 0;
      std::optional<std::string> first_screen;
      auto complete = [&] {
        return id != 0 && first_of(seen, "frame", id) < seen.size() &&
               first_of(seen, "workspace", id) < seen.size();
      };
      while (!complete()) {
        auto next = co_await commands.next();
        EXPECT_TRUE(next.ok()) << next.error().report();
        if (!next) co_return;
        const ServerEvent &e = *next;
        if (const auto *answer = std::get_if<event::Created>(&e.value)) {
          id = answer->session.id;
          seen.push_back({"created", {id}});
        } else if (const auto *frame = std::get_if<event::Replica>(&e.value)) {
          EXPECT_TRUE(screens.apply(e).ok());
          const std::uint64_t of = frame->value->metadata.session_id;
          seen.push_back({"frame", {of}});
          if (id != 0 && of == id && !first_screen) first_screen = screens.screen(id);
        } else if (const auto *shown = std::get_if<event::Workspace>(&e.value)) {
          Seen workspace{"workspace", {}};
          for (const auto &[terminal, record] : shown->value.terminals)
            workspace.terminals.insert(terminal);
          seen.push_back(std::move(workspace));
        } else if (!std::holds_alternative<event::Catalog>(e.value)) {
          ADD_FAILURE() << "unexpected " << e.name();
        }
      }
      const std::size_t created = first_of(seen, "created", id);
      const std::size_t frame = first_of(seen, "frame", id);
      const std::size_t workspace = first_of(seen, "workspace", id);
      EXPECT_LT(created, frame) << "round " << round;
      EXPECT_LT(frame, workspace) << "round " << round << ": the workspace came first";
      EXPECT_LT(created, workspace) << "round " << round << ": the workspace came before the answer";
      if (program) {
        // The program was still held when the first frame was made.
        EXPECT_TRUE(first_screen && first_screen->find("started-42") == std::string::npos)
            << "round " << round;
        auto printed = co_await screen_until(commands, screens, id, "started-42");
        EXPECT_TRUE(printed.ok()) << printed.error().report();
      }
    }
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
