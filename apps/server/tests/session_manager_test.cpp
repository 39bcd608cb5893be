// The session manager with real shells: sessions created in folders inside a saved workspace on
// disk, typed into, resized, renamed, stopped and closed, and a finished terminal's history read
// back by a manager rebuilt over the same state folder.

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "apps/server/terminal_host/sessions/descriptor_limit.h"
#include "apps/server/terminal_host/sessions/manager.h"
#include "apps/server/terminal_host/sessions/terminal_threads/terminal_writes.h"
#include "apps/server/tests/support/await.h"
#include "apps/server/tests/support/manager_helpers.h"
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

using test::kSize;
// The window id the Host helper types under. Tests that need a second window use kClient + 1,
// which is 12, so the two are told apart by number alone.
constexpr std::uint64_t kClient = 11;

using test::await;

// Overload for operations that yield no value; it stands beside the imported test::await, so calls
// read the same either way. It blocks the calling thread on a context of its own.
void await(asio::awaitable<void> operation) {
  asio::io_context io;
  asio::co_spawn(io, std::move(operation), asio::detached);
  // run() returns when the context has no work left, and the spawned operation counts as work
  // until it ends. The caller therefore goes on after the operation has finished, not merely
  // started it.
  io.run();
}

using test::ok;

// A state folder with a workspace file and a manager over it; shells start in an empty home.
class Host {
public:
  // Opens the store first and hands the same object to the manager, so workspace() sees what the
  // manager saves without reading the file again. The shell is a parameter so that a test can put
  // a script in its place.
  explicit Host(const fs::path &state, std::uint32_t terminal_limit = 64, fs::path shell = "/bin/sh")
      : state_(state) {
    store_ = ok(workspace::WorkspaceStore::open(state / "workspace.json"));
    ManagerConfig config = ManagerConfig::defaults();
    config.workspace_path = state / "workspace.json";
    config.terminal.shell = std::move(shell);
    config.terminal.home = home_.path();
    config.terminal.cwd = home_.path();
    // Replaces whatever environment the defaults held with these two variables. The fixed prompt
    // keeps the screen text predictable, and HOME points at the temporary folder.
    config.environment = {{"HOME", home_.path().string()}, {"PS1", "$ "}};
    config.terminal_limit = terminal_limit;
    manager.emplace(ok(SessionManager::with_store(std::move(config), store_)));
  }
  // A test may already have called shutdown(), which leaves the optional empty; the check keeps
  // the manager from being stopped twice.
  ~Host() {
    if (manager) shutdown();
  }

  void shutdown() {
    // An EXPECT rather than an ASSERT, so the manager is still reset when stopping fails. The
    // streamed report is evaluated only on failure, so error() is not asked of a success.
    auto stopped = await(manager->shutdown());
    EXPECT_TRUE(stopped.ok()) << stopped.error().report();
    // Destroys the manager while home_ and store_ still exist. Members go in reverse order of
    // declaration, so the manager, declared first, would otherwise outlive both of them.
    manager.reset();
  }

  // Makes a new session together with its first terminal, at kSize. The terminal's id is also the
  // id of its session, which is why tests pass info.id for either.
  core::shared::SessionInfo create(std::optional<std::string> name, std::optional<std::string> folder,
                                   CreationOptions options = {}) {
    return ok(await(manager->create_with_options(std::move(options), std::move(name),
                                                 std::move(folder), kSize)));
  }

  void type(std::uint64_t id, std::string line) { test::type_line(*manager, id, kClient, std::move(line)); }

  // The terminal's published text once it holds `needle` (or the last one after a minute).
  std::string replica_until(std::uint64_t id, const std::string &needle) {
    return test::published_until(*manager, id, needle);
  }

  // A copy taken at the time of the call. A loop waiting for a change must call this again each
  // time round, and a reference into the result needs the copy kept in a local.
  core::workspace::WorkspaceState workspace() const { return store_->snapshot(); }
  const fs::path &home() const { return home_.path(); }
  // Spells out the archive's layout on disk: a folder named by the workspace id, then one file per
  // terminal, such as 12.json for terminal 12. The existence checks in the tests depend on this
  // matching what the manager writes.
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
  // The watch starts before anything is created, so the creation's event is waiting in it later.
  // The second value is the state at the moment the watch began, here without terminals.
  auto [lifecycle, before] = host.manager->watch_lifecycle();
  EXPECT_TRUE(before.terminals.empty());

  auto info = host.create("work", work.path().string());
  EXPECT_EQ(info.group.name, "work");
  // A session takes the id of the terminal it was created with; other tests rely on this when they
  // look up sessions by info.id.
  EXPECT_EQ(info.group.id, info.id);
  EXPECT_EQ(info.name, "work");

  // The terminal is in the saved file, the catalog and the lifecycle stream.
  auto saved = ok(workspace::WorkspaceStore::open(state.path() / "workspace.json"))->snapshot();
  // `saved` comes from a second store opened on the file, not from the host's own, so this shows
  // that the record was on disk by the time the creation answered.
  ASSERT_TRUE(saved.terminals.contains(info.id));
  EXPECT_EQ(saved.terminals.at(info.id).cwd, work.path().string());
  EXPECT_TRUE(saved.sessions.contains(info.id));
  auto catalog = host.manager->settled_catalog();
  ASSERT_EQ(catalog->sessions().size(), 1u);
  EXPECT_EQ(catalog->sessions()[0].id, info.id);
  EXPECT_GT(catalog->revision, 0u);
  // try_recv does not wait: the event must already have been published when create returned.
  auto created = lifecycle.try_recv();
  ASSERT_TRUE(created && created->value);
  ASSERT_TRUE(std::holds_alternative<core::terminal::LifecycleCreated>(*created->value));
  EXPECT_EQ(std::get<core::terminal::LifecycleCreated>(*created->value).terminal.id, info.id);

