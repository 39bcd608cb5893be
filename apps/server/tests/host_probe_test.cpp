/*
 * Checks the steps that probing rests on: finding a program on a search path, running it with
 * limits on time and output, cleaning text, reading small system files and deciding the kind of
 * machine. Programs are shell scripts that FakeTools writes into a temporary folder, and
 * run_on_loop drives each output() call to its end. A program that fails, prints too much or
 * prints something other than UTF-8 gives no value, never a part of its text. The last test drives
 * its own loop, because it needs several callers at once.
 */
#include "apps/server/terminal_host/host_info/platform.h"
#include "apps/server/terminal_host/host_info/probe.h"

#include <signal.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "apps/server/tests/support/fake_tools.h"

namespace terminal_host::host_info {
namespace {

namespace asio = boost::asio;
using host_test::FakeTools;
using host_test::run_on_loop;

TEST(Executable, SearchesOnlyAbsoluteFoldersForExecutableFiles) {
  FakeTools tools;
  tools.add("tool", "exit 0");
  tools.add_plain("plain", "not executable");
  std::filesystem::create_directory(tools.folder() / "folder");
  std::filesystem::create_symlink(tools.folder() / "tool", tools.folder() / "linked");
  const std::string dir = tools.folder().string();
  // The empty entries around the folder are skipped; a shell would take them as the current
  // folder.
  EXPECT_EQ(executable("tool", "::" + dir + ":"), tools.folder() / "tool");
  // A link to an executable counts, and the link's own path is returned, not its target.
  EXPECT_EQ(executable("linked", dir), tools.folder() / "linked");
  EXPECT_FALSE(executable("plain", dir));
  EXPECT_FALSE(executable("folder", dir));
  EXPECT_FALSE(executable("missing", dir));
  // A relative entry is never searched, even when it would name the same folder.
  const auto cwd = std::filesystem::current_path();
  // From the parent folder the bare folder name would resolve, so only the rule against relative
  // entries can make the search fail.
  std::filesystem::current_path(tools.folder().parent_path());
  EXPECT_FALSE(executable("tool", tools.folder().filename().string()));
  // The current folder belongs to the whole process, so later tests would inherit the change.
  std::filesystem::current_path(cwd);
}

TEST(ProbeOutput, GivesTheTextOfASuccessfulProgram) {
  FakeTools tools;
  // Prints the whole environment and the working folder, so anything passed on by mistake shows up
  // in the comparison.
  tools.add("env-probe", "env | sort; pwd");
  tools.add("fails", "echo partial; exit 1");
  // 262144 bytes is exactly kProbeOutputLimit and is accepted; "over" prints one byte more and
  // gives nothing.
  tools.add("exact", "head -c 262144 /dev/zero | tr '\\0' a");
  tools.add("over", "head -c 262145 /dev/zero | tr '\\0' a");
  // Octal 377 is the byte 0xFF, which never occurs in UTF-8.
  tools.add("binary", "printf '\\377'");
  ::setenv("HOME", "/home/somebody", 1);
  // HOME was set in this process just before, yet it must not appear below: the program gets a
  // fixed environment, not a copy of ours.
  const auto env = run_on_loop(output(tools.folder() / "env-probe", {}));
  ASSERT_TRUE(env);
  const char *tmpdir = std::getenv("TMPDIR");
  // The program is expected to run in TMPDIR, or in /tmp when that is unset or empty.
  const std::string tmp = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  EXPECT_EQ(*env, "LC_ALL=C\nPATH=/usr/bin:/bin:/usr/sbin:/sbin\nPWD=" + tmp + "\n" + tmp + "\n");
  EXPECT_FALSE(run_on_loop(output(tools.folder() / "fails", {})));
  const auto exact = run_on_loop(output(tools.folder() / "exact", {}));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), kProbeOutputLimit);
  EXPECT_FALSE(run_on_loop(output(tools.folder() / "over", {})));
  EXPECT_FALSE(run_on_loop(output(tools.folder() / "binary", {})));
  EXPECT_FALSE(run_on_loop(output(tools.folder() / "missing", {})));
}

TEST(ProbeOutput, ArgumentsArePassedAsGiven) {
  FakeTools tools;
  // printf repeats its format for each argument, so every argument is followed by a bar. The empty
  // one survives as "||", and $HOME stays as written because no shell expands it on the way.
  tools.add("args", "printf '%s|' \"$@\"");
  EXPECT_EQ(run_on_loop(output(tools.folder() / "args", {"a b", "", "$HOME"})), "a b||$HOME|");
}

