// PtyProcess against real shells on real PTYs.
#include "apps/server/terminal_host/sessions/pty_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/server/terminal_host/sessions/output_pace.h"
#include "apps/server/terminal_host/sessions/owner.h"
#include "apps/server/terminal_host/sessions/session_command.h"
#include "apps/server/terminal_host/sessions/terminal_handoff/terminal_handoff.h"
#include "apps/server/tests/support/pty_helpers.h"

namespace terminal_host::sessions {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempFolder;
using ::testing::HasSubstr;
using ::testing::Not;

std::unique_ptr<PtyProcess> spawn_ok(const SpawnOptions &options) {
  auto spawned = PtyProcess::spawn(options);
  EXPECT_TRUE(spawned.ok()) << (spawned.ok() ? "" : spawned.error().report());
  return spawned.ok() ? std::move(*spawned) : nullptr;
}

// A login shell with a private home, so no start file of the machine's user interferes.
SpawnOptions login_shell(const fs::path &shell, const fs::path &home) {
  SpawnOptions options;
  options.size = {24, 80, 0, 0};
  options.input_capacity = 1 << 16;
  options.shell = shell;
  options.environment = {{"HOME", home.string()}};
  return options;
}

class ScopedEnv {
public:
  ScopedEnv(const char *name, const char *value) : name_(name) {
    if (const char *old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

private:
  const char *name_;
  std::optional<std::string> old_;
};

class LoginShell : public ::testing::TestWithParam<const char *> {};

TEST_P(LoginShell, StartsInTheFolderWithTheGivenEnvironment) {
  TempFolder home, work;
  ScopedEnv notify("NOTIFY_SOCKET", "/run/systemd/notify");
  ScopedEnv state("CALLOVERDINE_STATE_DIR", "/daemon/state");
  SpawnOptions options = login_shell(GetParam(), home.path());
  options.folder = work.path();
  options.environment["CALLOVERDINE_TEST_VALUE"] = "given value";
  auto pty = spawn_ok(options);
  ASSERT_TRUE(pty);

  ASSERT_TRUE(pty->enqueue("echo \"<$PWD|$CALLOVERDINE_TEST_VALUE|$TERM|$COLORTERM|"
                           "${NOTIFY_SOCKET-none}|${CALLOVERDINE_STATE_DIR-none}|$SHELL>\"\n",
                           std::nullopt)
                  .ok());
  std::string output;
  const std::string expected = "<" + work.path().string() +
                               "|given value|xterm-256color|truecolor|none|none|" + GetParam() +
                               ">";
  EXPECT_TRUE(test::read_until(*pty, output, expected)) << output;
  // The typed line comes back through the terminal's echo.
  EXPECT_THAT(output, HasSubstr("echo \"<$PWD"));
  EXPECT_FALSE(pty->exit());
}

INSTANTIATE_TEST_SUITE_P(Shells, LoginShell, ::testing::Values("/bin/bash", "/bin/sh"));

TEST(PtySpawn, GivesTheProgramASortedCleanEnvironment) {
  ScopedEnv notify("NOTIFY_SOCKET", "/run/systemd/notify");
  ScopedEnv broken("CALLOVERDINE_TEST_BROKEN", "\xff\xfe");
  auto options = test::command_options({"env"});
  options.environment["CALLOVERDINE_STATE_DIR"] = "/given/state";
  auto pty = spawn_ok(options);
  ASSERT_TRUE(pty);
  pty->release_startup();
  const std::string output = test::read_to_end(*pty);

  std::vector<std::string> names;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (auto eq = line.find('='); eq != std::string::npos) names.push_back(line.substr(0, eq));
  }
  EXPECT_THAT(names, ::testing::Contains("TERM_PROGRAM"));
  EXPECT_THAT(names, Not(::testing::Contains("NOTIFY_SOCKET")));
  EXPECT_THAT(names, Not(::testing::Contains("CALLOVERDINE_TEST_BROKEN")));
  EXPECT_THAT(output, HasSubstr("CALLOVERDINE_STATE_DIR=/given/state"));
  EXPECT_THAT(output, HasSubstr("TERM=xterm-256color"));
}

TEST(PtySpawn, InheritsNoDescriptorOfTheDaemon) {
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0); // without O_CLOEXEC on purpose
  auto pty =
      spawn_ok(test::command_options({"sh", "-c", "echo start; ls -1 /proc/$$/fd; echo end"}));
  ::close(leaky[0]);
  ::close(leaky[1]);
  ASSERT_TRUE(pty);
  pty->release_startup();
  std::string output;
  EXPECT_TRUE(test::read_until(*pty, output, "start\r\n0\r\n1\r\n2\r\nend")) << output;
}

TEST(PtySpawn, HoldsAStartupCommandUntilItsLine) {
  auto pty = spawn_ok(test::command_options({"echo", "started"}));
  ASSERT_TRUE(pty);
  EXPECT_TRUE(pty->startup_pending());
  EXPECT_TRUE(pty->root_is_command());
  ASSERT_TRUE(pty->enqueue("typed early\n", std::nullopt).ok());
  ASSERT_TRUE(pty->flush_input().ok());
  EXPECT_EQ(pty->queued(), 12u) << "nothing is written while the command is held";
  std::string output;
  EXPECT_FALSE(test::read_until(*pty, output, "started", 300ms));

  pty->release_startup();
  ASSERT_EQ(pty->input().front().bytes, "\n");
  EXPECT_TRUE(test::read_until(*pty, output, "started")) << output;
}

TEST(PtySpawn, ResizeReachesTheProgram) {
  auto pty =
      spawn_ok(test::command_options({"sh", "-c", "while :; do stty size; sleep 0.05; done"}));
  ASSERT_TRUE(pty);
  pty->release_startup();
  std::string output;
  ASSERT_TRUE(test::read_until(*pty, output, "24 80")) << output;
  ASSERT_TRUE(pty->resize(WindowSize::of_cells(132, 40, 9, 18)).ok());
  EXPECT_TRUE(test::read_until(*pty, output, "40 132")) << output;
}

TEST(PtySpawn, WindowSizeSaturatesPixels) {
  EXPECT_EQ(WindowSize::of_cells(1000, 500, 128, 128), (WindowSize{500, 1000, 65535, 64000}));
  EXPECT_EQ(WindowSize::of_cells(80, 24, 9, 18), (WindowSize{24, 80, 720, 432}));
}

TEST(PtySpawn, ReportsWhyAStartFailed) {
  TempFolder folder;
  const fs::path file = folder.path() / "file";
  std::ofstream(file) << "not a program\n";
  ::chmod(file.c_str(), 0755);

  struct Case {
    const char *name;
    std::function<void(SpawnOptions &)> change;
    std::vector<std::string> chain;
  };
  const std::vector<Case> cases = {
      {"missing shell",
       [&](SpawnOptions &o) { o.shell = folder.path() / "missing"; },
       {"configured shell does not exist: " + (folder.path() / "missing").string()}},
      {"shell is a folder",
       [&](SpawnOptions &o) { o.shell = folder.path(); },
       {"configured shell does not exist: " + folder.path().string()}},
      {"folder is a file",
       [&](SpawnOptions &o) { o.folder = file; },
       {"session working directory does not exist: " + file.string()}},
      {"NUL in the environment",
       [&](SpawnOptions &o) { o.environment["BROKEN"] = std::string("a\0b", 3); },
       {"start login shell", "a NUL byte in the shell's command"}},
      {"home folder missing",
       [&](SpawnOptions &o) { o.environment["HOME"] = (folder.path() / "gone").string(); },
       {"start login shell", "enter the shell's folder"}},
      {"not an executable",
       [&](SpawnOptions &o) { o.shell = file; },
       {"start login shell", "start the shell"}},
  };
  const auto children = test::child_processes();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions options;
    options.input_capacity = 64;
    c.change(options);
    auto spawned = PtyProcess::spawn(options);
    ASSERT_FALSE(spawned.ok());
    auto chain = spawned.error().chain();
    chain.resize(std::min(chain.size(), c.chain.size()));
    EXPECT_EQ(chain, c.chain) << spawned.error().report();
  }
  EXPECT_EQ(test::child_processes(), children) << "a failed child is reaped";
}

