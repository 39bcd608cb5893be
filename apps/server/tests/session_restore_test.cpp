// Saved terminals brought back after a plain restart of the host: a manager is shut down and
// rebuilt from the same state folder with real shells, and the programs that were running are
// offered again by the rules of resume().

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "apps/server/terminal_host/sessions/manager.h"
#include "apps/server/terminal_host/sessions/resume.h"
#include "apps/server/tests/support/await.h"
#include "apps/server/tests/support/manager_helpers.h"
#include "apps/server/tests/support/pty_helpers.h"

namespace terminal_host::sessions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::terminal::TerminalSize;
using core::workspace::RunningProgram;
using core::workspace::TerminalRecord;
using Clock = std::chrono::steady_clock;
using test::await;

using test::kSize;
// The client that typed into the restored terminals.
constexpr std::uint64_t kRestoringClient = 5;

using test::ok;

// A host over one state folder that can be stopped and started again.
class RestartingHost {
public:
  ManagerConfig config() const {
    ManagerConfig config = ManagerConfig::defaults();
    config.workspace_path = state_.path() / "workspace.json";
    config.terminal.shell = "/bin/sh";
    config.terminal.home = home_.path();
    config.terminal.cwd = home_.path();
    config.environment = {{"HOME", home_.path().string()}, {"PS1", "$ "}};
    config.terminal.park_delay = park_delay;
    config.terminal.scrollback_spacing = scrollback_spacing;
    return config;
  }
  SessionManager &start() {
    manager.emplace(ok(await(SessionManager::restore(config()))));
    return *manager;
  }
  void stop() {
    ok(await(manager->shutdown()));
    manager.reset();
  }
  ~RestartingHost() {
    if (manager) stop();
  }

