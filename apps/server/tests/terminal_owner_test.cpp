// Terminals run end to end: real shells on real PTYs, driven through the owner's handle the way
// the session manager drives them.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/server/terminal_host/sessions/parked_store.h"
#include "apps/server/terminal_host/sessions/screen_dump.h"
#include "apps/server/terminal_host/sessions/session_handle.h"
#include "apps/server/terminal_host/sessions/state_writes.h"
#include "apps/server/terminal_host/sessions/terminal_threads/terminal_threads.h"
#include "apps/server/terminal_host/sessions/terminal_threads/terminal_writes.h"
#include "apps/server/tests/support/await.h"
#include "apps/server/tests/support/broken_file.h"
#include "apps/server/tests/support/pty_helpers.h"

namespace terminal_host::sessions {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::terminal::InputEvent;
using core::terminal::TerminalSize;
using core::terminal::TextInput;
using Clock = std::chrono::steady_clock;

using terminal_host::test::await;

constexpr TerminalSize kSize{80, 24, 8, 16};

// A home without start files, so that login shells start quickly whatever the user's files do.
const std::filesystem::path &empty_home() {
  static const test::TempFolder home;
  return home.path();
}

StartRequest request(std::uint64_t id, SessionConfig config = {}) {
  StartRequest r;
  r.id = id;
  r.size = kSize;
  r.config = std::move(config);
  r.env = {{"HOME", empty_home().string()}};
  return r;
}

std::unique_ptr<SessionTask> start(StartRequest r) {
  auto task = await(SessionTask::start(std::move(r)));
  EXPECT_TRUE(task.ok()) << (task.ok() ? "" : task.error().report());
  return task.ok() ? std::move(*task) : nullptr;
}

// Lets a held startup command run.
void release_startup(SessionTask &task) {
  task.shared()->release_startup.store(true);
  task.commands().wake();
}

std::unique_ptr<SessionTask> start_command(std::uint64_t id, std::vector<std::string> argv) {
  SessionConfig config;
  config.startup_argv = std::move(argv);
  auto task = start(request(id, std::move(config)));
  if (task) release_startup(*task);
  return task;
}

core::Status send_input(SessionTask &task, InputEvent event, std::uint64_t reserve = 1024,
                        std::optional<core::async::OneshotSender<core::Error>> refused = {}) {
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(reserve);
  return task.commands().try_send(
      {SessionCommand::Input{std::move(event), InputReservation(counter, reserve),
                             std::move(refused)}});
}

// Types a line: its text, then the Enter key.
void type(SessionTask &task, std::string text) {
  auto sent = send_input(task, TextInput{std::move(text)});
  ASSERT_TRUE(sent.ok()) << sent.error().report();
  sent = send_input(task, core::terminal::KeyInput{"Enter", std::nullopt, {}, false, false});
  ASSERT_TRUE(sent.ok()) << sent.error().report();
}

using DumpAnswer = core::Result<terminal_engine::ScreenCopy>;

// The text of a dump's answer; none when it was refused or never came.
std::optional<std::string>
text_of(std::optional<DumpAnswer> answer,
        core::shared::dump::DumpFormat format = core::shared::dump::DumpFormat::Text) {
  if (!answer || !answer->ok()) return std::nullopt;
  auto text = render_dump(**answer, format);
  if (!text.ok()) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> dump(SessionTask &task) {
  auto [reply, answer] = core::async::make_oneshot<DumpAnswer>();
  if (!task.commands().try_send({SessionCommand::Dump{std::move(reply)}}).ok()) return std::nullopt;
  return text_of(answer.blocking_recv());
}

// Dumps the screen until it holds `needle` or a minute passes; the last screen.
std::string screen_until(SessionTask &task, const std::string &needle) {
  const auto deadline = Clock::now() + 60s;
  std::string screen;
  while (Clock::now() < deadline) {
    screen = dump(task).value_or("");
    if (screen.find(needle) != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  return screen;
}

// Waits for a published replica that satisfies `done`.
template <class F> PublishedRef replica_until(SessionTask &task, F done) {
  auto receiver = task.watch_replica();
  const auto deadline = Clock::now() + 60s;
  for (;;) {
    PublishedRef current = receiver.get_and_update();
    if (done(*current->snapshot) || Clock::now() >= deadline) return current;
    receiver.wait_changed_for(deadline - Clock::now());
  }
}

void stop(SessionTask &task) {
  auto stopped = await(task.stop_and_join());
  EXPECT_TRUE(stopped.ok()) << stopped.error().report();
}

// The workspace, recent folders and archive as the owner's writes reach them. The first
// `failing_completions` completion writes fail, as a read-only workspace file would.
struct RecordingState : TerminalStateStore, FolderVisits, HistoryArchive {
  core::Status update_terminal_cwd(std::uint64_t, const std::filesystem::path &folder) override {
    return record("cwd " + folder.string());
  }
  core::Status
  update_terminal_program(std::uint64_t,
                          const std::optional<std::vector<std::string>> &argv) override {
    std::string text = "program";
    for (const auto &arg : argv.value_or(std::vector<std::string>{"(none)"}))
      text += " " + arg;
    return record(text);
  }
  core::Status retain_terminal_completion(std::uint64_t,
                                          const core::workspace::TerminalCompletion &c) override {
    std::string text =
        std::string("completion ") +
        (c.kind == core::workspace::TerminalCompletionKind::Stopped ? "stopped" : "finished") +
        " code=" + (c.exit_code ? std::to_string(*c.exit_code) : "-") +
        " signal=" + (c.signal ? std::to_string(*c.signal) : "-");
    std::lock_guard lock(mutex);
    if (failing_completions > 0) {
      --failing_completions;
      calls.push_back("failed " + text);
      return core::Error("the workspace file is read-only");
    }
    calls.push_back(text);
    return core::ok();
  }
  core::Status save(const core::terminal::TerminalSnapshot &snapshot) override {
    {
      std::lock_guard lock(mutex);
      archived.insert_or_assign(snapshot.session_id, snapshot);
    }
    return record("archive exited=" + std::to_string(snapshot.exited));
  }
  core::Result<core::terminal::TerminalSnapshot> read(std::uint64_t id) override {
    std::lock_guard lock(mutex);
    auto it = archived.find(id);
    if (it == archived.end()) return core::Error("terminal history was not saved");
    return it->second;
  }
  void visit_at(const std::filesystem::path &, std::chrono::system_clock::time_point) override {}

  core::Status record(std::string what) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(what));
    return core::ok();
  }
  // Waits up to a minute for a call starting with `prefix`; all calls so far.
  std::vector<std::string> until(const std::string &prefix) {
    const auto deadline = Clock::now() + 60s;
    for (;;) {
      {
        std::lock_guard lock(mutex);
        for (const auto &call : calls) {
          if (call.starts_with(prefix) || Clock::now() >= deadline) return calls;
        }
        if (Clock::now() >= deadline) return calls;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  bool has(const std::string &call) {
    std::lock_guard lock(mutex);
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }

  std::mutex mutex;
  std::vector<std::string> calls;
  std::map<std::uint64_t, core::terminal::TerminalSnapshot> archived;
  int failing_completions = 0;
};

// A terminal whose owner saves into `state` and whose events are on; a startup command runs at
// once.
std::unique_ptr<SessionTask> start_saving(StartRequest r, std::shared_ptr<RecordingState> state) {
  r.links.state_store = state;
  r.links.folder_visits = state;
  r.links.archive = state;
  auto task = start(std::move(r));
  if (task) {
    task->shared()->events_enabled.store(true);
    release_startup(*task);
  }
  return task;
}

struct ShellCase {
  const char *shell;
};

class OwnerLoginShell : public testing::TestWithParam<ShellCase> {};

TEST_P(OwnerLoginShell, StartsInTheFolderWithTheEnvironmentAndEchoesTypedInput) {
  test::TempFolder folder;
  SessionConfig config;
  config.shell = GetParam().shell;
  config.cwd = folder.path();
  StartRequest r = request(1, config);
  r.env.emplace("CALLOVERDINE_PROBE", "probe-value");
  auto task = start(std::move(r));
  ASSERT_TRUE(task);
  const PublishedRef first = task->replica();
  EXPECT_EQ(first->snapshot->revision, 1u);
  EXPECT_FALSE(first->snapshot->exited);
  EXPECT_NE(task->shared()->shell_pid.load(), 0u);

  type(*task, "echo \"[$PWD|$CALLOVERDINE_PROBE|$TERM|$((6*7))]\"");
  const std::string expected = "[" + folder.path().string() + "|probe-value|xterm-256color|42]";
  const std::string screen = screen_until(*task, expected);
  EXPECT_NE(screen.find(expected), std::string::npos) << screen;
  // Publication is throttled: the screen a dump reads may be ahead of the replica for a moment.
  EXPECT_GT(replica_until(*task, [](const auto &s) { return s.revision > 1; })->snapshot->revision,
            1u);
  stop(*task);
}

INSTANTIATE_TEST_SUITE_P(Shells, OwnerLoginShell,
                         testing::Values(ShellCase{"/bin/bash"}, ShellCase{"/bin/sh"}),
                         [](const auto &info) {
                           return std::string(info.param.shell).substr(5);
                         });

class MarkedLoginShell : public testing::TestWithParam<ShellCase> {};

// The start files' command marks reach the engine: a failed command shows as failed until the
// next command starts, and every command end asks for the terminal's places.
TEST_P(MarkedLoginShell, CommandMarksDriveTheTerminalsActivity) {
  test::TempFolder state;
  auto integration =
      shell_integration::ShellIntegration::install(state.path() / "shell-integration");
  ASSERT_TRUE(integration.ok()) << integration.error().report();
  auto places = std::make_shared<std::atomic<int>>(0);
  SessionConfig config;
  config.shell = GetParam().shell;
  config.shell_integration = *integration;
  StartRequest r = request(35, config);
  r.links.request_places = [places](std::uint64_t) { ++*places; };
  auto task = start(std::move(r));
  ASSERT_TRUE(task);

  type(*task, "(exit 3)");
  auto failed = replica_until(*task, [](const auto &s) { return s.activity.command_failed; });
  EXPECT_TRUE(failed->snapshot->activity.command_failed);
  // The request follows in the owner's next turn.
  const auto asked_more_than = [&](int count) {
    for (int i = 0; i < 6000 && places->load() <= count; ++i) std::this_thread::sleep_for(10ms);
    return places->load() > count;
  };
  EXPECT_TRUE(asked_more_than(0));
  const int after_first = places->load();
  type(*task, "sleep 0.3");
  auto started = replica_until(*task, [](const auto &s) { return !s.activity.command_failed; });
  EXPECT_FALSE(started->snapshot->activity.command_failed);
  EXPECT_TRUE(asked_more_than(after_first));
  stop(*task);
}

INSTANTIATE_TEST_SUITE_P(Shells, MarkedLoginShell,
                         testing::Values(ShellCase{"/bin/bash"}, ShellCase{"/usr/bin/zsh"}),
                         [](const auto &info) {
                           const std::string shell = info.param.shell;
                           return shell.substr(shell.rfind('/') + 1);
                         });

TEST(TerminalOwner, ResizeReachesTheProgram) {
  SessionConfig config;
  config.shell = "/bin/sh";
  auto task = start(request(2, config));
  ASSERT_TRUE(task);
  ASSERT_TRUE(task->commands().try_send({SessionCommand::Resize{{100, 30, 8, 16}}}).ok());
  type(*task, "stty size");
  EXPECT_NE(screen_until(*task, "30 100").find("30 100"), std::string::npos);
  EXPECT_EQ(replica_until(*task, [](const auto &s) { return s.size.cols == 100; })->snapshot->size,
            (TerminalSize{100, 30, 8, 16}));
  stop(*task);
}

TEST(TerminalOwner, AnInvalidSizeChangesNothingAndTheTerminalGoesOn) {
  SessionConfig config;
  config.shell = "/bin/sh";
  auto task = start(request(3, config));
  ASSERT_TRUE(task);
  ASSERT_TRUE(task->commands().try_send({SessionCommand::Resize{{1, 0, 8, 16}}}).ok());
  type(*task, "stty size");
  EXPECT_NE(screen_until(*task, "24 80").find("24 80"), std::string::npos);
  EXPECT_TRUE(task->check_running().ok());
  stop(*task);
}

TEST(TerminalOwner, ReportsTheShellsExitCode) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::int32_t> code;
  };
  for (const Case &c : {Case{{"sh", "-c", "exit 7"}, 7}, Case{{"sh", "-c", "exit 0"}, 0},
                        Case{{"sh", "-c", "kill -9 $$"}, std::nullopt}}) {
    auto task = start_command(4, c.argv);
    ASSERT_TRUE(task);
    auto last = replica_until(*task, [](const auto &s) { return s.exited; });
    EXPECT_TRUE(last->snapshot->exited) << c.argv[2];
    EXPECT_EQ(last->snapshot->exit_code, c.code) << c.argv[2];
    EXPECT_EQ(task->shared()->shell_pid.load(), 0u);
    EXPECT_FALSE(task->check_running().ok());
    stop(*task);
  }
}

TEST(TerminalOwner, CloseKillsAProgramThatIgnoresHangUp) {
  auto task = start_command(5, {"sh", "-c", "trap '' HUP; echo ready; while :; do sleep 1; done"});
  ASSERT_TRUE(task);
  ASSERT_NE(screen_until(*task, "ready").find("ready"), std::string::npos);
  const pid_t pid = static_cast<pid_t>(task->shared()->shell_pid.load());
  ASSERT_GT(pid, 0);
  stop(*task);
  EXPECT_TRUE(test::process_ended(pid));
}

TEST(TerminalOwner, ABackgroundJobInItsOwnGroupEndsWithTheShell) {
  SessionConfig config;
  config.shell = "/bin/bash";
  auto task = start(request(6, config));
  ASSERT_TRUE(task);
  type(*task, "set -m; sleep 300 & echo \"job$((1+1))=$!=\"");
  const std::string screen = screen_until(*task, "job2=");
  const auto at = screen.find("job2=");
  ASSERT_NE(at, std::string::npos) << screen;
  const pid_t job = std::stoi(screen.substr(at + 5));
  ASSERT_GT(job, 0);
  ASSERT_NE(::getpgid(job), ::getpgid(static_cast<pid_t>(task->shared()->shell_pid.load())));
  stop(*task);
  EXPECT_TRUE(test::process_ended(job));
}

TEST(TerminalOwner, AStopEndsTheProgramButKeepsTheTerminal) {
  auto task = start_command(7, {"sh", "-c", "echo running; sleep 300"});
  ASSERT_TRUE(task);
  ASSERT_NE(screen_until(*task, "running").find("running"), std::string::npos);
  task->shared()->retained_stop.stop_requested.store(true);
  task->commands().wake();
  auto last = replica_until(*task, [](const auto &s) { return s.exited; });
  EXPECT_TRUE(last->snapshot->exited);
  // The stop is done once the program's session is gone, which the shell's exit can precede by
  // a turn: a minute at most.
  bool done = false;
  for (int i = 0; i < 6000 && !done; ++i) {
    done = task->shared()->retained_stop.stop_done.load();
    if (!done) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(done);
  // The owner is still there: it answers a dump showing the program's last output.
  EXPECT_NE(dump(*task).value_or("").find("running"), std::string::npos);
  stop(*task);
}

TEST(TerminalOwner, RefusedInputIsReportedAndTheTerminalGoesOn) {
  SessionConfig config;
  config.shell = "/bin/sh";
  auto task = start(request(8, config));
  ASSERT_TRUE(task);
  struct Case {
    InputEvent event;
    std::uint64_t reserve;
    const char *error;
  };
  for (Case &c : std::vector<Case>{
           {TextInput{std::string(64, 'x')}, 8, "encoded input exceeded reservation"},
           {TextInput{"echo a\rrm -rf x"}, 1024, "control character in committed text"},
           {core::terminal::KeyInput{"NoSuchKey", std::nullopt, {}, false, false}, 1024, "unsupported key name"}}) {
    auto [refused, reason] = core::async::make_oneshot<core::Error>();
    ASSERT_TRUE(send_input(*task, c.event, c.reserve, std::move(refused)).ok());
    auto error = reason.blocking_recv();
    ASSERT_TRUE(error);
    EXPECT_NE(error->report().find(c.error), std::string::npos) << error->report();
  }
  type(*task, "echo still-$((1+1))");
  EXPECT_NE(screen_until(*task, "still-2").find("still-2"), std::string::npos);
  stop(*task);
}

TEST(TerminalOwner, OnlyAViewedReplicaCarriesTheCheckpointText) {
  SessionConfig config;
  config.shell = "/bin/sh";
  auto task = start(request(9, config));
  ASSERT_TRUE(task);
  type(*task, "echo one");
  auto unviewed = replica_until(*task, [](const auto &s) { return s.revision > 1; });
  EXPECT_FALSE(unviewed->snapshot->checkpoint);
  {
    Viewer viewer = task->attach();
    auto viewed = replica_until(*task, [](const auto &s) { return s.checkpoint != nullptr; });
    ASSERT_TRUE(viewed->snapshot->checkpoint);
    EXPECT_NE(viewed->snapshot->checkpoint->find("one"), std::string::npos);
  }
  auto left = replica_until(*task, [](const auto &s) { return s.checkpoint == nullptr; });
  EXPECT_FALSE(left->snapshot->checkpoint);
  stop(*task);
}

// A flood of output spaces the publications out; once it stops, with nothing else to wake the
// owner, the screen it left is published all the same, whole and with the oldest history let go.
TEST(TerminalOwner, AFloodOfOutputEndsOnItsFinalScreen) {
  SessionConfig config;
  config.shell = "/bin/sh";
  auto task = start(request(31, config));
  ASSERT_TRUE(task);
  Viewer viewer = task->attach();
  ASSERT_TRUE(send_input(*task, core::terminal::FocusInput{true}).ok());
  // The mark is computed by the shell, so the typed line never shows it; the program then stays
  // silent.
  type(*task, "seq 1 200000; printf 'flood-%s' $((6*7)); sleep 600");
  const std::string end = "199999\r\n200000\r\nflood-42";
  auto last = replica_until(*task, [&](const auto &s) {
    return s.checkpoint && s.checkpoint->find(end) != std::string::npos;
  });
  ASSERT_TRUE(last->snapshot->checkpoint);
  const std::string &text = *last->snapshot->checkpoint;
  EXPECT_NE(text.find(end), std::string::npos)
      << text.substr(text.size() - std::min<std::size_t>(text.size(), 400));
  // The scrollback holds its limit, not the whole flood.
  EXPECT_EQ(text.find("\n1\r\n"), std::string::npos);
  // What it holds came in order, no line lost or doubled, though output was read ahead while
  // publications were made.
  std::size_t at = text.find(end) + end.size() - std::string_view("\r\nflood-42").size();
  std::uint64_t expected = 200000;
  std::size_t lines = 0;
  while (at > 0) {
    const std::size_t start = text.rfind("\r\n", at - 1);
    const std::size_t from = start == std::string::npos ? 0 : start + 2;
    const std::string line = text.substr(from, at - from);
    if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) break;
    ASSERT_EQ(line, std::to_string(expected)) << "after " << lines << " lines";
    --expected;
    ++lines;
    if (start == std::string::npos) break;
    at = start;
  }
  EXPECT_GT(lines, 10000u);
  stop(*task);
}

TEST(TerminalOwner, ProcessInfoNamesTheForegroundProgram) {
  auto ask = [](SessionTask &task) {
    auto [reply, answer] = core::async::make_oneshot<std::optional<core::shared::ProcessInfo>>();
    EXPECT_TRUE(task.commands().try_send({SessionCommand::ProcessInfo{std::move(reply)}}).ok());
    return answer.blocking_recv().value_or(std::nullopt);
  };
  SessionConfig config;
  config.shell = "/bin/sh";
  test::TempFolder folder;
  config.cwd = folder.path();
  auto task = start(request(10, config));
  ASSERT_TRUE(task);
  type(*task, "echo at-prompt-$((1+1))");
  ASSERT_NE(screen_until(*task, "at-prompt-2").find("at-prompt-2"), std::string::npos);
  EXPECT_FALSE(ask(*task)); // the shell at its prompt
  type(*task, "sleep 300");
  std::optional<core::shared::ProcessInfo> info;
  for (int i = 0; i < 6000 && !((info = ask(*task)) && info->name == "sleep"); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "sleep");
  EXPECT_EQ(info->user, ::getuid());
  EXPECT_EQ(info->cwd, folder.path().string());
  stop(*task);
}

// What a terminal thread is held by, and seen by, while a dump is copied (see the test below).
struct DumpOnSharedThread {
  std::latch holding{1};
  std::latch release{1};
  std::latch observed{1};
  std::optional<core::async::OneshotReceiver<DumpAnswer>> large;
  std::optional<core::async::OneshotReceiver<DumpAnswer>> small;
  std::optional<DumpAnswer> large_answer;
  std::optional<DumpAnswer> small_answer;
  bool large_answered_first = false;
};

// Holds the thread it runs on until released: what the terminals of that thread are asked
// meanwhile waits in their queues.
asio::awaitable<void> hold_thread(std::shared_ptr<DumpOnSharedThread> seen) {
  seen->holding.count_down();
  seen->release.wait();
  co_return;
}

// Runs on the same thread once it is released, turn after turn, until the small terminal has
// answered: whether the large one had answered by then.
asio::awaitable<void> observe_answers(std::shared_ptr<DumpOnSharedThread> seen) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  for (int turn = 0; turn < 100000 && !seen->small_answer; ++turn) {
    if (!seen->large_answer) seen->large_answer = seen->large->try_recv();
    seen->small_answer = seen->small->try_recv();
    if (seen->small_answer && seen->large_answer) seen->large_answered_first = true;
    if (!seen->small_answer) co_await asio::post(executor, asio::use_awaitable);
  }
  seen->observed.count_down();
}

// Queues `job` on the terminal thread that `turns` spawns ago took a job: the threads are taken
// in turn.
void spawn_after(std::size_t turns, terminal_threads::TerminalJob job) {
  for (std::size_t i = 1; i < turns; ++i) {
    ASSERT_TRUE(terminal_threads::spawn([]() -> asio::awaitable<void> { co_return; }).ok());
  }
  ASSERT_TRUE(terminal_threads::spawn(std::move(job)).ok());
}

// The largest screen is copied for its dump a slice at a time, between which the thread's other
// terminals have their turns: a dump asked of a small terminal on the same thread right after is
// answered first, and the large dump is still the whole screen. (Copied in one go, the large
// screen held the thread, and the small terminal's answer waited behind it.)
TEST(TerminalDumps, ATerminalOnTheSameThreadIsServedWhileTheLargestScreenIsCopied) {
  const std::size_t threads = terminal_threads::pool().size();
  SessionConfig large_config;
  large_config.startup_argv = {"sh", "-c", "printf '\\033#8'; exec cat"};
  StartRequest large_request = request(80, large_config);
  large_request.size = {1000, 500, 8, 16};
  auto large = start(std::move(large_request));
  ASSERT_TRUE(large);
  release_startup(*large);
  // The next terminal on the large one's thread: one job on each other thread first.
  for (std::size_t i = 1; i < threads; ++i)
    ASSERT_TRUE(terminal_threads::spawn([]() -> asio::awaitable<void> { co_return; }).ok());
  auto small = start_command(81, {"sh", "-c", "exec cat"});
  ASSERT_TRUE(small);
  const std::string rows(1000, 'E');
  ASSERT_NE(screen_until(*large, rows).find(rows), std::string::npos);

  auto seen = std::make_shared<DumpOnSharedThread>();
  spawn_after(threads, [seen]() -> asio::awaitable<void> { return hold_thread(seen); });
  seen->holding.wait();
  auto [large_reply, large_answer] = core::async::make_oneshot<DumpAnswer>();
  auto [small_reply, small_answer] = core::async::make_oneshot<DumpAnswer>();
  seen->large.emplace(std::move(large_answer));
  seen->small.emplace(std::move(small_answer));
  ASSERT_TRUE(large->commands().try_send({SessionCommand::Dump{std::move(large_reply)}}).ok());
  ASSERT_TRUE(small->commands().try_send({SessionCommand::Dump{std::move(small_reply)}}).ok());
  spawn_after(threads, [seen]() -> asio::awaitable<void> { return observe_answers(seen); });
  seen->release.count_down();
  seen->observed.wait();

  ASSERT_TRUE(seen->small_answer) << "the small terminal never answered";
  EXPECT_FALSE(seen->large_answered_first)
      << "the large screen's copy held the thread until it was whole";
  std::optional<DumpAnswer> answered = std::move(seen->large_answer);
  if (!answered) answered = seen->large->blocking_recv();
  const std::string text = text_of(std::move(answered)).value_or("");
  std::string whole = rows;
  for (int row = 1; row < 500; ++row)
    whole += "\n" + rows;
  EXPECT_TRUE(text == whole) << "the dump is not the whole screen: " << text.size() << " bytes";
  stop(*small);
  stop(*large);
}

TEST(TerminalCompletion, IsSavedWithTheFinalScreenAndTriedAgainUntilItIsKept) {
  auto state = std::make_shared<RecordingState>();
  state->failing_completions = 1;
  SessionConfig config;
  config.startup_argv = {"sh", "-c", "echo bye; exit 3"};
  auto task = start_saving(request(30, config), state);
  ASSERT_TRUE(task);
  auto last = replica_until(*task, [](const auto &s) { return s.exited; });
  EXPECT_EQ(last->snapshot->exit_code, 3);
  // The failed write is not taken as saved: a second one follows after a pause.
  const auto calls = state->until("completion finished");
  EXPECT_TRUE(state->has("failed completion finished code=3 signal=-")) << calls.size();
  EXPECT_TRUE(state->has("completion finished code=3 signal=-"));
  EXPECT_TRUE(state->has("archive exited=1"));
  stop(*task);
}

TEST(TerminalCompletion, AStoppedProgramIsRecordedAsStopped) {
  auto state = std::make_shared<RecordingState>();
  SessionConfig config;
  config.startup_argv = {"sh", "-c", "echo running; sleep 300"};
  auto task = start_saving(request(31, config), state);
  ASSERT_TRUE(task);
  ASSERT_NE(screen_until(*task, "running").find("running"), std::string::npos);
  task->shared()->retained_stop.stop_requested.store(true);
  task->commands().wake();
  state->until("completion");
  EXPECT_TRUE(state->has("completion stopped code=- signal=1"));
  stop(*task);
}

TEST(TerminalCompletion, AClosedTerminalRecordsNone) {
  auto state = std::make_shared<RecordingState>();
  auto task = start_saving(request(32, {}), state);
  ASSERT_TRUE(task);
  stop(*task);
  for (const auto &call : state->calls)
    EXPECT_FALSE(call.starts_with("completion")) << call;
}

TEST(ForegroundSampling, SavesTheShellsFolderAndAProgramSeenTwice) {
  auto state = std::make_shared<RecordingState>();
  test::TempFolder folder;
  SessionConfig config;
  config.shell = "/bin/bash";
  auto task = start_saving(request(33, config), state);
  ASSERT_TRUE(task);
  type(*task, "cd " + folder.path().string());
  state->until("cwd " + folder.path().string());
  EXPECT_TRUE(state->has("cwd " + folder.path().string()));

  type(*task, "sleep 300");
  state->until("program sleep");
  EXPECT_TRUE(state->has("program sleep 300"));
  auto shown = replica_until(*task, [](const auto &s) { return s.program == "sleep"; });
  EXPECT_EQ(shown->snapshot->program, "sleep");
  EXPECT_NE(task->shared()->foreground_pid.load(), 0u);
  stop(*task);
}

TEST(TerminalAttention, BellsRungTogetherMakeOneEvent) {
  struct Seen {
    std::mutex mutex;
    std::vector<bool> events; // true: a program's request
  };
  auto seen = std::make_shared<Seen>();
  SessionConfig config;
  config.shell = "/bin/sh";
  StartRequest r = request(34, config);
  r.links.attention = [seen](std::uint64_t, auto attention, Instant) {
    std::lock_guard lock(seen->mutex);
    seen->events.push_back(attention.has_value());
  };
  auto task = start_saving(std::move(r), std::make_shared<RecordingState>());
  ASSERT_TRUE(task);
  type(*task, "printf '\\a\\a'; echo rang-$((1+1))");
  ASSERT_NE(screen_until(*task, "rang-2").find("rang-2"), std::string::npos);
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->events, std::vector<bool>{false});
  }
  stop(*task);
}

