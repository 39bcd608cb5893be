// The login shell's PATH: what the query accepts, and real shells whose start files print a lot,
// leave a background job holding the output, or never finish.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "apps/server/terminal_host/sessions/login_path/login_path.h"
#include "apps/server/tests/support/pty_helpers.h"

namespace terminal_host::sessions {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string marked(std::string_view path) {
  return "\n__calloverdine_path_start__" + std::string(path) + "__calloverdine_path_end__\n";
}

TEST(LoginPathParse, AcceptsOnlyAbsoluteElementsBetweenTheMarkers) {
  struct Case {
    std::string output;
    std::optional<std::string> path;
  };
  const std::vector<Case> cases = {
      {"Welcome back!\n" + marked("/usr/bin:/bin"), "/usr/bin:/bin"},
      {marked("/usr/bin:"), "/usr/bin:"},
      {marked("/usr/bin::/bin"), "/usr/bin::/bin"},
      {marked("/usr/bin:bin"), std::nullopt},
      {marked(""), std::nullopt},
      {marked("/usr/bin\n/bin"), std::nullopt},
      {marked(std::string("/usr/bin\0x", 10)), std::nullopt},
      {"\n__calloverdine_path_start__/usr/bin\n", std::nullopt},
      {marked("/old") + "banner" + marked("/new"), "/new"},
      {"", std::nullopt},
  };
  for (const Case &c : cases) EXPECT_EQ(parse_login_path(c.output), c.path) << c.output;
}

// A login shell with its own home, whose profile is `profile`.
class LoginShellQuery : public testing::Test {
protected:
  void SetUp() override {
    const char *old = std::getenv("HOME");
    saved_home_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
  }
  void profile(const std::string &text) {
    std::ofstream(home_.path() / ".bash_profile") << text;
  }

  test::TempFolder home_;
  std::optional<std::string> saved_home_;
};

TEST_F(LoginShellQuery, FindsThePathPastALoudProfileAndALingeringJob) {
  // 256 KiB of banner fills the pipe four times over; the job keeps the pipe open past the
  // query's time, so a query that waited for the pipe to close would give nothing.
  profile("head -c 262144 /dev/zero | tr '\\0' x\n"
          "sleep 45 &\n"
          "export PATH=/opt/custom/bin:$PATH\n");
  auto path = query_login_path("/bin/bash", 30s);
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->starts_with("/opt/custom/bin:")) << *path;
}

TEST_F(LoginShellQuery, AShellThatExitsWithAFailureStillGivesItsPath) {
  profile("export PATH=/srv/tools:/usr/bin:/bin\ntrap 'exit 4' EXIT\n");
  EXPECT_EQ(query_login_path("/bin/bash", 60s), "/srv/tools:/usr/bin:/bin");
}

TEST_F(LoginShellQuery, AShellPastItsTimeIsKilledWithItsJobsAndGivesNothing) {
  // Killed at its time rather than waited for (far sooner than the sleep would end), and the job
  // its start file started with it.
  const auto shell_file = home_.path() / "shell.pid";
  const auto job_file = home_.path() / "job.pid";
  profile("echo $$ > " + shell_file.string() + "\nsleep 120 &\necho $! > " + job_file.string() +
          "\nwait\n");
  const auto started = Clock::now();
  EXPECT_EQ(query_login_path("/bin/bash", 5s), std::nullopt);
  EXPECT_LT(Clock::now() - started, 60s);
  pid_t shell = 0, job = 0;
  std::ifstream(shell_file) >> shell;
  std::ifstream(job_file) >> job;
  ASSERT_GT(shell, 0);
  ASSERT_GT(job, 0);
  // The shell was reaped; the job is gone (or a zombie, when this process adopts orphans).
  const auto children = test::child_processes();
  EXPECT_EQ(std::find(children.begin(), children.end(), shell), children.end());
  for (int attempt = 0; attempt < 500 && !test::process_ended(job); ++attempt) {
    std::this_thread::sleep_for(10ms);
  }
  if (!test::process_ended(job)) {
    ADD_FAILURE() << "the start file's job outlived the query";
    ::kill(job, SIGKILL);
  }
}

