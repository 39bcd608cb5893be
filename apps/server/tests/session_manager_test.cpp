// The session manager with real shells: sessions created in folders inside a saved workspace on
// disk, typed into, resized, renamed, stopped and closed, and a finished terminal's history read
// back by a manager rebuilt over the same state folder.

#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "apps/server/terminal_host/sessions/manager.h"
#include "apps/server/terminal_host/sessions/terminal_threads/terminal_writes.h"
#include "apps/server/tests/support/pty_helpers.h"

namespace terminal_host::sessions {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::terminal::KeyInput;
using core::terminal::TerminalSize;
using core::terminal::TextInput;
using Clock = std::chrono::steady_clock;

constexpr TerminalSize kSize{80, 24, 8, 16};
constexpr std::uint64_t kClient = 11;

template <class T> T await(asio::awaitable<T> operation) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(operation)); },
      asio::detached);
  io.run();
  return std::move(*out);
}

void await(asio::awaitable<void> operation) {
  asio::io_context io;
  asio::co_spawn(io, std::move(operation), asio::detached);
  io.run();
}

template <class T> T ok(core::Result<T> result) {
  EXPECT_TRUE(result.ok()) << result.error().report();
  if (!result.ok()) throw std::runtime_error("unexpected failure");
  return std::move(*result);
}
void ok(core::Status status) {
  EXPECT_TRUE(status.ok()) << status.error().report();
  if (!status.ok()) throw std::runtime_error("unexpected failure");
}

// A state folder with a workspace file and a manager over it; shells start in an empty home.
class Host {
public:
  explicit Host(const fs::path &state, std::uint32_t terminal_limit = 64) : state_(state) {
    store_ = ok(workspace::WorkspaceStore::open(state / "workspace.json"));
    ManagerConfig config = ManagerConfig::defaults();
    config.workspace_path = state / "workspace.json";
    config.terminal.shell = "/bin/sh";
    config.terminal.home = home_.path();
    config.terminal.cwd = home_.path();
    config.environment = {{"HOME", home_.path().string()}, {"PS1", "$ "}};
    config.terminal_limit = terminal_limit;
    manager.emplace(ok(SessionManager::with_store(std::move(config), store_)));
  }
  ~Host() {
    if (manager) shutdown();
  }

  void shutdown() {
    auto stopped = await(manager->shutdown());
    EXPECT_TRUE(stopped.ok()) << stopped.error().report();
    manager.reset();
  }

  core::shared::SessionInfo create(std::optional<std::string> name, std::optional<std::string> folder,
                                   CreationOptions options = {}) {
    return ok(await(manager->create_with_options(std::move(options), std::move(name),
                                                 std::move(folder), kSize)));
  }

  void type(std::uint64_t id, std::string line) {
    ok(manager->input_for(id, kClient, TextInput{std::move(line)}));
    KeyInput enter;
    enter.key = "Enter";
    ok(manager->input_for(id, kClient, std::move(enter)));
  }

  // The terminal's published text once it holds `needle` (or the last one after 10 s).
  std::string replica_until(std::uint64_t id, const std::string &needle) {
    auto attachment = ok(manager->attach(id));
    auto &replica = attachment.viewing.replica();
    const auto deadline = Clock::now() + 10s;
    std::string text;
    for (;;) {
      PublishedRef published = replica.get_and_update();
      if (published && published->snapshot->checkpoint) text = *published->snapshot->checkpoint;
      if (text.find(needle) != std::string::npos || Clock::now() >= deadline) return text;
      replica.wait_changed_for(deadline - Clock::now());
    }
  }

  core::workspace::WorkspaceState workspace() const { return store_->snapshot(); }
  fs::path archive_file(std::uint64_t id) const {
    return state_ / "terminal-archives" / workspace().id / (std::to_string(id) + ".json");
  }

  std::optional<SessionManager> manager;

private:
  fs::path state_;
  test::TempFolder home_;
  std::shared_ptr<workspace::WorkspaceStore> store_;
};