  void type(std::uint64_t id, const std::string &line) { test::type_line(*manager, id, kRestoringClient, line); }
  std::string screen_until(std::uint64_t id, const std::string &needle) {
    return test::published_until(*manager, id, needle);
  }
  // Waits until the saved record satisfies `wanted`.
  template <class F> bool record_until(std::uint64_t id, F wanted) {
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
      const auto state = manager->store()->snapshot();
      if (auto it = state.terminals.find(id); it != state.terminals.end() && wanted(it->second)) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  void save(const TerminalRecord &record) {
    auto store = ok(workspace::WorkspaceStore::open(state_.path() / "workspace.json"));
    auto updated = store->update([&](core::workspace::WorkspaceState &ws) {
      ws.insert_terminal(record);
      return core::ok();
    });
    EXPECT_TRUE(updated.ok()) << updated.error().report();
  }

  // Waits until the terminal's kept scrollback file holds `needle`.
  bool kept_until(std::uint64_t id, const std::string &needle) const {
    const fs::path root = state_.path() / "terminal-scrollback";
    const std::string name = std::to_string(id) + ".vt";
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
      std::error_code ec;
      for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() != name) continue;
        std::ifstream file(it->path(), std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(file), {}};
        if (text.find(needle) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  const fs::path &home() const { return home_.path(); }
  std::optional<SessionManager> manager;
  std::chrono::milliseconds park_delay = ManagerConfig::defaults().terminal.park_delay;
  std::chrono::milliseconds scrollback_spacing =
      ManagerConfig::defaults().terminal.scrollback_spacing;

private:
  test::TempFolder state_;
  test::TempFolder home_;
};

std::string real(const fs::path &path) { return fs::canonical(path).string(); }

TEST(SessionRestore, TerminalsComeBackInTheirFoldersWithScrollbackAndTheirProgram) {
  RestartingHost host;
  test::TempFolder places;
  const fs::path folders[] = {places.path() / "alpha", places.path() / "beta",
                              places.path() / "gamma"};
  for (const auto &folder : folders) fs::create_directory(folder);
  const fs::path followed = places.path() / "followed.log";
  std::ofstream(followed) << "followed-line\n";

  SessionManager &first = host.start();
  EXPECT_TRUE(first.list().empty());
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 3; ++i) {
    auto info = ok(await(first.create_with_options({}, "place-" + std::to_string(i),
                                                   folders[i].string(), kSize)));
    ids.push_back(info.id);
    host.type(info.id, "echo kept-$((" + std::to_string(i) + "+40))");
    ASSERT_NE(host.screen_until(info.id, "kept-" + std::to_string(i + 40) + "\r\n")
                  .find("kept-" + std::to_string(i + 40)),
              std::string::npos);
  }
  // The third runs a long command; the host saves it once it has seen it twice.
  host.type(ids[2], "tail -f " + followed.string());
  ASSERT_NE(host.screen_until(ids[2], "followed-line").find("followed-line"), std::string::npos);
  ASSERT_TRUE(host.record_until(ids[2], [](const TerminalRecord &r) {
    return r.running && !r.running->argv.empty() && r.running->argv[0] == "tail";
  }));
  host.stop();

  SessionManager &again = host.start();
  const auto listed = again.list();
  ASSERT_EQ(listed.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const std::uint64_t id = ids[i];
    EXPECT_EQ(listed[i].id, id);
    EXPECT_FALSE(listed[i].exited);
    EXPECT_EQ(listed[i].group.name, "place-" + std::to_string(i));
    // The screen from before the restart, above a new shell in the same folder.
    const std::string kept = "kept-" + std::to_string(i + 40);
    if (i < 2) {
      host.type(id, "echo in-$(pwd)");
      const std::string screen = host.screen_until(id, "in-" + real(folders[i]));
      EXPECT_NE(screen.find(kept), std::string::npos) << screen;
      EXPECT_NE(screen.find("in-" + real(folders[i])), std::string::npos) << screen;
    }
  }
  // tail runs again at once, told so by a notice, and follows the file again.
  const std::string tail = host.screen_until(ids[2], "after the host stopped");
  EXPECT_NE(tail.find("kept-42"), std::string::npos) << tail;
  EXPECT_NE(tail.find("Running again after the host stopped: tail -f"), std::string::npos)
      << tail;
  std::ofstream(followed, std::ios::app) << "appended-after-restart\n";
  const std::string followed_again = host.screen_until(ids[2], "appended-after-restart");
  EXPECT_NE(followed_again.find("appended-after-restart"), std::string::npos) << followed_again;

  // A closed terminal leaves nothing to bring back.
  ok(await(again.close(ids[0])));
  host.stop();
  EXPECT_EQ(host.start().list().size(), 2u);
}

// A stop of many terminals keeps every one's screen and scrollback, saved together, and each
// comes back with its own. Nothing is kept while the host runs (the spacing outlasts the test),
// so what comes back is what the stop saved.
TEST(SessionRestore, AStopOfManyTerminalsKeepsEveryOnesScrollback) {
  constexpr int kTerminals = 24;
  RestartingHost host;
  host.scrollback_spacing = std::chrono::hours(1);
  host.park_delay = std::chrono::hours(1);
  SessionManager &first = host.start();
  std::vector<std::uint64_t> ids;
  auto marker = [](int i) { return "stopped-with-" + std::to_string(i * 7 + 1000); };
  for (int i = 0; i < kTerminals; ++i) {
    auto info = ok(await(first.create_with_options({}, "many", host.home().string(), kSize)));
    ids.push_back(info.id);
    host.type(info.id, "echo stopped-with-$((" + std::to_string(i) + "*7+1000))");
  }
  for (int i = 0; i < kTerminals; ++i) {
    ASSERT_NE(host.screen_until(ids[i], marker(i) + "\r\n").find(marker(i) + "\r\n"),
              std::string::npos);
  }
  host.stop();

  SessionManager &again = host.start();
  ASSERT_EQ(again.list().size(), static_cast<std::size_t>(kTerminals));
  for (int i = 0; i < kTerminals; ++i) {
    EXPECT_TRUE(host.kept_until(ids[i], marker(i))) << ids[i];
    const std::string screen = host.screen_until(ids[i], marker(i));
    EXPECT_NE(screen.find(marker(i)), std::string::npos) << screen;
    // Its own, not another terminal's.
    const std::string other = marker((i + 1) % kTerminals) + "\r\n";
    EXPECT_EQ(screen.find(other), std::string::npos) << screen;
  }
}

// A host that ends without an orderly stop (killed outright) still brings a terminal back with
// its screen and scrollback: they are kept while the host runs, when the terminal is parked or
// at most every spacing while it changes. A second host starts over the same state folder while
// the first still runs, as after a crash: nothing was kept at a stop.
TEST(SessionRestore, ScrollbackKeptWhileTheHostRunsComesBackWithoutAnOrderlyStop) {
  struct Case {
    const char *name;
    std::chrono::milliseconds park_delay;
    std::chrono::milliseconds spacing;
    bool viewed; // a window keeps watching it
  };
  const Case cases[] = {
      {"parked when quiet", 100ms, 1h, false},
      {"spaced, nobody viewing", 1h, 200ms, false},
      {"spaced, a window viewing", 1h, 200ms, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RestartingHost host;
    host.park_delay = c.park_delay;
    host.scrollback_spacing = c.spacing;
    SessionManager &first = host.start();
    auto info = ok(await(first.create_with_options({}, "kept", host.home().string(), kSize)));
    std::optional<SessionAttachment> window;
    if (c.viewed) window.emplace(ok(first.attach(info.id)));
    host.type(info.id, "echo before-$((6*7))-crash");
    ASSERT_NE(host.screen_until(info.id, "before-42-crash").find("before-42-crash"),
              std::string::npos);
    ASSERT_TRUE(host.kept_until(info.id, "before-42-crash"));

    SessionManager again = ok(await(SessionManager::restore(host.config())));
    const std::string screen = test::published_until(again, info.id, "before-42-crash");
    EXPECT_NE(screen.find("before-42-crash"), std::string::npos) << screen;
    ok(await(again.shutdown()));
  }
}

TEST(SessionRestore, ABadSavedTerminalComesBackFinishedAndTheOthersStart) {
  RestartingHost host;
  test::TempFolder places;
  const fs::path plain_file = places.path() / "not-a-shell";
  std::ofstream(plain_file) << "echo hi\n"; // a regular file nobody may execute

  auto record = [&](std::uint64_t id) {
    TerminalRecord r;
    r.id = id;
    r.group = {id, "saved-" + std::to_string(id)};
    r.name = "saved";
    r.size = kSize;
    return r;
  };
  TerminalRecord bad_shell = record(10);
  bad_shell.shell = plain_file.string();
  TerminalRecord bad_folder = record(11);
  bad_folder.cwd = (places.path() / "gone" / "deeper").string();
  TerminalRecord cannot_start = record(12);
  cannot_start.startup_argv = {"-not-a-program"}; // a hand-edited workspace
  TerminalRecord fine = record(13);
  fine.cwd = places.path().string();
  for (const auto &r : {bad_shell, bad_folder, cannot_start, fine}) host.save(r);

  SessionManager &manager = host.start();
  const auto listed = manager.list();
  ASSERT_EQ(listed.size(), 4u);
  // The unusable shell and folder are replaced; the shells run.
  for (std::uint64_t id : {10u, 11u, 13u}) {
    host.type(id, "echo alive-$((" + std::to_string(id) + "*2))");
    const std::string alive = "alive-" + std::to_string(id * 2);
    EXPECT_NE(host.screen_until(id, alive).find(alive), std::string::npos) << id;
  }
  host.type(11, "echo at-$(pwd)");
  EXPECT_NE(host.screen_until(11, "at-" + real(places.path())).find("at-" + real(places.path())),
            std::string::npos);
  // The one that cannot start is shown finished, and its program never runs again.
  EXPECT_TRUE(listed[2].exited);
  const TerminalRecord saved = manager.store()->snapshot().terminals.at(12);
  ASSERT_TRUE(saved.completion);
  EXPECT_EQ(saved.completion->kind, core::workspace::TerminalCompletionKind::InterruptedUnknown);
  EXPECT_TRUE(saved.startup_argv.empty());
}

TEST(SessionRestore, AWorkspaceBeyondTheTerminalLimitIsRefused) {
  RestartingHost host;
  for (std::uint64_t id = 1; id <= 3; ++id) {
    TerminalRecord r;
    r.id = id;
    r.group = {id, "s"};
    r.name = "t";
    r.size = kSize;
    r.completion = core::workspace::TerminalCompletion{};
    host.save(r);
  }
  ManagerConfig config = host.config();
  config.terminal_limit = 2;
  auto refused = await(SessionManager::restore(config));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "saved workspace exceeds terminal limit");
  config.terminal_limit = 3; // exactly the limit is accepted; finished ones come back archived
  auto accepted = await(SessionManager::restore(config));
  ASSERT_TRUE(accepted.ok()) << accepted.error().report();
  EXPECT_EQ(accepted->list().size(), 3u);
  for (const auto &info : accepted->list()) EXPECT_TRUE(info.exited);
  ok(await(accepted->shutdown()));
}

TEST(SessionRestore, TheNearestFolderThatCanBeEnteredIsChosen) {
  RestartingHost host;
  SessionManager &manager = host.start();
  test::TempFolder places;
  fs::create_directory(places.path() / "a");
  struct Case {
    fs::path saved;
    fs::path chosen;
  };
  for (const Case &c : {Case{places.path() / "a", places.path() / "a"},
                        Case{places.path() / "a" / "b" / "c", places.path() / "a"},
                        Case{"/no-such-top-folder/x", "/"},
                        Case{"relative/nowhere", host.home()}}) {
    EXPECT_EQ(manager.restored_folder(1, c.saved), c.chosen) << c.saved;
  }
  // A shell that is gone, or is a folder, gives way to the host's; an executable file stays.
  EXPECT_EQ(manager.restored_shell(1, "/bin/sh"), fs::path("/bin/sh"));
  EXPECT_EQ(manager.restored_shell(1, places.path()), fs::path("/bin/sh"));
  EXPECT_EQ(manager.restored_shell(1, places.path() / "gone"), fs::path("/bin/sh"));
}

TEST(Resume, ProgramsComeBackByTheirName) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> session;
    std::optional<std::vector<std::string>> back; // none: nothing comes back
    bool run_now = false;
  };
  const std::string id = "0a1b-c2d3";
  const std::vector<Case> cases = {
      {{"htop"}, {}, {{"htop"}}, true},
      {{"/usr/bin/less", "-R", "x"}, {}, {{"/usr/bin/less", "-R", "x"}}, true},
      {{"vim", "notes.txt"}, {}, {{"vim", "notes.txt"}}, true},
      {{"vim", "-R", "notes.txt"}, {}, {{"vim", "-R", "notes.txt"}}, false},
      {{"nvim", "+10", "a"}, {}, {{"nvim", "+10", "a"}}, false},
      {{"git", "log"}, {}, {{"git", "log"}}, false},
      {{"codex", "--model", "x"}, {}, {{"codex", "resume"}}, true},
      {{"claude", "--model", "opus", "--verbose"}, id,
       {{"claude", "--model", "opus", "--resume", id}}, true},
      {{"claude", "--model=opus", "--dangerously-skip-permissions=1", "--permission-mode"}, id,
       {{"claude", "--model", "opus", "--dangerously-skip-permissions", "--resume", id}}, true},
      {{"claude", "--model", "opus"}, "has_underscore", {{"claude", "--model", "opus"}}, false},
      {{"claude"}, {}, {{"claude"}}, false},
      {{"python3", "-m", "http.server"}, {}, {{"python3", "-m", "http.server"}}, false},
      {{"less", "a\tb"}, {}, std::nullopt},
      {{"vi", "\x1b"}, {}, std::nullopt},
      {{}, {}, std::nullopt},
  };
  for (const Case &c : cases) {
    auto decision = resume::resume(RunningProgram{c.argv, c.session});
    ASSERT_EQ(decision.has_value(), c.back.has_value()) << testing::PrintToString(c.argv);
    if (!decision) continue;
    EXPECT_EQ(decision->argv, *c.back) << testing::PrintToString(c.argv);
    EXPECT_EQ(decision->run_now, c.run_now) << testing::PrintToString(c.argv);
  }
}