  // The echoed command line holds $((6*7)) and $PWD as typed, so "sum=42 in=" followed by the
  // folder can only come from the shell having run it, and in the requested folder.
  host.type(info.id, "echo sum=$((6*7)) in=$PWD");
  const std::string expected = "sum=42 in=" + work.path().string();
  EXPECT_NE(host.replica_until(info.id, expected).find(expected), std::string::npos);
}

TEST(SessionManager, RenameStopAndCloseKeepWorkspaceArchiveAndEventsInStep) {
  test::TempFolder state;
  Host host(state.path());
  auto info = host.create("first", std::nullopt);
  // A second terminal in the same session, made by passing the session's id. It keeps the session
  // alive when the first terminal is closed further down.
  auto second = ok(await(host.manager->create_terminal_with_options({}, "second", std::nullopt,
                                                                    std::nullopt, info.id, kSize)));
  EXPECT_EQ(second.group.id, info.id);

  // The terminal and its session have separate names, though both began as "first". The terminal's
  // loses its outer spaces and becomes "build"; the session's shows as the group name of both
  // terminals.
  ok(await(host.manager->rename(info.id, "  build  ")));
  ok(await(host.manager->rename_session(info.id, "project")));
  EXPECT_EQ(host.workspace().terminals.at(info.id).name, "build");
  for (const auto &entry : host.manager->list()) EXPECT_EQ(entry.group.name, "project");
  EXPECT_EQ(host.manager->list()[0].name, "build");

  host.type(info.id, "echo stopped-$((1+1))");
  host.replica_until(info.id, "stopped-2");
  const auto exit = ok(await(host.manager->stop(info.id)));
  // The owner saves how the stopped shell really ended over the provisional mark.
  const auto completion = host.manager->terminal_completion(info.id);
  ASSERT_TRUE(completion && *completion);
  EXPECT_EQ((*completion)->kind, core::workspace::TerminalCompletionKind::Stopped);
  EXPECT_EQ(exit.signal, (*completion)->signal);
  // A stopped shell may end by a signal or with an exit code, so the test accepts either but
  // requires one of them.
  EXPECT_TRUE(exit.signal || exit.exit_code);
  EXPECT_EQ(host.workspace().terminals.at(info.id).completion, *completion);
  // The stopped terminal is still listed, but it takes no more input: the refusal is immediate and
  // nothing is queued for it.
  EXPECT_EQ(host.manager->input_for(info.id, kClient, TextInput{"x"}).error().message(),
            "shell has exited or is closing");

  // The finished history is archived; closing removes it with the terminal.
  await(terminal_threads::flush_writes());
  // Looked for after the flush above, so that a write still waiting its turn cannot make the file
  // seem missing.
  EXPECT_TRUE(fs::exists(host.archive_file(info.id)));
  // A fresh watch taken after the creations, renames and the stop, so the first event it yields is
  // the close that follows.
  auto [lifecycle, ignored] = host.manager->watch_lifecycle();
  ok(await(host.manager->close(info.id)));
  EXPECT_FALSE(fs::exists(host.archive_file(info.id)));
  EXPECT_FALSE(host.workspace().terminals.contains(info.id));
  EXPECT_TRUE(host.workspace().sessions.contains(info.id)); // the session stays with `second`
  const auto missing = host.manager->find(info.id);
  // Must hold before the error is read on the next line; an ASSERT ends the test here instead of
  // asking a success for its error.
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().coded()->code, core::ErrorCode::TerminalNotFound);
  auto closed = lifecycle.try_recv();
  ASSERT_TRUE(closed && closed->value);
  EXPECT_EQ(std::get<core::terminal::LifecycleClosed>(*closed->value),
            (core::terminal::LifecycleClosed{info.id, info.id}));
  EXPECT_TRUE(await(host.manager->close(info.id)).ok()); // gone already: nothing to do

  // Here `second` is still running in the session: deleting the session takes its terminal out of
  // the list as well as the record out of the workspace.
  ok(await(host.manager->delete_session(info.id)));
  EXPECT_TRUE(host.manager->list().empty());
  EXPECT_FALSE(host.workspace().sessions.contains(info.id));
}