TEST(SessionManager, SessionInAFolderTypesAndPublishesItsOutput) {
  test::TempFolder state;
  test::TempFolder work;
  Host host(state.path());
  auto [lifecycle, before] = host.manager->watch_lifecycle();
  EXPECT_TRUE(before.terminals.empty());

  auto info = host.create("work", work.path().string());
  EXPECT_EQ(info.group.name, "work");
  EXPECT_EQ(info.group.id, info.id);
  EXPECT_EQ(info.name, "work");

  // The terminal is in the saved file, the catalog and the lifecycle stream.
  auto saved = ok(workspace::WorkspaceStore::open(state.path() / "workspace.json"))->snapshot();
  ASSERT_TRUE(saved.terminals.contains(info.id));
  EXPECT_EQ(saved.terminals.at(info.id).cwd, work.path().string());
  EXPECT_TRUE(saved.sessions.contains(info.id));
  auto catalog = host.manager->settled_catalog();
  ASSERT_EQ(catalog->sessions().size(), 1u);
  EXPECT_EQ(catalog->sessions()[0].id, info.id);
  EXPECT_GT(catalog->revision, 0u);
  auto created = lifecycle.try_recv();
  ASSERT_TRUE(created && created->value);
  ASSERT_TRUE(std::holds_alternative<core::terminal::LifecycleCreated>(*created->value));
  EXPECT_EQ(std::get<core::terminal::LifecycleCreated>(*created->value).terminal.id, info.id);

  host.type(info.id, "echo sum=$((6*7)) in=$PWD");
  const std::string expected = "sum=42 in=" + work.path().string();
  EXPECT_NE(host.replica_until(info.id, expected).find(expected), std::string::npos);
}

TEST(SessionManager, RenameStopAndCloseKeepWorkspaceArchiveAndEventsInStep) {
  test::TempFolder state;
  Host host(state.path());
  auto info = host.create("first", std::nullopt);
  auto second = ok(await(host.manager->create_terminal_with_options({}, "second", std::nullopt,
                                                                    std::nullopt, info.id, kSize)));
  EXPECT_EQ(second.group.id, info.id);

  ok(await(host.manager->rename(info.id, "  build  ")));
  ok(await(host.manager->rename_session(info.id, "project")));
  EXPECT_EQ(host.workspace().terminals.at(info.id).name, "build");
  for (const auto &entry : host.manager->list()) EXPECT_EQ(entry.group.name, "project");
  EXPECT_EQ(host.manager->list()[0].name, "build");

  host.type(info.id, "echo stopped-$((1+1))");
  host.replica_until(info.id, "stopped-2");
  const auto exit = ok(await(host.manager->stop(info.id)));
  EXPECT_FALSE(exit.signal);
  const auto completion = host.manager->terminal_completion(info.id);
  ASSERT_TRUE(completion && *completion);
  EXPECT_EQ((*completion)->kind, core::workspace::TerminalCompletionKind::InterruptedUnknown);
  EXPECT_EQ(host.manager->input_for(info.id, kClient, TextInput{"x"}).error().message(),
            "shell has exited or is closing");

  // The finished history is archived; closing removes it with the terminal.
  await(terminal_threads::flush_writes());
  EXPECT_TRUE(fs::exists(host.archive_file(info.id)));
  auto [lifecycle, ignored] = host.manager->watch_lifecycle();
  ok(await(host.manager->close(info.id)));
  EXPECT_FALSE(fs::exists(host.archive_file(info.id)));
  EXPECT_FALSE(host.workspace().terminals.contains(info.id));
  EXPECT_TRUE(host.workspace().sessions.contains(info.id)); // the session stays with `second`
  const auto missing = host.manager->find(info.id);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().coded()->code, core::ErrorCode::TerminalNotFound);
  auto closed = lifecycle.try_recv();
  ASSERT_TRUE(closed && closed->value);
  EXPECT_EQ(std::get<core::terminal::LifecycleClosed>(*closed->value),
            (core::terminal::LifecycleClosed{info.id, info.id}));
  EXPECT_TRUE(await(host.manager->close(info.id)).ok()); // gone already: nothing to do

  ok(await(host.manager->delete_session(info.id)));
  EXPECT_TRUE(host.manager->list().empty());
  EXPECT_FALSE(host.workspace().sessions.contains(info.id));
}