// Waits up to a minute for the terminal's parked flag to read `parked`.
bool parked_becomes(SessionTask &task, bool parked) {
  for (int i = 0; i < 6000; ++i) {
    if (task.shared()->parked.load() == parked) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(TerminalParking, AQuietTerminalParksAndWakesOnInputWithTheSameScreen) {
  SessionConfig config;
  config.shell = "/bin/sh";
  config.park_delay = 300ms;
  auto task = start(request(40, config));
  ASSERT_TRUE(task);
  type(*task, "printf '\\033]2;parked title\\007'; echo \"hello-$((6*7))\"");
  ASSERT_NE(screen_until(*task, "hello-42").find("hello-42"), std::string::npos);
  ASSERT_TRUE(parked_becomes(*task, false));
  const std::string before = dump(*task).value_or("");

  ASSERT_TRUE(parked_becomes(*task, true));
  EXPECT_FALSE(task->replica()->snapshot->checkpoint);
  {
    // A viewer gets the whole text without the terminal leaving its parked state.
    Viewer viewer = task->attach();
    auto viewed = replica_until(*task, [](const auto &s) { return s.checkpoint != nullptr; });
    ASSERT_TRUE(viewed->snapshot->checkpoint);
    EXPECT_NE(viewed->snapshot->checkpoint->find("hello-42"), std::string::npos);
    EXPECT_TRUE(task->shared()->parked.load());
  }
  auto left = replica_until(*task, [](const auto &s) { return s.checkpoint == nullptr; });
  EXPECT_FALSE(left->snapshot->checkpoint);
  EXPECT_TRUE(task->shared()->parked.load());

  // A command wakes it; the rebuilt screen is the one it had.
  EXPECT_EQ(dump(*task).value_or(""), before);
  EXPECT_FALSE(task->shared()->parked.load());
  EXPECT_EQ(task->replica()->snapshot->title, "parked title");
  type(*task, "echo after-$((2+3))");
  EXPECT_NE(screen_until(*task, "after-5").find("after-5"), std::string::npos);
  stop(*task);
}

// A full-screen program whose terminal was parked meanwhile still finds the cursor it saved:
// leaving the alternate screen and DECRC put it back, not in the top-left corner.
TEST(TerminalParking, AProgramsSavedCursorSurvivesAPark) {
  SessionConfig config;
  config.startup_argv = {"sh", "-c",
                         "printf 'shell\\033[5;10H\\033[1m\\0337\\033[?1049h\\033[Hfull "
                         "screen'; read line; printf '\\033[?1049l\\0338X\\033[?1049h\\033["
                         "?1049lY\\033[m'; sleep 300"};
  config.park_delay = 200ms;
  auto task = start(request(42, config));
  ASSERT_TRUE(task);
  release_startup(*task);
  ASSERT_NE(screen_until(*task, "full screen").find("full screen"), std::string::npos);
  ASSERT_TRUE(parked_becomes(*task, true));

  // The program reads a line and goes on as it would after any pause.
  ASSERT_TRUE(send_input(*task, core::terminal::KeyInput{"Enter", std::nullopt, {}, false, false}).ok());
  const std::string screen = screen_until(*task, "XY");
  EXPECT_NE(screen.find("shell"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("full screen"), std::string::npos) << screen;
  // The text dump leaves out blank rows at the top; the HTML one keeps every row, and the style.
  auto [reply, answer] = core::async::make_oneshot<DumpAnswer>();
  ASSERT_TRUE(task->commands().try_send({SessionCommand::Dump{std::move(reply)}}).ok());
  const std::string page =
      text_of(answer.blocking_recv(), core::shared::dump::DumpFormat::Html).value_or("");
  // The fifth row begins after the fourth row break.
  std::size_t start = 0;
  for (int i = 0; i < 4 && start != std::string::npos; ++i) start = page.find("<br>", start + 1);
  ASSERT_NE(start, std::string::npos) << page;
  const std::string fifth = page.substr(start, page.find("<br>", start + 4) - start);
  // Nine blanks, then X and Y in the bold the program had saved with the cursor.
  EXPECT_NE(fifth.find("\">         </span>"), std::string::npos) << page;
  EXPECT_NE(fifth.find("font-weight:bold\">XY</span>"), std::string::npos) << page;
  stop(*task);
}

TEST(TerminalParking, AParkedTerminalWakesOnOutput) {
  SessionConfig config;
  config.startup_argv = {"sh", "-c", "echo started; sleep 1; echo woke-$((1+1)); sleep 300"};
  config.park_delay = 200ms;
  auto task = start(request(41, config));
  ASSERT_TRUE(task);
  release_startup(*task);
  ASSERT_TRUE(parked_becomes(*task, true));
  // Nothing but the program's output can wake it now.
  ASSERT_TRUE(parked_becomes(*task, false));
  const std::string screen = screen_until(*task, "woke-2");
  EXPECT_NE(screen.find("started"), std::string::npos) << screen;
  EXPECT_NE(screen.find("woke-2"), std::string::npos) << screen;
  stop(*task);
}

TEST(TerminalParking, AViewedTerminalNeverParks) {
  SessionConfig config;
  config.shell = "/bin/sh";
  config.park_delay = 100ms;
  auto task = start(request(42, config));
  ASSERT_TRUE(task);
  Viewer viewer = task->attach();
  for (int i = 0; i < 50; ++i) {
    EXPECT_FALSE(task->shared()->parked.load());
    std::this_thread::sleep_for(10ms);
  }
  stop(*task);
}

TEST(TerminalParking, AStoppedTerminalStaysParkedOnItsFinalScreen) {
  auto state = std::make_shared<RecordingState>();
  SessionConfig config;
  config.startup_argv = {"sh", "-c", "echo final-$((3*3)); sleep 300"};
  config.park_delay = 200ms;
  auto task = start_saving(request(43, config), state);
  ASSERT_TRUE(task);
  ASSERT_NE(screen_until(*task, "final-9").find("final-9"), std::string::npos);
  task->shared()->retained_stop.stop_requested.store(true);
  task->commands().wake();
  replica_until(*task, [](const auto &s) { return s.exited; });
  // Once its completion is kept and its output has ended, the exited terminal parks; the stop
  // that is done does not wake it, so a viewer is served from the parked checkpoint.
  ASSERT_TRUE(parked_becomes(*task, true));
  Viewer viewer = task->attach();
  auto viewed = replica_until(*task, [](const auto &s) { return s.checkpoint != nullptr; });
  ASSERT_TRUE(viewed->snapshot->checkpoint);
  EXPECT_NE(viewed->snapshot->checkpoint->find("final-9"), std::string::npos);
  EXPECT_TRUE(task->shared()->parked.load());
  stop(*task);
}

// The checkpoint text a viewer is served: attaches one, waits for a replica with a checkpoint.
std::string viewed_checkpoint(SessionTask &task) {
  Viewer viewer = task.attach();
  auto viewed = replica_until(task, [](const auto &s) { return s.checkpoint != nullptr; });
  return viewed->snapshot->checkpoint ? *viewed->snapshot->checkpoint : "";
}

TEST(TerminalParking, AHundredTerminalsParkIntoTheStoreAndWakeWithTheirScreens) {
  constexpr int kTerminals = 100;
  std::vector<std::unique_ptr<SessionTask>> tasks;
  for (int i = 0; i < kTerminals; ++i) {
    SessionConfig config;
    const std::string first = std::to_string(i * 1000 + 101);
    const std::string last = std::to_string(i * 1000 + 500);
    config.startup_argv = {"sh", "-c", "seq " + first + " " + last + "; echo done-" + last +
                                           "; exec sleep 3600"};
    config.park_delay = 500ms;
    auto task = start(request(1000 + i, config));
    ASSERT_TRUE(task);
    release_startup(*task);
    tasks.push_back(std::move(task));
  }
  // Each screen and its scrollback as a viewer of the live terminal sees them.
  std::vector<std::string> live(kTerminals);
  for (int i = 0; i < kTerminals; ++i) {
    const std::string done = "done-" + std::to_string(i * 1000 + 500);
    ASSERT_NE(screen_until(*tasks[i], done).find(done), std::string::npos);
    live[i] = viewed_checkpoint(*tasks[i]);
    ASSERT_NE(live[i].find(std::to_string(i * 1000 + 101)), std::string::npos)
        << "the scrollback holds the first line";
  }
  for (auto &task : tasks) ASSERT_TRUE(parked_becomes(*task, true));
  auto store = parked_store::store();
  ASSERT_TRUE(store);
  terminal_threads::write([] {}).blocking_recv();
  const std::uint64_t parked_disk = store->disk_bytes();
  EXPECT_GE(parked_disk, kTerminals * parked_store::kPage);

  // Served from the store while parked, then rebuilt: the same text both times.
  for (int i = 0; i < kTerminals; ++i) {
    EXPECT_EQ(viewed_checkpoint(*tasks[i]), live[i]) << "terminal " << i;
    EXPECT_TRUE(tasks[i]->shared()->parked.load());
  }
  std::vector<Viewer> viewers; // kept, so that no terminal parks again
  for (int i = 0; i < kTerminals; ++i) {
    ASSERT_TRUE(dump(*tasks[i])); // a command wakes it
    EXPECT_FALSE(tasks[i]->shared()->parked.load());
    viewers.push_back(tasks[i]->attach());
    auto viewed = replica_until(*tasks[i], [](const auto &s) { return s.checkpoint != nullptr; });
    ASSERT_TRUE(viewed->snapshot->checkpoint);
    EXPECT_EQ(*viewed->snapshot->checkpoint, live[i]) << "terminal " << i;
  }
  // Woken terminals' pages are punched out of the file.
  terminal_threads::write([] {}).blocking_recv();
  EXPECT_LT(store->disk_bytes(), parked_disk / 4);

  for (auto &task : tasks) {
    task->shared()->close_requested.store(true);
    task->commands().wake();
  }
  for (auto &task : tasks) EXPECT_TRUE(await(task->join()).ok());
}

TEST(TerminalParking, ATerminalWhoseCheckpointCannotBeReadStaysParkedAndWakesLater) {
  SessionConfig config;
  config.shell = "/bin/sh";
  config.park_delay = 200ms;
  auto task = start(request(44, config));
  ASSERT_TRUE(task);
  type(*task, "echo \"kept-$((6*7))\"");
  ASSERT_NE(screen_until(*task, "kept-42").find("kept-42"), std::string::npos);
  const std::string before = dump(*task).value_or("");
  ASSERT_TRUE(parked_becomes(*task, true));
  auto store = parked_store::store();
  ASSERT_TRUE(store);

  std::optional<core::async::OneshotReceiver<DumpAnswer>> answer;
  {
    test::BrokenFile broken(store->fd(), test::BrokenFile::Fail::Reads);
    auto [reply, receiver] = core::async::make_oneshot<DumpAnswer>();
    ASSERT_TRUE(task->commands().try_send({SessionCommand::Dump{std::move(reply)}}).ok());
    answer.emplace(std::move(receiver));
    std::this_thread::sleep_for(300ms);
    // The restore failed: the terminal stays parked with its record, the command waits.
    EXPECT_TRUE(task->shared()->parked.load());
    EXPECT_FALSE(answer->try_recv());
  }
  // The next try succeeds and serves the waiting command with the very same screen.
  EXPECT_EQ(text_of(answer->blocking_recv()).value_or(""), before);
  EXPECT_FALSE(task->shared()->parked.load());
  type(*task, "echo after-$((2+3))");
  EXPECT_NE(screen_until(*task, "after-5").find("after-5"), std::string::npos);
  stop(*task);
}

TEST(TerminalParking, AClosedTerminalWhoseCheckpointCannotBeReadStillEnds) {
  SessionConfig config;
  config.shell = "/bin/sh";
  config.park_delay = 200ms;
  auto task = start(request(45, config));
  ASSERT_TRUE(task);
  const pid_t pid = static_cast<pid_t>(task->shared()->shell_pid.load());
  ASSERT_TRUE(parked_becomes(*task, true));
  auto store = parked_store::store();
  ASSERT_TRUE(store);
  test::BrokenFile broken(store->fd(), test::BrokenFile::Fail::Reads);
  // A command wakes it; the restore fails and the owner waits to try again.
  auto [reply, answer] = core::async::make_oneshot<DumpAnswer>();
  ASSERT_TRUE(task->commands().try_send({SessionCommand::Dump{std::move(reply)}}).ok());
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(task->shared()->parked.load());
  // A close keeps nothing, so a checkpoint that still cannot be read does not hold it up: the
  // terminal and its shell end, and the waiting command is dropped unanswered.
  task->shared()->close_requested.store(true);
  task->commands().wake();
  EXPECT_TRUE(await(task->join()).ok());
  EXPECT_TRUE(test::process_ended(pid));
  EXPECT_FALSE(answer.blocking_recv());
}

// A program piles 10,000,000 combining marks (20 MB) onto one cell, then prints DONE: the
// terminal lives through them and shows what came after, then parks, serves its checkpoint and
// a dump, while a terminal on the same thread echoes what is typed into it. Under
// AddressSanitizer on a busy machine the echo comes within a second or two; a terminal thread
// stalled by the marks took far longer than the bound.
TEST(TerminalParking, ATerminalThatPiledMarksOntoOneCellShowsWhatCameAfterAndParks) {
  constexpr auto kEchoBound = 15s;
  test::TempFolder folder;
  const std::filesystem::path marks = folder.path() / "marks";
  {
    std::string text;
    text.reserve(20'000'000);
    for (int i = 0; i < 10'000'000; ++i) text += "\xcc\x81"; // U+0301
    std::ofstream(marks, std::ios::binary) << text;
  }
  SessionConfig piling_config;
  piling_config.startup_argv = {"sh", "-c",
                                "printf a; cat '" + marks.string() +
                                    "'; echo; echo DO''NE; exec sleep 3600"};
  piling_config.park_delay = 300ms;
  auto piling = start(request(60, piling_config)); // held until released below
  ASSERT_TRUE(piling);
  // Terminals take the threads in turn: one on each other thread, then the echoing one, which
  // shares the piling terminal's thread.
  std::vector<std::unique_ptr<SessionTask>> others;
  for (std::size_t i = 1; i < terminal_threads::pool().size(); ++i) {
    others.push_back(start_command(61 + i, {"sh", "-c", "exec sleep 3600"}));
    ASSERT_TRUE(others.back());
  }
  SessionConfig echo_config;
  echo_config.shell = "/bin/sh";
  auto echoing = start(request(60 + terminal_threads::pool().size() + 1, echo_config));
  ASSERT_TRUE(echoing);
  auto slowest_echo = [&](const std::string &tag) {
    const auto typed = Clock::now();
    type(*echoing, "echo " + tag + "-$((6*7))");
    EXPECT_NE(screen_until(*echoing, tag + "-42").find(tag + "-42"), std::string::npos);
    return Clock::now() - typed;
  };
  slowest_echo("ready"); // its shell has started

  release_startup(*piling);
  Clock::duration slowest{};
  for (int round = 0; round < 3; ++round)
    slowest = std::max(slowest, slowest_echo("beside-" + std::to_string(round)));
  EXPECT_LT(slowest, kEchoBound) << "the slowest echo took "
                                 << std::chrono::duration<double>(slowest).count() << " s";

  // The terminal lives through the marks and shows what came after them.
  std::string screen;
  for (const auto deadline = Clock::now() + 240s;
       screen.find("DONE") == std::string::npos && Clock::now() < deadline;) {
    std::this_thread::sleep_for(200ms);
    const auto dumped = dump(*piling);
    ASSERT_TRUE(dumped) << "the terminal did not answer its dump";
    screen = *dumped;
  }
  ASSERT_NE(screen.find("DONE"), std::string::npos) << "the marks never ended on the screen";

  // Quiet now, it parks; a viewer is served its checkpoint, a dump wakes it with the same text.
  ASSERT_TRUE(parked_becomes(*piling, true));
  const std::string checkpoint = viewed_checkpoint(*piling);
  EXPECT_NE(checkpoint.find("DONE"), std::string::npos) << checkpoint.size() << " bytes";
  EXPECT_LT(checkpoint.size(), 1u << 20) << "the marks past what a cell keeps were kept";
  EXPECT_TRUE(piling->shared()->parked.load());
  EXPECT_NE(dump(*piling).value_or("").find("DONE"), std::string::npos);
  EXPECT_FALSE(piling->shared()->parked.load());

  EXPECT_LT(slowest_echo("after"), kEchoBound);
  stop(*echoing);
  for (auto &other : others) stop(*other);
  stop(*piling);
}

TEST(ArchivedTerminal, ServesTheFinishedScreenWithoutAShell) {
  auto state = std::make_shared<RecordingState>();
  {
    SessionConfig config;
    config.startup_argv = {"sh", "-c", "printf '\\033]2;old title\\007'; echo last-words; exit 5"};
    auto task = start_saving(request(50, config), state);
    ASSERT_TRUE(task);
    state->until("completion");
    stop(*task);
  }
  StartRequest r = request(50);
  r.origin = TerminalOrigin::Archived;
  r.links.archive = state;
  auto task = start(std::move(r));
  ASSERT_TRUE(task);
  EXPECT_TRUE(task->replica()->snapshot->exited);
  EXPECT_EQ(task->replica()->snapshot->exit_code, 5);
  EXPECT_EQ(task->replica()->snapshot->title, "old title");
  EXPECT_EQ(task->shared()->shell_pid.load(), 0u);

  // Nobody views it: the history is parked and the replica loses its checkpoint text.
  auto parked = replica_until(*task, [](const auto &s) { return s.checkpoint == nullptr; });
  EXPECT_FALSE(parked->snapshot->checkpoint);
  EXPECT_NE(dump(*task).value_or("").find("last-words"), std::string::npos);
  {
    Viewer viewer = task->attach();
    auto viewed = replica_until(*task, [](const auto &s) { return s.checkpoint != nullptr; });
    ASSERT_TRUE(viewed->snapshot->checkpoint);
    EXPECT_NE(viewed->snapshot->checkpoint->find("last-words"), std::string::npos);
  }

  // Input is dropped, its reservation released; there is never a foreground program.
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(64);
  ASSERT_TRUE(task->commands()
                  .try_send({SessionCommand::Input{TextInput{"ls"}, InputReservation(counter, 64),
                                                   std::nullopt}})
                  .ok());
  auto [reply, answer] = core::async::make_oneshot<std::optional<core::shared::ProcessInfo>>();
  ASSERT_TRUE(task->commands().try_send({SessionCommand::ProcessInfo{std::move(reply)}}).ok());
  auto info = answer.blocking_recv();
  ASSERT_TRUE(info);
  EXPECT_FALSE(*info);
  EXPECT_EQ(counter->load(), 0u);
  stop(*task);
}

TEST(ArchivedTerminal, AHistoryThatCannotBeReadShowsTheUnavailableScreen) {
  StartRequest r = request(51);
  r.origin = TerminalOrigin::Archived;
  r.archived_exit_code = 2;
  r.links.archive = std::make_shared<RecordingState>(); // holds nothing
  auto task = start(std::move(r));
  ASSERT_TRUE(task);
  const auto first = task->replica()->snapshot;
  EXPECT_EQ(first->revision, 1u);
  EXPECT_TRUE(first->exited);
  EXPECT_EQ(first->exit_code, 2);
  EXPECT_EQ(first->title, "History unavailable");
  const std::string screen = dump(*task).value_or("");
  EXPECT_EQ(screen.substr(0, screen.find_last_not_of('\n') + 1), "Terminal history is unavailable.");
  stop(*task);
}

// Starts the terminal threads (their event loops hold descriptors for good), so that counting
// descriptors afterwards sees only what terminals hold.
void warm_terminal_threads() {
  std::vector<std::unique_ptr<SessionTask>> warm;
  for (std::size_t i = 0; i < terminal_threads::pool().size(); ++i) {
    warm.push_back(start_command(100 + i, {"sh", "-c", "exit 0"}));
  }
  for (auto &task : warm) stop(*task);
}

TEST(TerminalStart, ReportsWhyATerminalCannotStart) {
  test::TempFolder folder;
  struct Case {
    const char *name;
    StartRequest request;
    const char *error;
  };
  std::vector<Case> cases;
  cases.push_back({"size", request(20), "invalid terminal dimensions"});
  cases.back().request.size = {1, 1, 8, 16};
  cases.push_back({"folder", request(21), "session working directory does not exist"});
  cases.back().request.config.cwd = folder.path() / "missing";
  cases.push_back({"startup command", request(22), "invalid startup command"});
  cases.back().request.config.startup_command = std::string("echo a\0b", 8);
  cases.push_back({"long startup command", request(23), "invalid startup command"});
  cases.back().request.config.startup_command = std::string(kMaxStartupCommand + 1, 'x');
  warm_terminal_threads();
  const auto before = test::open_descriptors();
  for (Case &c : cases) {
    auto task = await(SessionTask::start(std::move(c.request)));
    ASSERT_FALSE(task.ok()) << c.name;
    EXPECT_NE(task.error().report().find(c.error), std::string::npos)
        << c.name << ": " << task.error().report();
  }
  // A start that fails keeps no descriptor and leaves no child behind.
  EXPECT_EQ(test::open_descriptors(), before);
  EXPECT_TRUE(test::child_processes().empty());
}

// A start that fails after its shell was spawned returns only once the owner has ended: here the
// owner's last step, letting its links go, is made slow, and creation still finds it done.
TEST(TerminalStart, AStartErrorReturnsOnlyOnceTheOwnerHasEnded) {
  struct SlowToRelease {
    explicit SlowToRelease(std::shared_ptr<std::atomic<bool>> r) : released(std::move(r)) {}
    SlowToRelease(const SlowToRelease &) = delete;
    SlowToRelease &operator=(const SlowToRelease &) = delete;
    std::shared_ptr<std::atomic<bool>> released;
    ~SlowToRelease() {
      std::this_thread::sleep_for(300ms);
      released->store(true);
    }
  };
  auto released = std::make_shared<std::atomic<bool>>(false);
  StartRequest r = request(24);
  r.config.startup_command = std::string("echo a\0b", 8); // refused once the shell runs
  r.links.request_places = [slow = std::make_shared<SlowToRelease>(released)](
                               std::uint64_t) { (void)slow; };
  auto task = await(SessionTask::start(std::move(r)));
  ASSERT_FALSE(task.ok());
  EXPECT_EQ(task.error().message(), "invalid startup command");
  EXPECT_TRUE(released->load()) << "creation returned while the owner was still ending";
  EXPECT_TRUE(test::child_processes().empty());
}

TEST(TerminalLifetime, TwoHundredTerminalsLeaveNoDescriptorOrZombie) {
  warm_terminal_threads();
  const auto before = test::open_descriptors();

  std::vector<std::unique_ptr<SessionTask>> tasks;
  for (std::uint64_t id = 0; id < 200; ++id) {
    auto task = start_command(1000 + id, {"sh", "-c", "sleep 300"});
    ASSERT_TRUE(task);
    tasks.push_back(std::move(task));
  }
  // Closed all at once, as a shutdown closes them.
  for (auto &task : tasks) {
    task->shared()->close_requested.store(true);
    task->commands().wake();
  }
  for (auto &task : tasks) {
    auto joined = await(task->join());
    EXPECT_TRUE(joined.ok()) << joined.error().report();
  }
  tasks.clear();
  EXPECT_EQ(test::open_descriptors(), before);
  EXPECT_TRUE(test::child_processes().empty());
}

// Puts a hand-over request into the terminal's slot and waits for its reply.
struct HandoffAsk {
  core::Result<terminal_handoff::TerminalHandoff> reply;
  core::async::OneshotSender<terminal_handoff::HandoffDecision> decide;
};
HandoffAsk ask_handoff(SessionTask &task) {
  auto [reply, answer] = core::async::make_oneshot<core::Result<terminal_handoff::TerminalHandoff>>();
  auto [decide, decision] = core::async::make_oneshot<terminal_handoff::HandoffDecision>();
  {
    std::lock_guard lock(task.shared()->handoff_mutex);
    task.shared()->handoff =
        terminal_handoff::HandoffRequest{std::move(reply), std::move(decision)};
  }
  task.commands().wake();
  auto got = answer.blocking_recv();
  return {got ? std::move(*got) : core::Error("no reply"), std::move(decide)};
}

TEST(TerminalHandoff, ARunningShellMovesToANewOwnerWithItsScreen) {
  SessionConfig config;
  config.shell = "/bin/sh";
  auto old_owner = start(request(70, config));
  ASSERT_TRUE(old_owner);
  type(*old_owner, "echo before-$((1+1))");
  ASSERT_NE(screen_until(*old_owner, "before-2").find("before-2"), std::string::npos);
  const pid_t shell = static_cast<pid_t>(old_owner->shared()->shell_pid.load());

  auto asked = ask_handoff(*old_owner);
  ASSERT_TRUE(asked.reply.ok()) << asked.reply.error().report();
  const auto &state = asked.reply->state;
  EXPECT_EQ(state.id, 70u);
  EXPECT_EQ(state.pid, static_cast<std::uint32_t>(shell));
  EXPECT_NE(state.checkpoint.find("before-2"), std::string::npos);
  EXPECT_FALSE(state.exited);
  const std::uint64_t revision = state.revision;

  auto gate = std::make_shared<terminal_handoff::GateInner>();
  StartRequest r = request(70, config);
  r.origin = TerminalOrigin::HandedOver;
  r.handoff = std::move(*asked.reply);
  r.gate = gate;
  auto new_owner = start(std::move(r));
  ASSERT_TRUE(new_owner);
  EXPECT_EQ(new_owner->replica()->snapshot->revision, revision + 1);

  // Released, the old owner ends without touching the shell.
  asked.decide.send(terminal_handoff::HandoffDecision::Release);
  auto joined = await(old_owner->join());
  EXPECT_TRUE(joined.ok());
  EXPECT_EQ(::kill(shell, 0), 0);

  gate->decide(true);
  type(*new_owner, "echo after-$((2+3))");
  const std::string screen = screen_until(*new_owner, "after-5");
  EXPECT_NE(screen.find("before-2"), std::string::npos) << screen;
  EXPECT_NE(screen.find("after-5"), std::string::npos) << screen;
  stop(*new_owner);
  EXPECT_TRUE(test::process_ended(shell));
  ::waitpid(shell, nullptr, 0); // this test process started it
}

TEST(TerminalHandoff, ATerminalThatIsNotReleasedCarriesOn) {
  SessionConfig config;
  config.shell = "/bin/sh";
  auto task = start(request(71, config));
  ASSERT_TRUE(task);
  // Resume, and a decision channel dropped unanswered, both leave the terminal here; once it
  // has resumed it publishes again and takes keys again.
  for (bool answer : {true, false}) {
    const std::uint64_t before = task->replica()->snapshot->revision;
    {
      auto asked = ask_handoff(*task);
      ASSERT_TRUE(asked.reply.ok());
      if (answer) asked.decide.send(terminal_handoff::HandoffDecision::Resume);
    }
    EXPECT_GT(replica_until(*task, [&](const auto &s) { return s.revision > before; })
                  ->snapshot->revision,
              before);
  }
  type(*task, "echo still-here-$((3+4))");
  EXPECT_NE(screen_until(*task, "still-here-7").find("still-here-7"), std::string::npos);
  stop(*task);
}

// Beyond its limits a hand-over is refused; pending input past the queue's room is no reason:
// the terminal is taken over, the input dropped as any that finds no room.
TEST(TerminalHandoff, ANewOwnerRefusesAHandOverBeyondItsLimits) {
  struct Case {
    const char *name;
    std::uint64_t id;
    std::size_t title;
    std::size_t pending;
    std::optional<std::string> error;
  };
  const std::uint64_t limit = kDefaultInputBudget + kPendingInputSlack;
  for (const Case &c : {Case{"identity", 99, 0, 0, "handed-over terminal identity changed"},
                        Case{"title", 72, terminal_handoff::kMaxTitle + 1, 0,
                             "handed-over terminal exceeds its limits"},
                        Case{"pending input", 72, 0, limit + 1, std::nullopt}}) {
    terminal_handoff::TerminalHandoff handoff;
    handoff.state.id = c.id;
    handoff.state.size = kSize;
    handoff.state.checkpoint = "\x1b" "c";
    handoff.state.title.assign(c.title, 't');
    handoff.state.pending_input.assign(c.pending, 'x');
    handoff.state.exited = ShellExit{};
    handoff.master.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    StartRequest r = request(72);
    r.origin = TerminalOrigin::HandedOver;
    r.handoff = std::move(handoff);
    auto gate = std::make_shared<terminal_handoff::GateInner>();
    r.gate = gate;
    auto task = await(SessionTask::start(std::move(r)));
    if (!c.error) {
      ASSERT_TRUE(task.ok()) << task.error().report();
      gate->decide(true);
      stop(**task);
      continue;
    }
    ASSERT_FALSE(task.ok()) << c.name;
    EXPECT_NE(task.error().report().find(*c.error), std::string::npos) << task.error().report();
  }
}

} // namespace
} // namespace terminal_host::sessions