// Runs the same exit code, 3, down both paths. Each starts with an exited event; they part
// afterwards, one terminal being removed with its archive and the other staying listed as
// finished.
TEST(SessionManager, AnExitedShellKeepsItsBlockUnlessItsCommandWasMadeToClose) {
  struct Case {
    const char *what;
    bool closes; // created as a command with keep_open false
  };
  for (const Case c : {Case{"a plain shell", false}, Case{"a command made to close", true}}) {
    SCOPED_TRACE(c.what);
    test::TempFolder state;
    Host host(state.path());
    auto [lifecycle, ignored] = host.manager->watch_lifecycle();
    CreationOptions options;
    if (c.closes) options.execution = core::terminal::TerminalCommand{{"/bin/sh", "-c", "exit 3"}};
    auto info = host.create("short", std::nullopt, std::move(options));
    // A terminal created with a command is set going by this separate call; the plain shell needs
    // none and is simply typed into.
    if (c.closes) {
      host.manager->start_command(info.id);
    } else {
      host.type(info.id, "exit 3");
    }

    std::vector<core::terminal::TerminalLifecycle> seen;
    const auto deadline = Clock::now() + 60s;
    // The command gives two events, exited and then closed; the plain shell gives exited alone,
    // since its block stays. The announcement of the creation is not counted.
    const std::size_t expected = c.closes ? 2 : 1;
    // Polls because the shell ends in its own time. The deadline bounds the wait, and the size
    // check after the loop turns a timeout into a failure.
    while (Clock::now() < deadline && seen.size() < expected) {
      if (auto got = lifecycle.try_recv(); got && got->value) {
        // Watched from before the creation: its announcement comes first.
        if (!std::holds_alternative<core::terminal::LifecycleCreated>(*got->value))
          seen.push_back(*got->value);
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    // Stops the test here on a timeout, since the lines below index into `seen`.
    ASSERT_EQ(seen.size(), expected);
    EXPECT_EQ(std::get<core::terminal::LifecycleExited>(seen[0]),
              (core::terminal::LifecycleExited{info.id, info.id, 3}));
    await(terminal_threads::flush_writes());
    if (c.closes) {
      EXPECT_EQ(std::get<core::terminal::LifecycleClosed>(seen[1]),
                (core::terminal::LifecycleClosed{info.id, info.id}));
      EXPECT_TRUE(host.manager->list().empty());
      EXPECT_FALSE(host.workspace().terminals.contains(info.id));
      EXPECT_FALSE(fs::exists(host.archive_file(info.id)));
      continue;
    }
    // The block stays, listed as finished with its code; its record keeps the completion and its
    // final screen is archived.
    std::vector<core::shared::SessionInfo> listed;
    // The exited event may be seen before the list shows the exit, so the list is polled too,
    // within what remains of the same minute.
    while (Clock::now() < deadline) {
      listed = host.manager->list();
      if (listed.size() == 1 && listed[0].exited) break;
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0].exited);
    EXPECT_EQ(listed[0].exit_code, 3);
    const auto saved = host.workspace();
    const auto record = saved.terminals.find(info.id);
    // Checked before the iterator is used, since a missing record would give end().
    ASSERT_NE(record, saved.terminals.end());
    ASSERT_TRUE(record->second.completion.has_value());
    EXPECT_EQ(record->second.completion->exit_code, 3);
    EXPECT_TRUE(fs::exists(host.archive_file(info.id)));
    // The typed line itself is the needle here: what matters is that the finished terminal's text
    // can still be read, not that a command has answered.
    EXPECT_NE(host.replica_until(info.id, "exit 3").find("exit 3"), std::string::npos);
  }
}

// Puts a script in place of the user's shell and checks that a program started directly, with no
// login shell around it, still sees the PATH that script sets.
TEST(SessionManager, AProgramGetsTheLoginShellsPath) {
  test::TempFolder state;
  // A login shell whose start files set their own PATH.
  const fs::path shell = state.path() / "login-shell";
  {
    std::ofstream out(shell);
    // The script drops its first three arguments and runs the fourth as a command: called with a,
    // b, c and CMD, it sets PATH and becomes /bin/sh -c CMD. It thus depends on the host putting
    // exactly three arguments ahead of the command.
    out << "#!/bin/sh\nPATH=/srv/login-tools:/usr/bin:/bin\nexport PATH\nshift 3\nexec /bin/sh -c \"$1\"\n";
  }
  // The inner block has closed the file by now. Linux refuses to execute a file that is still open
  // for writing, so the stream must be gone before the host starts the script.
  fs::permissions(shell, fs::perms::owner_all);
  Host host(state.path(), 64, shell);

  // The PATH is learnt in the background: a program started before it is known has none given.
  std::string seen;
  const auto deadline = Clock::now() + 60s;
  // Each round creates another session, because a program's environment is fixed when it starts:
  // one begun without the learnt PATH would never show it.
  while (seen.find("P=/srv/login-tools:") == std::string::npos && Clock::now() < deadline) {
    CreationOptions options;
    options.execution =
        core::terminal::TerminalCommand{{"/bin/sh", "-c", "echo P=$PATH; sleep 5"}, false};
    auto info = host.create("path", std::nullopt, options);
    host.manager->start_command(info.id);
    // Waits for any PATH beginning with a slash, so a round that started too early ends as soon as
    // its program prints and the next can begin. The sleep in the command keeps the program alive
    // while its output is read.
    seen = host.replica_until(info.id, "P=/");
    if (seen.find("P=/srv/login-tools:") == std::string::npos) {
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_NE(seen.find("P=/srv/login-tools:/usr/bin:/bin"), std::string::npos) << seen;
}

TEST(SessionManager, InputBeyondTheBudgetIsRefusedUntilTheOwnerHasWrittenIt) {
  test::TempFolder state;
  Host host(state.path());
  auto info = host.create("busy", std::nullopt);
  host.type(info.id, "sleep 2");
  // Nothing reads the terminal while sleep runs: pastes pile up faster than they are written.
  const core::terminal::PasteInput paste{":" + std::string(8000, 'x') + "\n"};
  std::optional<core::Error> refused;
  // Each paste is 8,002 bytes: a colon, 8,000 letters and a newline. The colon makes the line a
  // shell command that does nothing, so the shell can work through them harmlessly later. At most
  // 100 are sent, 800,200 bytes, and the loop stops at the first refusal.
  for (int i = 0; i < 100 && !refused; ++i) {
    auto sent = host.manager->input_for(info.id, kClient, paste);
    if (!sent.ok()) refused = sent.error();
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message(), "session input buffer is full");
  // What the owner has written gives its bytes back.
  const auto deadline = Clock::now() + 60s;
  bool accepted = false;
  // Sends the same paste until it fits again. It succeeds once sleep has ended and the shell reads
  // on, which lets the terminal take the waiting bytes.
  while (!accepted && Clock::now() < deadline) {
    accepted = host.manager->input_for(info.id, kClient, paste).ok();
    if (!accepted) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(accepted);
}

TEST(SessionManager, SavedTerminalsComeBackOnceAndFinishedOnesAreMarked) {
  test::TempFolder state;
  Host host(state.path());
  // Builds a record as a saved workspace would hold it, in a session bearing the terminal's own
  // id. The startup command lets the test see later whether it was cleared.
  auto record_of = [](std::uint64_t id) {
    core::workspace::TerminalRecord record;
    record.id = id;
    record.group = {id, "saved"};
    record.name = "saved";
    record.size = kSize;
    record.startup_argv = {"/bin/true"};
    return record;
  };
  auto finished = record_of(501);
  finished.managed_run = ok(core::shared::RunId::parse("run_" + std::string(32, 'c')));
  // Written straight into the store, so both terminals are saved but neither has a shell nor
  // appears in the manager's list until create_inner is called for it.
  auto prefilled = host.manager->store()->update([&](core::workspace::WorkspaceState &ws) {
    ws.insert_terminal(record_of(500));
    ws.insert_terminal(finished);
    return core::ok();
  });
  ASSERT_TRUE(prefilled.ok()) << prefilled.error().report();
  auto [lifecycle, ignored] = host.manager->watch_lifecycle();

  // Builds a new request on each call, since the same terminal is asked for twice and a request is
  // consumed by the creation. Clearing the startup command makes it come back as a plain shell.
  auto restore = [&] {
    CreationRequest request;
    request.record = record_of(500);
    request.size = kSize;
    request.record->startup_argv.clear();
    return request;
  };
  auto restored = ok(await(host.manager->create_inner(restore())));
  EXPECT_EQ(restored.id, 500u);
  EXPECT_FALSE(lifecycle.try_recv()); // a saved terminal is not announced as created
  // Terminal 500 is now live, so a second request for its id is refused and the list still holds
  // one entry. Without this, two shells could share one record.
  EXPECT_EQ(await(host.manager->create_inner(restore())).error().message(),
            "terminal 500 already exists");
  EXPECT_EQ(host.manager->list().size(), 1u);

  // A saved managed run without a completion is over: its record is marked and it comes back
  // finished, showing its history, with nothing started.
  CreationRequest over;
  over.record = finished;
  over.size = kSize;
  auto shown = ok(await(host.manager->create_inner(std::move(over))));
  EXPECT_TRUE(shown.exited);
  const auto saved = host.workspace();
  // A reference into `saved`, the snapshot held above; taken straight from host.workspace() it
  // would dangle once the temporary was gone.
  const auto &marked = saved.terminals.at(501);
  ASSERT_TRUE(marked.completion);
  EXPECT_EQ(marked.completion->kind, core::workspace::TerminalCompletionKind::InterruptedUnknown);
  // The record was saved with /bin/true as its startup command. Marking the run as interrupted
  // empties it, so there is nothing left to run again.
  EXPECT_TRUE(marked.startup_argv.empty());
  EXPECT_EQ(host.manager->list().size(), 2u);
}

TEST(SessionManager, SixtyFifthSessionIsRefusedButItsSessionsStillGrow) {
  test::TempFolder state;
  Host host(state.path());
  auto prefilled = host.manager->store()->update([](core::workspace::WorkspaceState &ws) {
           // Ids 100 to 163 make 64 records, each in a session of its own. They exist only in the
           // store, so the refusal below counts saved sessions, not running terminals.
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
  // Joining session 100 adds a terminal but no session, so the limit of 64 does not apply. The
  // group name s100 comes from the saved record, as the request gives none.
  auto joined = await(
      host.manager->create_terminal_with_options({}, std::nullopt, std::nullopt, std::nullopt, 100, kSize));
  ASSERT_TRUE(joined.ok()) << joined.error().report();
  EXPECT_EQ(joined->group.name, "s100");
}

TEST(SessionManager, CreationRefusalsStartNothing) {
  test::TempFolder state;
  // One slot, filled on the next line, for the check at the end. The cases in between use `roomy`,
  // where there are slots to spare, so their refusals come from the arguments and not from the
  // limit.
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
    // The split was built with a terminal id from the other host; it must name one of this host's
    // terminals, so that the conflict with the tab is what gets refused.
    if (options.split) options.split->target = target.id;
    options.label = c.label;
    auto refused = await(roomy.manager->create_terminal_with_options(
        options, std::nullopt, std::nullopt, c.folder, target.id, c.size));
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error().message(), c.message) << c.name;
  }
  // Still only `target`: none of the refused requests left a terminal behind.
  EXPECT_EQ(roomy.manager->list().size(), 1u);

  // Every terminal slot is taken: the limit applies to every creation.
  auto full = await(host.manager->create_terminal_with_options({}, std::nullopt, std::nullopt,
                                                                std::nullopt, info.id, kSize));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message(), "maximum session count reached");
}

TEST(SessionManager, ABurstPastASessionsTabsIsRefusedWithoutStartingAShell) {
  test::TempFolder state;
  // A shell that notes each start before it becomes /bin/sh.
  const fs::path starts = state.path() / "starts";
  const fs::path shell = state.path() / "noting-shell";
  {
    std::ofstream script(shell);
    // Each start appends one line to `starts`, so the line count is the number of starts. The
    // script then becomes /bin/sh with the same arguments, and the terminal behaves as usual.
    script << "#!/bin/sh\necho started >> '" << starts.string() << "'\nexec /bin/sh \"$@\"\n";
  }
  fs::permissions(shell, fs::perms::owner_all);
  Host host(state.path() / "host", 64, shell);
  const auto first = host.create("full", std::nullopt);
  // The session's other 63 tabs, each with a terminal of its own.
  auto filled = host.manager->store()->update([&](core::workspace::WorkspaceState &ws) {
    // Ids 1000 to 1062 make 63 records in the session of `first`. With the tab it already has,
    // that is the 64 checked below.
    for (std::uint64_t id = 1000; id < 1063; ++id) {
      core::workspace::TerminalRecord record;
      record.id = id;
      record.group = first.group;
      record.name = "t";
      record.size = kSize;
      ws.insert_terminal(record);
    }
    return core::ok();
  });
  ASSERT_TRUE(filled.ok()) << filled.error().report();
  ASSERT_EQ(host.workspace().sessions.at(first.group.id).tabs.size(), 64u);
  // Counts the lines written so far. If the file does not exist yet, the first getline fails and
  // the count is 0.
  const auto started = [&] {
    std::ifstream in(starts);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  };
  // The terminal's shell, and any the host started to learn the login PATH.
  const std::size_t before = started();
  ASSERT_GE(before, 1u);

  constexpr int kBurst = 40;
  std::vector<core::Result<core::shared::SessionInfo>> answers;
  {
    // All 40 requests are in flight together on one context. A single thread runs it and each
    // coroutine resumes there, so they can share the `answers` vector without a lock.
    asio::io_context io;
    for (int i = 0; i < kBurst; ++i) {
      // The lambda is passed uncalled: co_spawn keeps it for as long as the coroutine runs, so its
      // captures stay valid after this pass of the loop has ended.
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            answers.push_back(co_await host.manager->create_terminal_with_options(
                {}, std::nullopt, std::nullopt, std::nullopt, first.group.id, kSize));
          },
          asio::detached);
    }
    io.run();
  }
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kBurst));
  for (const auto &answer : answers) {
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().message(),
              fmt::format("session {} has 64 tabs, as many as a session holds", first.group.id));
  }
  EXPECT_EQ(host.manager->list().size(), 1u);
  // The count has not moved, so the requests were turned down before a shell was launched rather
  // than started and then cleaned up.
  EXPECT_EQ(started(), before);
}