TEST(ProbeOutput, TimeOutKillsTheWholeGroup) {
  FakeTools tools;
  const auto marker = tools.folder() / "helper.pid";
  // The helper ignores the end of its parent's output: only a group kill reaches it.
  tools.add("slow", "sleep 30 & echo $! > " + marker.string() + "; sleep 30");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_on_loop(output(tools.folder() / "slow", {})));
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the time limit ended the program; the upper one lies well under the
  // 30 seconds that both sleeps would take.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(10));
  std::ifstream in(marker);
  pid_t helper = 0;
  in >> helper;
  ASSERT_GT(helper, 0);
  // Killed; its parent's reaper may need a moment.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    // Signal 0 sends nothing and only asks whether the process exists. A killed process that is
    // not yet reaped still exists, so a zombie counts as gone too.
    gone = ::kill(helper, 0) != 0 || host_test::is_zombie(helper);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone);
}

TEST(CleanText, OneShortLine) {
  EXPECT_EQ(text("\t\n  word  "), "word");
  EXPECT_EQ(text(" \r\n\t"), std::nullopt);
  // Longer text is cut to 160 characters, not refused.
  EXPECT_EQ(text(std::string(200, 'x')), std::string(160, 'x'));
  // A control character is dropped without leaving a space.
  EXPECT_EQ(text("one\x01 two"), "one two");
  // Once the control character is gone, the spaces on both sides of it fall together into one.
  EXPECT_EQ(text("a \x01 b"), "a b");
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \x85 escape.
  EXPECT_EQ(text("a\xc2\x85"
                 "b"),
            "a b"); // U+0085 is white space
  // The cut at 160 falls right after the space, which is then trimmed, leaving 159.
  EXPECT_EQ(text(std::string(159, 'x') + " y z"), std::string(159, 'x'));
}

TEST(SystemFile, ReadsUpToTheLimitAsUtf8) {
  FakeTools tools;
  const auto write = [&](const std::string &name, const std::string &content) {
    std::ofstream(tools.folder() / name, std::ios::binary) << content;
    return tools.folder() / name;
  };
  EXPECT_EQ(system_file(write("small", "10\n")), "10\n");
  // A file over the limit is cut, not refused, unlike a program's output.
  EXPECT_EQ(system_file(write("long", std::string(20000, 'a')))->size(), kSystemFileLimit);
  // A character cut by the limit is not UTF-8.
  EXPECT_FALSE(system_file(write("cut", std::string(kSystemFileLimit - 1, 'a') + "\xc3\xa9")));
  EXPECT_FALSE(system_file(tools.folder() / "missing"));
  EXPECT_EQ(system_file_or_empty(tools.folder() / "missing"), "");
}

TEST(MachineKind, ChassisTypes) {
  // A trailing newline and a leading plus sign are accepted. Empty text, a lone sign, a negative
  // number, trailing letters and numbers that are neither laptop nor desktop types all fall back
  // to Server.
  struct Case {
    const char *text;
    Machine machine;
  } cases[] = {
      {"10\n", Machine::Laptop}, {"3", Machine::Desktop},  {"35", Machine::Desktop},
      {"+9", Machine::Laptop},   {"23", Machine::Server},  {"0", Machine::Server},
      {"2", Machine::Server},    {"256", Machine::Server}, {"", Machine::Server},
      {"-3", Machine::Server},   {"+", Machine::Server},   {"3x", Machine::Server},
  };
  for (const auto &c : cases)
    EXPECT_EQ(machine_of_chassis(c.text), c.machine) << c.text;
}

TEST(MachineKind, DetectedOnceForConcurrentCallers) {
  asio::io_context loop;
  asio::thread_pool blocking(2);
  // All four are spawned before the loop runs, so each starts while the others are still waiting
  // for the pool.
  auto first = asio::co_spawn(loop, machine(blocking.get_executor()), asio::use_future);
  auto second = asio::co_spawn(loop, machine(blocking.get_executor()), asio::use_future);
  auto p1 = asio::co_spawn(loop, platform(blocking.get_executor()), asio::use_future);
  auto p2 = asio::co_spawn(loop, platform(blocking.get_executor()), asio::use_future);
  // Returns once all four are finished, so the get() calls below don't block.
  loop.run();
  EXPECT_EQ(first.get(), second.get());
  const Platform a = p1.get();
  EXPECT_EQ(a, p2.get());
  // The shared answer must equal a fresh detection made directly on this thread.
  EXPECT_EQ(a, detect_platform());
  // This host runs Linux: its os is always decided.
  EXPECT_NE(a.os, core::platform::Os::Unknown);
  blocking.join();
}

} // namespace
} // namespace terminal_host::host_info
