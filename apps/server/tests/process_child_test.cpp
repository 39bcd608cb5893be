// The child-process layer: what a started program is given (environment, descriptors, input)
// and that no process of it outlives its run.

#include "apps/server/terminal_host/process/child.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "apps/server/tests/support/fake_tools.h"

namespace terminal_host::process {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using host_test::FakeTools;
using host_test::run_on_loop;

// The given environment is all the script gets, so PATH must be there for it to find cat, env and
// sleep. The name is not checked, which lets a test ask for a program that does not exist.
Command script(const FakeTools &tools, const std::string &name) {
  Command command;
  command.program = tools.folder() / name;
  command.environment = {"PATH=/usr/bin:/bin", "ONLY=this"};
  command.time_limit = 60s;
  command.output_limit = 1024;
  command.error_limit = 1024;
  return command;
}

// Signal 0 only probes whether the pid exists. A zombie still answers it, so one counts as gone.
// Gives up after about 10 s (500 waits of 20 ms).
bool gone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (::kill(pid, 0) != 0 || host_test::is_zombie(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The script's redirection creates the file before echo fills it, so a missing or empty file means
// "not yet" and is read again. Gives 0 after about 10 s.
pid_t pid_in(const std::filesystem::path &file) {
  for (int i = 0; i < 500; ++i) {
    pid_t pid = 0;
    std::ifstream(file) >> pid;
    if (pid > 0) return pid;
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

TEST(ChildProcess, GetsItsInputOnlyItsEnvironmentAndOnlyThreeDescriptors) {
  FakeTools tools;
  tools.add("look", "cat; env; echo oops >&2");
  // A descriptor the daemon left open without close-on-exec never reaches the child.
  const int leaked = ::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 200);
  // F_DUPFD takes the lowest free number from 200 up and leaves close-on-exec off, so the copy
  // would show up in the listing if it were inherited.
  ASSERT_GE(leaked, 200);
  Command command = script(tools, "look");
  // cat ends only at end of input, so the run also has to close the child's input after writing
  // this.
  command.input = "fed\n";
  const auto ran = run_on_loop(run(std::move(command)));
  Command fds = script(tools, "look");
  fds.program = "/bin/ls";
  fds.args = {"/proc/self/fd"}; // ls itself holds the folder open as 3
  const auto listed = run_on_loop(run(std::move(fds)));
  ::close(leaked);
  ASSERT_TRUE(ran.ok()) << ran.error().report();
  EXPECT_TRUE(ran->succeeded());
  EXPECT_TRUE(ran->output.starts_with("fed\n")) << ran->output;
  // The line feeds on both sides make this match a whole line; the fed text supplies one before
  // even the first variable.
  EXPECT_NE(ran->output.find("\nONLY=this\n"), std::string::npos) << ran->output;
  EXPECT_EQ(ran->output.find("HOME="), std::string::npos) << ran->output;
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->output, "0\n1\n2\n3\n");
  EXPECT_EQ(ran->errors, "oops\n");
}

TEST(ChildProcess, CapturedStreamsAreCappedStandardErrorKeepsItsEnd) {
  FakeTools tools;
  tools.add("loud", "printf 'abcdef'; printf '123456' >&2; exit 3");
  Command command = script(tools, "loud");
  command.output_limit = 4;
  command.error_limit = 4;
  const auto ran = run_on_loop(run(std::move(command)));
  ASSERT_TRUE(ran.ok());
  EXPECT_FALSE(ran->succeeded());
  // Both streams carry six characters against a cap of four: output keeps the first four, "abcd",
  // and errors the last four, "3456". Exit code 3 is still a completed run, so ran is ok while
  // succeeded() is false.
  EXPECT_EQ(ran->output, "abcd");
  EXPECT_TRUE(ran->output_cut);
  EXPECT_EQ(ran->errors, "3456");
}

TEST(ChildProcess, StartFailuresAndTheTimeLimit) {
  FakeTools tools;
  Command missing = script(tools, "missing");
  const auto not_started = run_on_loop(run(std::move(missing)));
  ASSERT_FALSE(not_started.ok());
  const auto *failure = not_started.error().find<Failure>();
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->stage, Stage::start);
  EXPECT_EQ(failure->code, std::errc::no_such_file_or_directory);

  const auto marker = tools.folder() / "helper.pid";
  // The helper runs in the background and wait keeps the shell alive, so the 1 s limit finds two
  // processes to end. The helper would sleep for 60 s, far longer than gone() waits, so it cannot
  // pass the check by ending by itself.
  tools.add("slow", "sleep 60 & echo $! > " + marker.string() + "; wait");
  Command slow = script(tools, "slow");
  slow.time_limit = 1s;
  const auto timed_out = run_on_loop(run(std::move(slow)));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().find<Failure>()->stage, Stage::time_limit);
  EXPECT_TRUE(gone(pid_in(marker)));
}

TEST(ChildProcess, AnAbandonedRunKillsItsGroup) {
  using namespace asio::experimental::awaitable_operators;
  FakeTools tools;
  const auto marker = tools.folder() / "helper.pid";
  tools.add("hang", "sleep 60 & echo $! > " + marker.string() + "; wait");
  auto abandon = [&]() -> asio::awaitable<bool> {
    auto executor = co_await asio::this_coro::executor;
    // The run is dropped once its helper has started, while it still waits.
    auto started = [&]() -> asio::awaitable<void> {
      asio::steady_timer tick(executor);
      // The size is tested too, because the file exists for a moment before the pid is in it.
      while (!std::filesystem::exists(marker) || std::filesystem::file_size(marker) == 0) {
        tick.expires_after(10ms);
        co_await tick.async_wait(asio::use_awaitable);
      }
    };
    // The || operator cancels the side that has not finished. Index 1 means started() won, so the
    // run was dropped midway and its helper must die with it.
    auto raced = co_await (run(script(tools, "hang")) || started());
    co_return raced.index() == 1;
  };
  EXPECT_TRUE(run_on_loop(abandon()));
  EXPECT_TRUE(gone(pid_in(marker)));
}

} // namespace
} // namespace terminal_host::process