TEST_F(LoginShellQuery, TheShellGetsNoDescriptorAndNoNotifySocket) {
  ::setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1);
  // A descriptor of the daemon's without close-on-exec, as a leaked one would be.
  ASSERT_EQ(::dup2(0, 77), 77);
  profile("export PATH=\"/fd$(ls /proc/$$/fd | tr '\\n' ,)/notify-${NOTIFY_SOCKET:-none}\"\n");
  auto path = query_login_path("/bin/bash", 60s);
  ::close(77);
  ::unsetenv("NOTIFY_SOCKET");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->find(",77,"), std::string::npos) << *path;
  EXPECT_TRUE(path->starts_with("/fd0,1,2,")) << *path;
  EXPECT_TRUE(path->ends_with("/notify-none")) << *path;
}

TEST(LoginPathCell, IsSetOnceAndHoldsNothingWithoutAShell) {
  LoginPath cell;
  EXPECT_FALSE(cell.is_set());
  EXPECT_TRUE(cell.set(std::string("/usr/bin")));
  EXPECT_FALSE(cell.set(std::nullopt));
  EXPECT_EQ(LoginPath(cell).get(), "/usr/bin");

  const char *shell = std::getenv("SHELL");
  const std::optional<std::string> saved = shell ? std::optional<std::string>(shell) : std::nullopt;
  ::unsetenv("SHELL");
  LoginPath none;
  EXPECT_TRUE(LoginPath::start(none, std::nullopt).ok());
  EXPECT_TRUE(none.is_set());
  EXPECT_EQ(none.get(), std::nullopt);
  if (saved) ::setenv("SHELL", saved->c_str(), 1);
}

TEST(LoginPathCell, RefusesARelativeShell) {
  for (const char *shell : {"bash", "bin/bash", "./bash"}) {
    LoginPath given;
    const core::Status refused = LoginPath::start(given, shell);
    ASSERT_FALSE(refused.ok()) << shell;
    EXPECT_EQ(refused.error().message(),
              std::string("the login shell must be an absolute path, not \"") + shell + "\"");
    EXPECT_TRUE(given.is_set());
    EXPECT_EQ(given.get(), std::nullopt);
  }
  // The same for the daemon's SHELL.
  const char *shell = std::getenv("SHELL");
  const std::optional<std::string> saved = shell ? std::optional<std::string>(shell) : std::nullopt;
  ::setenv("SHELL", "zsh", 1);
  LoginPath from_env;
  EXPECT_FALSE(LoginPath::start(from_env, std::nullopt).ok());
  EXPECT_EQ(from_env.get(), std::nullopt);
  if (saved) {
    ::setenv("SHELL", saved->c_str(), 1);
  } else {
    ::unsetenv("SHELL");
  }
}

// A daemon that ends while its login shell is still starting takes the shell with it.
TEST_F(LoginShellQuery, TheShellEndsWithTheDaemon) {
  const std::filesystem::path pid_file = home_.path() / "shell.pid";
  profile("echo $$ > '" + pid_file.string() + ".tmp'; mv '" + pid_file.string() + ".tmp' '" +
          pid_file.string() + "'; sleep 300\n");
  const pid_t daemon = ::fork();
  ASSERT_GE(daemon, 0);
  if (daemon == 0) {
    (void)query_login_path("/bin/bash", 60s);
    ::_exit(0);
  }
  pid_t shell = 0;
  for (int i = 0; i < 6000 && shell == 0; ++i) {
    std::ifstream(pid_file) >> shell;
    if (shell == 0) std::this_thread::sleep_for(10ms);
  }
  ::kill(daemon, SIGKILL);
  ::waitpid(daemon, nullptr, 0);
  ASSERT_GT(shell, 0) << "the login shell never started";
  // Gone, or a zombie waiting for whoever reaps orphans.
  auto alive = [shell] {
    std::ifstream stat("/proc/" + std::to_string(shell) + "/stat");
    std::string pid, name, state;
    return static_cast<bool>(stat >> pid >> name >> state) && state != "Z";
  };
  for (int i = 0; i < 6000 && alive(); ++i) std::this_thread::sleep_for(10ms);
  const bool outlived = alive();
  ::kill(-shell, SIGKILL); // its session's sleep
  EXPECT_FALSE(outlived) << "the login shell outlived the daemon";
}

TEST(LoginPathCell, IsFilledByTheLoginPathThread) {
  LoginPath cell;
  ASSERT_TRUE(LoginPath::start(cell, "/bin/sh").ok());
  for (int i = 0; i < 6000 && !cell.is_set(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(cell.is_set());
  EXPECT_TRUE(cell.get()) << "sh gave no PATH";
}

} // namespace
} // namespace terminal_host::sessions