TEST(PtySpawn, FailedStepCarriesTheChildsError) {
  TempFolder folder;
  SpawnOptions options;
  options.environment["HOME"] = (folder.path() / "gone").string();
  auto spawned = PtyProcess::spawn(options);
  ASSERT_FALSE(spawned.ok());
  EXPECT_EQ(spawned.error().system_error(), std::error_code(ENOENT, std::system_category()));
}

TEST(PtyInput, QueueKeepsItsCapacityAndReleasesReservations) {
  auto options = test::command_options({"true"});
  options.input_capacity = 10;
  auto pty = spawn_ok(options);
  ASSERT_TRUE(pty);
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(100);

  ASSERT_TRUE(pty->enqueue("", InputReservation(counter, 5)).ok());
  EXPECT_EQ(*counter, 95u) << "an empty chunk releases its reservation at once";
  ASSERT_TRUE(pty->enqueue("12345678", InputReservation(counter, 8)).ok());
  EXPECT_EQ(*counter, 95u);
  auto full = pty->enqueue("abc", InputReservation(counter, 3));
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message(), "session input buffer is full");
  EXPECT_EQ(*counter, 92u) << "a refused chunk releases its reservation";
  ASSERT_TRUE(pty->enqueue("ab", std::nullopt).ok());
  EXPECT_EQ(pty->queued(), 10u);
  EXPECT_TRUE(pty->number_newest(7));

  // Once the command runs, the line feed goes first and the numbered chunk sets written_input.
  pty->release_startup();
  ASSERT_TRUE(pty->flush_input().ok());
  EXPECT_EQ(pty->queued(), 0u);
  EXPECT_EQ(pty->written_input(), 7u);
  EXPECT_EQ(*counter, 84u);

  pty->begin_close();
  auto closed = pty->enqueue("x", std::nullopt);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(), "shell has exited or is closing");
}