TEST(SessionManager, WindowSizeReachesTheShellAndFollowsItsController) {
  test::TempFolder state;
  Host host(state.path());
  auto info = host.create("sized", std::nullopt);
  const TerminalSize wide{120, 40, 8, 16};
  // Sent with true, this report puts the window in control of the size; the one after it, from
  // another window and with false, has no effect until control is released.
  ok(await(host.manager->resize_from_view(info.id, kClient, wide, true)));
  // Another window's view report is ignored while this one controls the size.
  ok(await(host.manager->resize_from_view(info.id, kClient + 1, {90, 30, 8, 16}, false)));
  host.type(info.id, "stty size");
  // stty prints rows before columns, so 120 columns by 40 rows reads as "40 120". The answer comes
  // from the PTY itself, not from what the manager remembers.
  EXPECT_NE(host.replica_until(info.id, "40 120").find("40 120"), std::string::npos);
  // The workspace records the size soon after, off the window's way.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (host.workspace().terminals.at(info.id).size != wide &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(host.workspace().terminals.at(info.id).size, wide);

  host.manager->release_size_control(kClient);
  // The same report that was ignored above now takes effect, because no window controls the size
  // any more: the shell goes on to say 30 rows and 90 columns.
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
    // The needle includes the line's end, so the shell has finished writing the whole line before
    // it is stopped and its history saved.
    host.replica_until(id, "kept-marker-5\r\n");
    ok(await(host.manager->stop(id)));
    host.shutdown();
  }
  // Built over the same state folder but with a home folder of its own, so what it knows of the
  // old terminal comes from the saved state.
  Host again(state.path());
  auto history = again.manager->archive().read(id);
  ASSERT_TRUE(history.ok()) << history.error().report();
  EXPECT_TRUE(history->exited);
  ASSERT_TRUE(history->checkpoint);
  EXPECT_NE(history->checkpoint->find("kept-marker-5"), std::string::npos);
  // Identifiers continue after the saved ones; a session made without a name gets a free
  // random one, its terminal "~/".
  auto unnamed = again.create(std::nullopt, std::nullopt);
  // Archives are files named by terminal id, so an id used again would point a new terminal at the
  // old one's history.
  EXPECT_GT(unnamed.id, id);
  EXPECT_EQ(unnamed.name, "~/");
  EXPECT_NE(unnamed.group.name.find('-'), std::string::npos);
  EXPECT_NE(unnamed.group.name, "kept");
  EXPECT_EQ(again.manager->default_cwd(), fs::canonical(again.home()).string());
}