TEST(SessionManager, SixtyFifthSessionIsRefusedButItsSessionsStillGrow) {
  test::TempFolder state;
  Host host(state.path());
  auto prefilled = host.manager->store()->update([](core::workspace::WorkspaceState &ws) {
           for (std::uint64_t id = 100; id < 164; ++id) {
             core::workspace::TerminalRecord record;
             record.id = id;
             record.group = {id, "s" + std::to_string(id)};
             record.name = "t";
             record.size = kSize;
             ws.insert_terminal(record);
           }
           return core::ok();
  });
  ASSERT_TRUE(prefilled.ok()) << prefilled.error().report();
  auto refused = await(host.manager->create_with_options({}, "one more", std::nullopt, kSize));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "This host already has 64 sessions. Delete one to start another.");
  auto joined = await(
      host.manager->create_terminal_with_options({}, std::nullopt, std::nullopt, std::nullopt, 100, kSize));
  ASSERT_TRUE(joined.ok()) << joined.error().report();
  EXPECT_EQ(joined->group.name, "s100");
}

TEST(SessionManager, CreationRefusalsStartNothing) {
  test::TempFolder state;
  Host host(state.path(), 1);
  auto info = host.create("only", std::nullopt);
  CreationOptions both;
  both.split = core::shared::SplitPlacement{info.id, core::workspace::SplitDirection::Vertical};
  both.tab = 1;
  CreationOptions program;
  program.execution = core::terminal::TerminalCommand{{"-bad"}, false};

  const struct {
    const char *name;
    CreationOptions options;
    std::optional<std::string> label;
    std::optional<std::string> folder;
    TerminalSize size;
    std::string message;
  } cases[] = {
      {"one column", {}, std::nullopt, std::nullopt, {1, 24, 8, 16}, "invalid terminal size"},
      {"relative folder", {}, std::nullopt, "tmp", kSize, "tmp is not a full path to a folder"},
      {"missing folder", {}, std::nullopt, "/no/such/folder", kSize,
       "There is no folder at /no/such/folder on this host."},
      {"blank name", {}, "   ", std::nullopt, kSize,
       "session name must be 1–128 bytes without control characters"},
      {"split and tab", both, std::nullopt, std::nullopt, kSize,
       "a terminal is placed by a split or in a tab, not both"},
      {"program like an option", program, std::nullopt, std::nullopt, kSize,
       "a command needs a program; use a path for a program name beginning with a dash"},
  };
  Host roomy(state.path() / "roomy");
  auto target = roomy.create("target", std::nullopt);
  for (const auto &c : cases) {
    CreationOptions options = c.options;
    if (options.split) options.split->target = target.id;
    options.label = c.label;
    auto refused = await(roomy.manager->create_terminal_with_options(
        options, std::nullopt, std::nullopt, c.folder, target.id, c.size));
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error().message(), c.message) << c.name;
  }
  EXPECT_EQ(roomy.manager->list().size(), 1u);

  // Every terminal slot is taken: the limit applies to every creation.
  auto full = await(host.manager->create_terminal_with_options({}, std::nullopt, std::nullopt,
                                                                std::nullopt, info.id, kSize));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message(), "maximum session count reached");
}

TEST(SessionManager, WindowSizeReachesTheShellAndFollowsItsController) {
  test::TempFolder state;
  Host host(state.path());
  auto info = host.create("sized", std::nullopt);
  const TerminalSize wide{120, 40, 8, 16};
  ok(await(host.manager->resize_from_view(info.id, kClient, wide, true)));
  // Another window's view report is ignored while this one controls the size.
  ok(await(host.manager->resize_from_view(info.id, kClient + 1, {90, 30, 8, 16}, false)));
  host.type(info.id, "stty size");
  EXPECT_NE(host.replica_until(info.id, "40 120").find("40 120"), std::string::npos);
  EXPECT_EQ(host.workspace().terminals.at(info.id).size, wide);

  host.manager->release_size_control(kClient);
  ok(await(host.manager->resize_from_view(info.id, kClient + 1, {90, 30, 8, 16}, false)));
  host.type(info.id, "stty size");
  EXPECT_NE(host.replica_until(info.id, "30 90").find("30 90"), std::string::npos);
}

TEST(SessionManager, FinishedHistoryIsReadableAfterTheManagerIsRebuilt) {
  test::TempFolder state;
  std::uint64_t id = 0;
  {
    Host host(state.path());
    id = host.create("kept", std::nullopt).id;
    host.type(id, "echo kept-marker-$((2+3))");
    host.replica_until(id, "kept-marker-5\r\n");
    ok(await(host.manager->stop(id)));
    host.shutdown();
  }
  Host again(state.path());
  auto history = again.manager->archive().read(id);
  ASSERT_TRUE(history.ok()) << history.error().report();
  EXPECT_TRUE(history->exited);
  ASSERT_TRUE(history->checkpoint);
  EXPECT_NE(history->checkpoint->find("kept-marker-5"), std::string::npos);
  // Identifiers continue after the saved ones.
  EXPECT_GT(again.create(std::nullopt, std::nullopt).id, id);
}