TEST(PtyInput, TypesAtThePromptOfAnUnknownShellOnFirstOutput) {
  auto pty = spawn_ok(test::command_options({"cat"}));
  ASSERT_TRUE(pty);
  pty->type_at_prompt("typed-later\n", fs::path("/bin/sh"), std::chrono::steady_clock::now() + 1h);
  ASSERT_TRUE(pty->prompt_text());
  EXPECT_FALSE(pty->prompt_text()->known_shell);
  ASSERT_TRUE(pty->write_at_prompt(false).ok());
  EXPECT_TRUE(pty->prompt_text()) << "no output yet: keep waiting";
  ASSERT_TRUE(pty->write_at_prompt(true).ok());
  EXPECT_FALSE(pty->prompt_text());
  pty->release_startup();
  std::string output;
  EXPECT_TRUE(test::read_until(*pty, output, "typed-later\r\ntyped-later")) << output;

  for (const char *shell : {"-bash", "/usr/local/bin/fish", "zsh"}) {
    pty->type_at_prompt("x", fs::path(shell), std::chrono::steady_clock::now());
    EXPECT_TRUE(pty->prompt_text()->known_shell) << shell;
  }
}

TEST(PtyExit, ReportsExitCodesAndSignals) {
  struct Case {
    std::vector<std::string> argv;
    ShellExit exit;
  };
  const std::vector<Case> cases = {
      {{"sh", "-c", "exit 3"}, {3, std::nullopt}},
      {{"true"}, {0, std::nullopt}},
      {{"sh", "-c", "kill -9 $$"}, {std::nullopt, 9}},
      {{"sh", "-c", "kill -TERM $$"}, {std::nullopt, SIGTERM}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.argv.back());
    auto pty = spawn_ok(test::command_options(c.argv));
    ASSERT_TRUE(pty);
    pty->release_startup();
    ASSERT_TRUE(pty->flush_input().ok());
    ASSERT_TRUE(test::wait_exit(*pty));
    EXPECT_EQ(*pty->exit(), c.exit);
    EXPECT_EQ(pty->pidfd(), -1);
    auto again = pty->poll_exit();
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(*again) << "the exit is reported once";
    // Kept unreaped until its close has finished, so its pid cannot be reused meanwhile.
    EXPECT_TRUE(test::process_ended(pty->pid()));
    EXPECT_EQ(::kill(pty->pid(), 0), 0);
    test::close_fully(*pty);
    EXPECT_EQ(::kill(pty->pid(), 0), -1);
  }
}