TEST(SessionManager, ALiveUpgradeRefusesStopCloseAndCreation) {
  test::TempFolder state;
  Host host(state.path());
  auto info = host.create("busy", std::nullopt);
  host.manager->set_upgrading(true);
  const std::string upgrading = "the terminal host is being upgraded; try again in a moment";
  EXPECT_EQ(await(host.manager->stop(info.id)).error().message(), upgrading);
  EXPECT_EQ(await(host.manager->close(info.id)).error().message(), upgrading);
  // try_close reports a close that may not happen now as false, a value, where close answers with
  // an error; hence the dereference here and error() above.
  EXPECT_FALSE(*await(host.manager->try_close(info.id, false)));
  EXPECT_EQ(await(host.manager->create_with_options({}, std::nullopt, std::nullopt, kSize))
                .error()
                .message(),
            upgrading);
  // The refused stop and closes must leave the terminal in place; once the flag is lifted, the
  // same close goes through.
  EXPECT_TRUE(host.manager->find(info.id).ok());
  host.manager->set_upgrading(false);
  ok(await(host.manager->close(info.id)));
}

TEST(SessionManager, AtSixtyFourViewsTheLeastRecentlySavedGivesWay) {
  test::TempFolder state;
  Host host(state.path());
  core::workspace::SavedView view;
  // Fills the table exactly, with w0 to w63, oldest first.
  for (int i = 0; i < 64; ++i) ok(await(host.manager->save_view("w" + std::to_string(i), view)));
  // Saving w0 again makes w1 the least recently saved.
  view.sidebar = true;
  // The view differs from the stored w0 by its sidebar, so this save is a real change and moves w0
  // to the recent end.
  ok(await(host.manager->save_view("w0", view)));
  const auto revision = host.workspace().revision;
  ok(await(host.manager->save_view("w0", view))); // unchanged: nothing written
  EXPECT_EQ(host.workspace().revision, revision);

  // The 65th name. The table stays at 64 by dropping one view: w1, as w0 was saved again after it.
  auto state_after = ok(await(host.manager->save_view("new", view)));
  EXPECT_EQ(state_after.views.size(), 64u);
  EXPECT_TRUE(state_after.views.contains("new"));
  EXPECT_TRUE(state_after.views.contains("w0"));
  EXPECT_FALSE(state_after.views.contains("w1"));
}