TEST(SessionManager, ALiveUpgradeRefusesStopCloseAndCreation) {
  test::TempFolder state;
  Host host(state.path());
  auto info = host.create("busy", std::nullopt);
  host.manager->set_upgrading(true);
  const std::string upgrading = "the terminal host is being upgraded; try again in a moment";
  EXPECT_EQ(await(host.manager->stop(info.id)).error().message(), upgrading);
  EXPECT_EQ(await(host.manager->close(info.id)).error().message(), upgrading);
  EXPECT_FALSE(*await(host.manager->try_close(info.id, false)));
  EXPECT_EQ(await(host.manager->create_with_options({}, std::nullopt, std::nullopt, kSize))
                .error()
                .message(),
            upgrading);
  EXPECT_TRUE(host.manager->find(info.id).ok());
  host.manager->set_upgrading(false);
  ok(await(host.manager->close(info.id)));
}

TEST(SessionManager, AtSixtyFourViewsTheLeastRecentlySavedGivesWay) {
  test::TempFolder state;
  Host host(state.path());
  core::workspace::SavedView view;
  for (int i = 0; i < 64; ++i) ok(await(host.manager->save_view("w" + std::to_string(i), view)));
  // Saving w0 again makes w1 the least recently saved.
  view.sidebar = true;
  ok(await(host.manager->save_view("w0", view)));
  const auto revision = host.workspace().revision;
  ok(await(host.manager->save_view("w0", view))); // unchanged: nothing written
  EXPECT_EQ(host.workspace().revision, revision);

  auto state_after = ok(await(host.manager->save_view("new", view)));
  EXPECT_EQ(state_after.views.size(), 64u);
  EXPECT_TRUE(state_after.views.contains("new"));
  EXPECT_TRUE(state_after.views.contains("w0"));
  EXPECT_FALSE(state_after.views.contains("w1"));
}

TEST(SessionManager, NamesAreTrimmedAndChecked) {
  const struct {
    std::string given;
    std::optional<std::string> kept;
  } cases[] = {
      {"  work  ", "work"},
      {"\tsplit view\n", "split view"},
      {std::string(128, 'a'), std::string(128, 'a')},
      {" " + std::string(128, 'a') + " ", std::string(128, 'a')},
      {std::string(129, 'a'), std::nullopt},
      {"tab\tinside", std::nullopt},
      {"   ", std::nullopt},
      {"\u00a0é ✓\u3000", "é ✓"},
  };
  std::string wide;
  for (int i = 0; i < 43; ++i) wide += "\u20ac"; // 129 bytes in 43 characters
  EXPECT_FALSE(validate_name(wide).ok());
  for (const auto &c : cases) {
    auto got = validate_name(c.given);
    if (c.kept) {
      ASSERT_TRUE(got.ok()) << c.given;
      EXPECT_EQ(*got, *c.kept);
    } else {
      ASSERT_FALSE(got.ok()) << c.given;
      EXPECT_EQ(got.error().message(), "session name must be 1–128 bytes without control characters");
    }
  }
}

TEST(AttentionEvents, NumbersEveryEventAndTellsALaggingWatcherWhatItLost) {
  AttentionEvents events(core::terminal::AttentionEpoch{1});
  const auto now = Clock::now();
  for (int i = 0; i < 3; ++i) events.publish(7, {}, now);
  AttentionReceiver watcher = events.watch();
  // Raised before the watcher came, published after: not for it.
  events.publish(7, {}, now);
  for (int i = 0; i < 65; ++i) events.publish(7, {}, Clock::now());
  auto first = await(watcher.recv());
  ASSERT_EQ(first.kind, AttentionResult::Kind::Lagged);
  EXPECT_EQ(first.missed, 2u);
  auto next = await(watcher.recv());
  ASSERT_EQ(next.kind, AttentionResult::Kind::Value);
  EXPECT_EQ(next.value->sequence, 6u);
  EXPECT_EQ(next.value->event().session_id, 7u);
}

} // namespace
} // namespace terminal_host::sessions