// Runs `io` until a coroutine waiting for readable readiness of one of the PTY's registrations
// wakes; none when it did not within 5 s.
std::optional<core::Status> wait_ready(asio::io_context &io, PtyProcess &pty,
                                       std::optional<WatchedFd> Watched::*registration) {
  std::optional<core::Status> woke;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto watched = pty.watched(co_await asio::this_coro::executor, true);
        if (!watched.ok()) {
          woke = watched.error();
          co_return;
        }
        WatchedFd *fd = nullptr;
        if (((*watched)->*registration)) fd = &*((*watched)->*registration);
        woke = co_await ready(fd, POLLIN);
      },
      asio::detached);
  io.run_for(5s);
  return woke;
}

TEST(PtyExit, ExitWatchWakesACoroutine) {
  asio::io_context io; // outlives the registrations the PTY makes with it
  auto pty = spawn_ok(test::command_options({"sh", "-c", "sleep 0.1; exit 4"}));
  ASSERT_TRUE(pty);
  ASSERT_GE(pty->pidfd(), 0);
  pty->release_startup();
  ASSERT_TRUE(pty->flush_input().ok());

  auto woke = wait_ready(io, *pty, &Watched::exit);
  ASSERT_TRUE(woke);
  EXPECT_TRUE(woke->ok()) << woke->error().report();
  auto seen = pty->poll_exit();
  ASSERT_TRUE(seen.ok());
  EXPECT_TRUE(*seen);
  EXPECT_EQ(pty->exit()->code, 4);
}

TEST(PtyWatch, OutputWakesACoroutine) {
  asio::io_context io;
  auto pty = spawn_ok(test::command_options({"sh", "-c", "sleep 0.1; echo late"}));
  ASSERT_TRUE(pty);
  pty->release_startup();
  ASSERT_TRUE(pty->flush_input().ok());
  // Drain the echoed line feed so the wait below needs the program's own output.
  std::string output;
  test::read_until(*pty, output, "\n", 50ms);

  auto woke = wait_ready(io, *pty, &Watched::pty);
  ASSERT_TRUE(woke);
  EXPECT_TRUE(woke->ok()) << woke->error().report();
  EXPECT_TRUE(test::read_until(*pty, output, "late")) << output;
}