TEST(SessionManager, NamesAreTrimmedAndChecked) {
  const struct {
    std::string given;
    // Empty when the name must be refused.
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
  // The limit is counted in bytes, not characters: each of these takes three in UTF-8, and 43 of
  // them make 129, one too many.
  for (int i = 0; i < 43; ++i) wide += "\u20ac"; // 129 bytes in 43 characters
  EXPECT_FALSE(validate_name(wide).ok());
  // Trimming comes before the length check: 128 letters with a space on each side are 130 bytes,
  // yet they pass. The no-break and ideographic spaces are trimmed as well, while a tab inside the
  // name refuses it.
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

TEST(SessionManager, CatalogPublishesOnlyChangesAndSessionsOutliveTheirTerminals) {
  test::TempFolder state;
  Host host(state.path());
  auto info = host.create("lasting", std::nullopt);
  host.manager->refresh_catalog();
  const auto revision = host.manager->settled_catalog()->revision;
  // Nothing has changed since the last refresh, so the revision must stay where it was; watchers
  // comparing revisions would otherwise see a change that is not there.
  host.manager->refresh_catalog();
  EXPECT_EQ(host.manager->settled_catalog()->revision, revision);
  EXPECT_FALSE(host.manager->publish_catalog_metadata()); // unchanged: nothing published

  const auto shells = host.manager->shells();
  ASSERT_EQ(shells.size(), 1u);
  // The map's values are terminal ids, so a shell can be traced back to the terminal it runs in.
  EXPECT_EQ(shells.begin()->second, info.id);

  // The session stays in the workspace after its last terminal closed; a new terminal joins it
  // under its saved name.
  ok(await(host.manager->close(info.id)));
  EXPECT_GT(host.manager->settled_catalog()->revision, revision);
  auto joined = ok(await(host.manager->create_terminal_with_options({}, std::nullopt, std::nullopt,
                                                                    std::nullopt, info.id, kSize)));
  EXPECT_EQ(joined.group, (core::shared::SessionGroup{info.id, "lasting"}));
  EXPECT_EQ(await(host.manager->create_terminal_with_options({}, std::nullopt, std::nullopt,
                                                             std::nullopt, 999, kSize))
                .error()
                .message(),
            "session does not exist");
}

TEST(SessionManager, MovedTabTakesItsTerminalToTheOtherSession) {
  test::TempFolder state;
  Host host(state.path());
  auto a = host.create("alpha", std::nullopt);
  auto b = host.create("beta", std::nullopt);
  // Tabs have ids of their own, separate from those of terminals, so the id is looked up in the
  // saved session.
  const std::uint64_t tab = host.workspace().sessions.at(b.id).tabs.at(0).id;
  core::workspace::Moving what{core::workspace::Moving::Tab{tab}};
  core::workspace::MoveTo to{core::workspace::MoveTo::NewTab{a.id, std::nullopt}};
  auto landing = ok(await(host.manager->move_blocks(what, to)));
  EXPECT_EQ(landing.session, a.id);
  EXPECT_EQ(landing.closed, b.id); // beta lost its only tab
  const auto listed = host.manager->list();
  // The move ends no terminal: both are still listed, though only one session has tabs left.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].group, (core::shared::SessionGroup{a.id, "alpha"}));
  // Terminal ids stay the same across a move. The terminal that started beta keeps b.id and now
  // belongs to alpha, so from here on its id is no longer its session's id.
  EXPECT_EQ(host.workspace().terminals.at(b.id).group.id, a.id);
}

TEST(SessionManager, ManagedTerminalTakesInputFromItsControllerOnly) {
  test::TempFolder state;
  Host host(state.path());
  const std::string run = "run_" + std::string(32, 'a');
  CreationOptions options;
  options.managed_run = ok(core::shared::RunId::parse(run));
  auto info = host.create("managed", std::nullopt, options);
  const std::uint64_t a = 1, b = 2;

  // With no controller set, input is refused from every window, the one that created the terminal
  // included.
  EXPECT_EQ(host.manager->input_for(info.id, a, TextInput{"x"}).error().message(),
            "managed terminal input needs an interactive controller");
  EXPECT_EQ(ok(host.manager->set_managed_control(run, a, true)), a);
  EXPECT_EQ(host.manager->set_managed_control(run, b, true).error().message(),
            "another window controls this terminal");
  // Giving up control is refused too when another window holds it, so one window cannot take it
  // from another by first releasing it.
  EXPECT_EQ(host.manager->set_managed_control(run, b, false).error().message(),
            "another window controls this terminal");
  EXPECT_EQ(host.manager->input_for(info.id, b, TextInput{"x"}).error().message(),
            "managed terminal input needs an interactive controller");
  EXPECT_TRUE(host.manager->input_for(info.id, a, TextInput{"x"}).ok());
  host.manager->release_managed_control(a);
  EXPECT_EQ(ok(host.manager->set_managed_control(run, b, true)), b);
  // The call answers with the controller that results: the window's own id after taking control,
  // and none after giving it up.
  EXPECT_EQ(ok(host.manager->set_managed_control(run, b, false)), std::nullopt);
  EXPECT_EQ(host.manager->set_managed_control("run_" + std::string(32, 'b'), a, true).error().message(),
            "managed terminal is unavailable");
}

TEST(SessionManager, ClipboardFollowsTheLastTypistAndSelectionsAreChecked) {
  test::TempFolder state;
  Host host(state.path());
  auto info = host.create("shared", std::nullopt);
  // Until someone has typed, the clipboard belongs to whichever window asks. Typing by window 1
  // shuts window 2 out, and releasing window 1's typing opens it again.
  EXPECT_TRUE(host.manager->clipboard_belongs_to(info.id, 1));
  EXPECT_TRUE(host.manager->clipboard_belongs_to(info.id, 2));
  host.manager->note_typing(info.id, 1);
  EXPECT_TRUE(host.manager->clipboard_belongs_to(info.id, 1));
  EXPECT_FALSE(host.manager->clipboard_belongs_to(info.id, 2));
  host.manager->release_typing(1);
  EXPECT_TRUE(host.manager->clipboard_belongs_to(info.id, 2));

  // A press with a valid size and cell measures but none of its other fields set, so the refusal
  // concerns the frame it refers to and not its geometry.
  core::terminal::SelectionPress stale;
  stale.pointer.size = kSize;
  stale.pointer.cell_width = 8;
  stale.pointer.cell_height = 16;
  const struct {
    std::string view;
    core::terminal::SelectionEvent event;
    std::optional<std::string> message;
  } cases[] = {
      {"main", core::terminal::SelectionClear{}, std::nullopt},
      {"", core::terminal::SelectionClear{}, "invalid view key"},
      {"a\tb", core::terminal::SelectionClear{}, "invalid view key"},
      {std::string(129, 'v'), core::terminal::SelectionClear{}, "invalid view key"},
      {"main", stale, "invalid selection frame"},
  };
  // The view keys are tried with a plain clear, which is accepted for "main": the refusals of the
  // empty key, the one holding a tab and the one of 129 bytes are therefore about the key itself.
  for (const auto &c : cases) {
    auto selected = host.manager->select(info.id, c.view, c.event);
    if (c.message) {
      ASSERT_FALSE(selected.ok()) << c.view;
      EXPECT_EQ(selected.error().message(), *c.message);
    } else {
      EXPECT_TRUE(selected.ok()) << selected.error().report();
    }
  }
}

TEST(SessionManager, FoldersFollowTheShellAndTheDefaultFolderIsCanonical) {
  test::TempFolder state;
  Host host(state.path());
  fs::create_directories(host.home() / "projects");
  // Stored folders are canonical, while the temporary folder's path may lead through a symbolic
  // link; comparing with the raw path could then fail.
  const std::string canonical_home = fs::canonical(host.home()).string();

  EXPECT_EQ(ok(await(host.manager->set_default_folder("~"))), canonical_home);
  EXPECT_EQ(ok(await(host.manager->set_default_folder("~//projects"))),
            canonical_home + "/projects");
  const auto revision = host.workspace().revision;
  EXPECT_EQ(ok(await(host.manager->set_default_folder("~/projects"))), canonical_home + "/projects");
  // "~/projects" and "~//projects" resolve to the same folder, so setting it again writes nothing
  // and the revision stays.
  EXPECT_EQ(host.workspace().revision, revision);
  // A tilde is expanded alone or before a slash. "~projects" is neither, so it is treated as a
  // path that is not full.
  EXPECT_EQ(await(host.manager->set_default_folder("~projects")).error().message(),
            "The default folder must be a full path, such as /home/you/projects.");
  EXPECT_EQ(await(host.manager->set_default_folder("/no/such/folder")).error().message(),
            "/no/such/folder is not a folder on this host");

  // New sessions start in the default folder; the terminal follows its shell.
  auto info = host.create("here", std::nullopt);
  EXPECT_EQ(host.workspace().terminals.at(info.id).cwd, canonical_home + "/projects");
  // The shell starts in projects, so cd .. brings it to the home folder. The echo runs only if cd
  // succeeded, so once the marker is out the shell has already moved.
  host.type(info.id, "cd .. && echo moved-$((3*3))");
  host.replica_until(info.id, "moved-9");
  EXPECT_EQ(host.manager->terminal_folder(info.id), fs::path(canonical_home));

  EXPECT_EQ(host.manager->set_folder(info.id, "projects").error().message(),
            "name the folder in full, from the host's root");
  EXPECT_EQ(host.manager->set_folder(info.id, "/no/such/folder").error().message(),
            "there is no folder /no/such/folder on this host");
  // This path is full and names an existing folder, so it passes the checks that refused the two
  // before it. What stands in the way is the shell at its prompt, whose own folder counts.
  EXPECT_EQ(host.manager->set_folder(info.id, canonical_home + "/projects/..").error().message(),
            fmt::format("block {} is at its shell's prompt, where it follows the shell: type `cd` there",
                        info.id));
  EXPECT_FALSE(host.manager->terminal_folder(987654));
}

TEST(SessionManager, TheCatalogShowsTheFolderChosenForTheRunningProgram) {
  test::TempFolder state;
  Host host(state.path());
  const fs::path chosen = fs::canonical(host.home()) / "chosen";
  fs::create_directories(chosen);
  auto info = host.create("program", std::nullopt);
  // The subshell replaces itself with sleep, so a program other than the shell stays in front,
  // running in /tmp, for far longer than the test needs.
  host.type(info.id, "(cd /tmp && exec sleep 300)");

  // Accepted once the program is in front of the shell.
  const auto deadline = Clock::now() + 10s;
  // Starts out as an error, so that the assertion after the loop has something to report even if
  // no attempt was made.
  core::Result<fs::path> set = core::Error("not tried");
  while (Clock::now() < deadline) {
    set = host.manager->set_folder(info.id, chosen.string());
    if (set.ok()) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(set.ok()) << set.error().report();
  EXPECT_EQ(*set, chosen);
  std::optional<std::string> shown;
  // An empty optional differs from any string, so the loop also goes on while the list shows no
  // folder. It shares the ten seconds with the loop above.
  while (Clock::now() < deadline && shown != chosen.string()) {
    shown = host.manager->list().at(0).folder;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(shown, chosen.string());
}

TEST(SessionManager, OwnerAnswersDumpsAndForegroundQuestions) {
  test::TempFolder state;
  Host host(state.path());
  auto info = host.create("asked", std::nullopt);
  host.type(info.id, "echo dumped-$((4*4))");
  host.replica_until(info.id, "dumped-16");
  auto text = ok(await(host.manager->dump(info.id, core::shared::dump::DumpFormat::Text)));
  EXPECT_NE(text.find("dumped-16"), std::string::npos);
  // No program is in front of the shell, so the answer is a success holding nothing, not an error.
  EXPECT_EQ(ok(await(host.manager->process_info(info.id))), std::nullopt); // at its prompt
  EXPECT_EQ(await(host.manager->dump(424242, core::shared::dump::DumpFormat::Text)).error().message(),
            "session does not exist");
}

TEST(DescriptorPlan, WantsTwoPerTerminalWithinTheHardLimit) {
  const struct {
    rlim_t open, hard;
    std::uint32_t terminals;
    rlim_t wanted, target;
  } cases[] = {
      {20, 4096, 64, 212, 212},
      {100, 250, 64, 292, 250},
      {20, 1048576, 20000, 40084, 24096},
      {RLIM_INFINITY - 1, RLIM_INFINITY, 64, RLIM_INFINITY, 24096},
  };
  // Wanted is the open count plus two per terminal plus 64: 20 + 128 + 64 = 212. The target is the
  // least of that, the hard limit and 24096, so 292 is cut to 250 and 40084 to 24096. Near
  // RLIM_INFINITY the sum stops at that value instead of wrapping round to a small one.
  for (const auto &c : cases) {
    const DescriptorPlan plan = plan_descriptors(c.open, c.hard, c.terminals);
    EXPECT_EQ(plan.wanted, c.wanted) << c.open;
    EXPECT_EQ(plan.target, c.target) << c.open;
  }
}

TEST(AttentionEvents, NumbersEveryEventAndTellsALaggingWatcherWhatItLost) {
  AttentionEvents events(core::terminal::AttentionEpoch{1});
  const auto now = Clock::now();
  // These take sequences 1 to 3 and are published before anyone watches, so the watcher is not
  // told of them, not even as missed.
  for (int i = 0; i < 3; ++i) events.publish(7, {}, now);
  AttentionReceiver watcher = events.watch();
  // Raised before the watcher came, published after: not for it.
  events.publish(7, {}, now);
  // Together with the one above, 66 events follow the watch, sequences 4 to 69, while 64 are kept.
  // Events 4 and 5 have been pushed out, so the watcher first hears that it missed 2 and then
  // reads on from 6.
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