TEST(Resume, TheCommandLineIsQuotedForTheShellAndNoticed) {
  EXPECT_EQ(quote_argument("a/b-c.txt", false), "a/b-c.txt");
  EXPECT_EQ(quote_argument("", false), "''");
  EXPECT_EQ(quote_argument("=x", false), "'=x'");
  EXPECT_EQ(quote_argument("it's a\\b", false), "'it'\\''s a\\b'");
  EXPECT_EQ(quote_argument("it's a\\b", true), "'it\\'s a\\\\b'");

  SessionConfig shell;
  shell.startup_command = "make";
  bring_back(shell, resume::Resume{{"git", "log", "a b"}, false});
  ASSERT_TRUE(shell.brought_back);
  EXPECT_FALSE(shell.startup_command);
  EXPECT_EQ(shell.brought_back->command, "git log 'a b'");
  EXPECT_EQ(shell.brought_back->notice,
            "\x1b[2m\u21bb Running when the host stopped; press Enter to run it again: git log "
            "'a b'\x1b[0m\r\n");
  SessionConfig again;
  again.shell = "/usr/bin/fish";
  bring_back(again, resume::Resume{{"htop"}, true});
  EXPECT_EQ(again.brought_back->command, "htop\n");
  EXPECT_NE(again.brought_back->notice.find("Running again after the host stopped: htop"),
            std::string::npos);

  // A terminal running its own program takes the program only when it runs again at once.
  SessionConfig program;
  program.startup_argv = {"htop", "-d", "5"};
  bring_back(program, resume::Resume{{"htop"}, true});
  EXPECT_EQ(program.startup_argv, std::vector<std::string>{"htop"});
  bring_back(program, resume::Resume{{"git", "log"}, false});
  EXPECT_EQ(program.startup_argv, std::vector<std::string>{"htop"});
  EXPECT_FALSE(program.brought_back);
}

} // namespace
} // namespace terminal_host::sessions