// A wait that leaves the output to gather keeps the master out of the reactor, so output that is
// waiting does not end it; a wake does. The next wait that watches the output ends at once.
TEST(PtyWatch, AGatheringWaitIsEndedByAWakeNotByOutput) {
  asio::io_context io;
  auto pty = spawn_ok(test::command_options({"sh", "-c", "echo early; read _"}));
  ASSERT_TRUE(pty);
  pty->release_startup();
  ASSERT_TRUE(pty->flush_input().ok());
  pollfd readable{pty->master(), POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 60'000), 1) << "the program never wrote";

  auto queue = command_queue(8);
  SessionCommandSender &sender = queue.first;
  SessionCommandReceiver &receiver = queue.second;
  const auto wait_once = [&](bool watch_output, std::optional<core::Status> &ended) {
    asio::co_spawn(
        io,
        [&, watch_output]() -> asio::awaitable<void> {
          ended = co_await receiver.wait(std::nullopt, *pty, watch_output);
        },
        asio::detached);
  };
  std::optional<core::Status> gathering;
  wait_once(false, gathering);
  // Everything that is ready runs, the reactor included: the output is there but ends nothing.
  io.poll();
  io.restart();
  io.poll();
  EXPECT_FALSE(gathering);
  auto watched = pty->watched(io.get_executor(), false);
  ASSERT_TRUE(watched.ok());
  EXPECT_FALSE((*watched)->pty) << "the master stayed registered while output gathers";
  sender.wake();
  io.restart();
  while (!gathering && io.run_one() != 0) {
  }
  ASSERT_TRUE(gathering);
  EXPECT_TRUE(gathering->ok()) << gathering->error().report();

  std::optional<core::Status> watching;
  wait_once(true, watching);
  io.restart();
  while (!watching && io.run_one() != 0) {
  }
  ASSERT_TRUE(watching);
  EXPECT_TRUE(watching->ok()) << watching->error().report();
  std::string output;
  EXPECT_TRUE(test::read_until(*pty, output, "early")) << output;
  test::close_fully(*pty);
}

TEST(PtyClose, KillsAProgramThatIgnoresHangUpAfter250Ms) {
  auto pty = spawn_ok(
      test::command_options({"sh", "-c", "trap '' HUP; echo ready; while :; do sleep 1; done"}));
  ASSERT_TRUE(pty);
  pty->release_startup();
  std::string output;
  ASSERT_TRUE(test::read_until(*pty, output, "ready")) << output;

  const auto began = std::chrono::steady_clock::now();
  pty->begin_close();
  auto early = pty->finish_close();
  ASSERT_TRUE(early.ok());
  // Only a loaded machine makes the first call come 250 ms late; then it kills at once.
  if (std::chrono::steady_clock::now() - began < 250ms) EXPECT_FALSE(*early);
  test::close_fully(*pty);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 250ms);
  EXPECT_EQ(*pty->exit(), (ShellExit{std::nullopt, SIGKILL}));
  EXPECT_TRUE(pty->groups().empty()) << "a finished close forgets its groups";
}

TEST(PtyClose, EndsABackgroundJobInItsOwnProcessGroup) {
  auto pty = spawn_ok(test::command_options(
      {"sh", "-c", "set -m; (trap '' HUP; exec sleep 1000) & echo \"job=$!;\"; wait"}));
  ASSERT_TRUE(pty);
  pty->release_startup();
  std::string output;
  ASSERT_TRUE(test::read_until(*pty, output, ";")) << output;
  const auto at = output.find("job=");
  ASSERT_NE(at, std::string::npos) << output;
  const pid_t job = std::stoi(output.substr(at + 4));
  ASSERT_NE(::getpgid(job), pty->pid()) << "the job has its own process group";
  EXPECT_THAT(linux_session_groups(pty->pid()), ::testing::Contains(::getpgid(job)));

  test::close_fully(*pty);
  // SIGKILL has been sent; the job is gone as soon as the kernel has carried it out.
  for (int i = 0; i < 1000 && !test::process_ended(job); ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(test::process_ended(job));
}

TEST(PtyClose, AStoppedShellCanBeClosedAgainWithoutStaleGroups) {
  auto pty = spawn_ok(test::command_options({"sh", "-c", "sleep 1000"}));
  ASSERT_TRUE(pty);
  pty->release_startup();
  ASSERT_TRUE(pty->flush_input().ok());
  test::close_fully(*pty);
  pty->end_stop();
  ASSERT_TRUE(pty->exit());
  pty->begin_close();
  auto done = pty->finish_close();
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(*done) << "nothing is left of the stopped shell";
}

TEST(PtyForeground, NamesTheCommandButNotTheShellAtItsPrompt) {
  auto pty = spawn_ok(test::command_options({"sleep", "5"}));
  ASSERT_TRUE(pty);
  EXPECT_FALSE(pty->foreground_process()) << "held: the wrapper shell is in front";
  pty->release_startup();
  ASSERT_TRUE(pty->flush_input().ok());
  std::optional<std::pair<std::uint32_t, std::string>> front;
  for (int i = 0; i < 1000 && (!front || front->second != "sleep"); ++i) {
    std::this_thread::sleep_for(5ms);
    front = pty->foreground_process();
  }
  ASSERT_TRUE(front);
  EXPECT_EQ(front->first, static_cast<std::uint32_t>(pty->pid()));
  EXPECT_EQ(front->second, "sleep");
}

TEST(PtyLifetime, TwoHundredShellsLeaveNoDescriptorOrZombie) {
  TempFolder home;
  const auto fds = test::open_descriptors();
  const auto children = test::child_processes();
  for (int i = 0; i < 200; ++i) {
    auto pty = spawn_ok(login_shell("/bin/sh", home.path()));
    ASSERT_TRUE(pty);
    if (i % 2 == 0) test::close_fully(*pty); // else dropping it closes the shell
  }
  EXPECT_EQ(test::open_descriptors(), fds);
  EXPECT_EQ(test::child_processes(), children);
}

TEST(PtyAdopt, SignalsAnAdoptedShellOnlyThroughItsDescriptor) {
  // A shell of this process stands in for one handed over by a previous daemon.
  auto spawned = spawn_ok(test::command_options({"sh", "-c", "trap '' HUP; sleep 1000"}));
  ASSERT_TRUE(spawned);
  spawned->release_startup();
  ASSERT_TRUE(spawned->flush_input().ok());
  const pid_t pid = spawned->pid();
  spawned->set_kill_on_drop(false);
  const int master = ::dup(spawned->master());

  auto adopted = PtyProcess::adopt(master, pid, -1, std::nullopt, 64, true);
  ASSERT_TRUE(adopted.ok()) << adopted.error().report();
  EXPECT_TRUE((*adopted)->child().adopted);
  EXPECT_GE((*adopted)->pidfd(), 0) << "a session leader gets a process descriptor";
  EXPECT_FALSE((*adopted)->kill_on_drop());
  test::close_fully(**adopted);
  EXPECT_EQ(*(*adopted)->exit(), ShellExit{});
  EXPECT_TRUE(test::wait_exit(*spawned));
  test::close_fully(*spawned); // reaps the stand-in, which this process started
}

// After a live upgrade the shells' parent is whoever took them in when the daemon that started
// them ended (the system's init, which may take seconds to collect an ended process). A shell
// that ends at the hang-up is closed once its end is seen, not after the grace kept for programs
// that ignore the hang-up, though its zombie is still there.
TEST(PtyAdopt, AnAdoptedShellEndedByTheHangUpIsClosedThoughItsZombieRemains) {
  // A shell of this process stands in for one handed over; this process leaves its end unreaped.
  auto spawned = spawn_ok(test::command_options({"sh", "-c", "sleep 1000"}));
  ASSERT_TRUE(spawned);
  spawned->release_startup();
  ASSERT_TRUE(spawned->flush_input().ok());
  spawned->set_kill_on_drop(false);
  auto adopted = PtyProcess::adopt(::dup(spawned->master()), spawned->pid(), -1, std::nullopt,
                                   64, true);
  ASSERT_TRUE(adopted.ok()) << adopted.error().report();

  (*adopted)->begin_close();
  ASSERT_TRUE(test::wait_exit(*spawned)) << "the hang-up ends the shell";
  auto done = (*adopted)->finish_close();
  ASSERT_TRUE(done.ok()) << done.error().report();
  EXPECT_TRUE(*done) << "closed as soon as its end is seen";
  EXPECT_EQ(*(*adopted)->exit(), ShellExit{});
  test::close_fully(*spawned); // reaps the stand-in
}

// A program that prints 300,000 bytes and "first-", waits for a line and then prints "second"
// and ends, with everything up to "first-" held ahead (more than one turn of the owner takes)
// and the rest left in the kernel.
std::unique_ptr<PtyProcess> first_held_rest_in_the_kernel() {
  auto pty = spawn_ok(test::command_options(
      {"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' a; printf first-; read _; printf second"}));
  if (!pty) return nullptr;
  pty->release_startup();
  EXPECT_TRUE(pty->flush_input().ok());
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (pty->held_output().find("first-") == std::string_view::npos) {
    EXPECT_TRUE(pty->read_ahead().ok());
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "never read ahead: " << pty->held_output();
      return nullptr;
    }
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(pty->enqueue("\n", std::nullopt).ok());
  EXPECT_TRUE(pty->flush_input().ok());
  EXPECT_TRUE(test::wait_exit(*pty));
  return pty;
}

terminal_engine::Emulator emulator() {
  return std::move(*terminal_engine::Emulator::new_with_scrollback({80, 24, 8, 16}, 1 << 20));
}

std::string checkpoint_of(terminal_engine::Emulator &emulator) {
  auto snapshot = emulator.snapshot_inner(true, false);
  return snapshot.ok() && snapshot->checkpoint ? *snapshot->checkpoint : std::string();
}

// Output read ahead of the emulator keeps its place: it is fed before what the kernel still
// holds, and the output ends only after both.
TEST(PtyReadAhead, HeldOutputGoesFirstAndTheEndComesAfterIt) {
  auto pty = first_held_rest_in_the_kernel();
  ASSERT_TRUE(pty);
  auto terminal = emulator();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!pty->output_ended() && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(feed_output(terminal, *pty).ok());
  }
  EXPECT_TRUE(pty->output_ended());
  EXPECT_FALSE(pty->has_held_output());
  EXPECT_THAT(checkpoint_of(terminal), HasSubstr("first-\r\nsecond"));
  test::close_fully(*pty);
}

// A hand-over carries only what the kernel still holds: the output held ahead reaches the
// exported screen first.
TEST(PtyReadAhead, AHandOverFeedsTheHeldOutputBeforeItsScreenIsTaken) {
  auto pty = first_held_rest_in_the_kernel();
  ASSERT_TRUE(pty);
  auto terminal = emulator();
  auto handoff = terminal_handoff::export_terminal(1, 1, *pty, terminal, std::nullopt, {});
  ASSERT_TRUE(handoff.ok()) << handoff.error().report();
  EXPECT_FALSE(pty->has_held_output());
  EXPECT_THAT(handoff->state.checkpoint, HasSubstr("first-\r\nsecond"));
  test::close_fully(*pty);
}

// Reading until caught up: a flood is fed whole over the turns it takes, and once the program
// waits, a turn finds nothing more and says it caught up, without ending the output.
TEST(PtyOutput, FeedsAFloodWholeAndSaysWhenCaughtUp) {
  auto pty = spawn_ok(test::command_options(
      {"sh", "-c", "head -c 600000 /dev/zero | tr '\\0' a; printf end; read _"}));
  ASSERT_TRUE(pty);
  pty->release_startup();
  ASSERT_TRUE(pty->flush_input().ok());
  auto terminal = emulator();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool caught_up = false;
  while (checkpoint_of(terminal).find("end") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the flood never ended";
    auto fed = feed_output(terminal, *pty, nullptr, &caught_up);
    ASSERT_TRUE(fed.ok()) << fed.error().report();
    if (!*fed) std::this_thread::sleep_for(1ms); // the program has not written yet
  }
  auto fed = feed_output(terminal, *pty, nullptr, &caught_up);
  ASSERT_TRUE(fed.ok()) << fed.error().report();
  EXPECT_FALSE(*fed);
  EXPECT_TRUE(caught_up);
  EXPECT_FALSE(pty->output_ended());
  test::close_fully(*pty);
}

// --- when output is left to gather, from the reads a program's pace gives

using PaceClock = OutputPace::Clock;

struct PaceRead {
  PaceClock::duration after; // since the previous read
  std::size_t bytes;
  bool after_gather;
};

struct PaceCase {
  std::string name;
  std::vector<PaceRead> reads;
  // The gather the pace gives after the last read; zero: none.
  PaceClock::duration gather;
};

// `count` reads of `bytes`, `every` apart.
std::vector<PaceRead> reads_of(int count, PaceClock::duration every, std::size_t bytes,
                               bool after_gather) {
  return std::vector<PaceRead>(static_cast<std::size_t>(count),
                               PaceRead{every, bytes, after_gather});
}

std::vector<PaceRead> operator+(std::vector<PaceRead> a, const std::vector<PaceRead> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<PaceCase> &pace_cases() {
  static const std::vector<PaceCase> all = {
      {"the first output gathers", {{0s, 100, false}}, 4ms},
      {"a line at a time gathers for the longest", reads_of(20, 4ms, 600, true), 4ms},
      {"a buffer nearly full after a gather ends gathering at once",
       {{0s, 100, false}, {4ms, 50 * 1024, true}},
       0s},
      // 16 KiB every half millisecond (32 MB/s) fills half the buffer in a millisecond.
      {"a flood read as it comes keeps being read as it comes",
       reads_of(1, 0s, 100, false) + reads_of(1, 4ms, 64 * 1024, true) +
           reads_of(40, 500us, 16 * 1024, false),
       0s},
      {"a flood that slows to lines gathers again",
       reads_of(1, 0s, 100, false) + reads_of(1, 4ms, 64 * 1024, true) +
           reads_of(40, 500us, 16 * 1024, false) + reads_of(10, 1ms, 80, false),
       4ms},
      {"a flood that pauses gathers again when it resumes",
       reads_of(1, 0s, 100, false) + reads_of(1, 4ms, 64 * 1024, true) +
           reads_of(40, 500us, 16 * 1024, false) + reads_of(1, 2s, 4 * 1024, false),
       4ms},
      // 12 KiB a millisecond: half the buffer in 2.67 ms.
      {"a brisk pace gathers as long as half the buffer takes to fill",
       reads_of(1, 0s, 100, false) + reads_of(8, 1ms, 12 * 1024, false),
       std::chrono::microseconds(2667)},
      // 24 KiB a millisecond: half the buffer in 1.33 ms, too short a gather to be worth it.
      {"a pace that fills half the buffer too soon is read as it comes",
       reads_of(1, 0s, 100, false) + reads_of(8, 1ms, 24 * 1024, false), 0s},
      {"a gather that found the buffer half full keeps gathering",
       reads_of(1, 0s, 100, false) + reads_of(6, 4ms, 20 * 1024, true), 4ms},
  };
  return all;
}

class OutputPaceCases : public ::testing::TestWithParam<PaceCase> {};

TEST_P(OutputPaceCases, GathersOnlyWhatCostsTheProgramNothing) {
  const PaceCase &c = GetParam();
  OutputPace pace;
  PaceClock::time_point now{};
  for (const PaceRead &read : c.reads) {
    now += read.after;
    pace.read(now, read.bytes, read.after_gather);
  }
  using Micros = std::chrono::duration<double, std::micro>;
  const PaceClock::duration got = pace.gather().value_or(PaceClock::duration::zero());
  EXPECT_NEAR(Micros(got).count(), Micros(c.gather).count(), 5) << c.name;
}

INSTANTIATE_TEST_SUITE_P(PaceOfReads, OutputPaceCases, ::testing::ValuesIn(pace_cases()),
                         [](const auto &info) {
                           std::string name;
                           for (char ch : info.param.name) name += std::isalnum(ch) ? ch : '_';
                           return name;
                         });

} // namespace
} // namespace terminal_host::sessions
