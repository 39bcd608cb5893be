// The shell start files: their installer, and real bash and zsh writing OSC 133 marks while the
// user's own start files still run.
#include "apps/server/terminal_host/shell_integration/shell_integration.h"

#include <sys/stat.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apps/server/tests/support/pty_helpers.h"

namespace terminal_host::shell_integration {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;
using ::testing::HasSubstr;
using ::testing::Not;

// Tests the shell start files at three levels: installing them into a folder, choosing arguments
// and environment for a shell path, and running real shells on a pty. The pty tests share a
// fixture that installs the files into one temporary folder and uses another as HOME, so start
// files a test wants read must be written before start() is called. Commands are then typed into
// the pty, and its output is searched for the OSC 133 marks and for values the shell echoes.
std::string read(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const fs::path &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The whole timespec is returned so that a rewrite within the same second still shows in the
// nanoseconds.
struct timespec modified(const fs::path &path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mtim;
}

TEST(ShellIntegrationInstall, WritesTheFilesOnceAndRepairsChangedOnes) {
  TempFolder state;
  const fs::path folder = state.path() / "shell-integration";
  auto installed = ShellIntegration::install(folder);
  ASSERT_TRUE(installed.ok()) << installed.error().report();
  EXPECT_EQ(installed->folder, folder);
  for (const StartFile &file : kStartFiles)
    EXPECT_EQ(read(folder / file.path), file.text);

  // An unchanged file is only read: same modification time, no sibling left.
  const auto zshenv = folder / "zsh/.zshenv";
  const auto before = modified(zshenv);
  // Two kinds of change, altered text and bytes that are not valid UTF-8: the second install must
  // replace both and leave .zshenv alone.
  write(folder / "bash/calloverdine.bash", "edited by hand\n");
  write(folder / "zsh/calloverdine.zsh", "\xff\xfe not text");
  ASSERT_TRUE(ShellIntegration::install(folder).ok());
  EXPECT_EQ(modified(zshenv).tv_nsec, before.tv_nsec);
  EXPECT_EQ(modified(zshenv).tv_sec, before.tv_sec);
  for (const StartFile &file : kStartFiles)
    EXPECT_EQ(read(folder / file.path), file.text);
  for (const char *sibling : {"zsh/.zshenv.new", "zsh/calloverdine.new", "bash/calloverdine.new"}) {
    EXPECT_FALSE(fs::exists(folder / sibling)) << sibling;
  }
}

TEST(ShellIntegrationInstall, ReportsAFolderItCannotCreate) {
  TempFolder state;
  // A regular file takes the folder's name, so nothing can be created beneath it.
  write(state.path() / "blocker", "a file where a folder should be");
  auto installed = ShellIntegration::install(state.path() / "blocker");
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().message(), "create " + (state.path() / "blocker" / "zsh").string());
}

TEST(ShellIntegrationLaunch, PointsBashAndZshAtTheirStartFiles) {
  const ShellIntegration integration{"/state/shell-integration"};
  const std::map<std::string, std::string> env = {{"ENV", "/home/me/.shinit"}};

  // Bash in POSIX mode reads the file ENV names when it starts interactively, so ENV carries the
  // integration script and its earlier value moves to CALLOVERDINE_BASH_ENV.
  auto bash = launch_for(integration, "/bin/bash", env);
  ASSERT_TRUE(bash);
  EXPECT_EQ(bash->args, (std::vector<std::string>{"--login", "--posix"}));
  EXPECT_EQ(bash->env, (std::vector<std::pair<std::string, std::string>>{
                           {"CALLOVERDINE_BASH_ENV", "/home/me/.shinit"},
                           {"ENV", "/state/shell-integration/bash/calloverdine.bash"}}));

  ::unsetenv("ZDOTDIR");
  auto zsh = launch_for(integration, "/usr/bin/zsh", {});
  ASSERT_TRUE(zsh);
  EXPECT_TRUE(zsh->args.empty());
  EXPECT_EQ(zsh->env, (std::vector<std::pair<std::string, std::string>>{
                          {"ZDOTDIR", "/state/shell-integration/zsh"}}));

  // The file name has to match exactly: bash5 and -bash contain the word but get no launch.
  for (const char *other : {"/usr/bin/fish", "/bin/bash5", "/bin/-bash", "/bin/sh"}) {
    EXPECT_FALSE(launch_for(integration, other, {})) << other;
  }
}

constexpr std::string_view kCommandMark = "\x1b]133;C\x07";
// The end of a command followed directly by the start of the next prompt: status 3 gives the D;3
// mark, then the A mark.
std::string end_marks(int status) {
  return "\x1b]133;D;" + std::to_string(status) + "\x07\x1b]133;A\x07";
}

class MarkedShell : public ::testing::Test {
protected:
  // A failed ASSERT here is fatal, so gtest skips the test body and no shell starts with an empty
  // integration.
  void SetUp() override {
    auto installed = ShellIntegration::install(state.path() / "shell-integration");
    ASSERT_TRUE(installed.ok()) << installed.error().report();
    integration = *installed;
  }

  // Gives null after reporting a failed spawn, so callers assert on the pointer first.
  std::unique_ptr<sessions::PtyProcess> start(const fs::path &shell) {
    sessions::SpawnOptions options;
    options.size = {24, 80, 0, 0};
    options.input_capacity = 1 << 16;
    options.shell = shell;
    options.folder = home.path();
    options.environment = {{"HOME", home.path().string()}};
    options.integration = integration;
    auto spawned = sessions::PtyProcess::spawn(options);
    EXPECT_TRUE(spawned.ok()) << spawned.error().report();
    return spawned.ok() ? std::move(*spawned) : nullptr;
  }

  TempFolder state, home;
  ShellIntegration integration;
};

TEST_F(MarkedShell, BashMarksCommandsAndStillReadsTheUsersProfile) {
  // The prompt command prints $? to show that the marks leave the status intact for the user's own
  // hook. With .bash_profile present, a login bash must pass over .profile.
  write(home.path() / ".bash_profile",
        "export FROM_PROFILE=yes\nPROMPT_COMMAND='printf \"<user:%s>\" \"$?\"'\n");
  write(home.path() / ".profile", "export FROM_DOT_PROFILE=read\n");
  auto pty = start("/bin/bash");
  ASSERT_TRUE(pty);

  // The subshell exits with 3 while the interactive shell lives on to print the marks.
  ASSERT_TRUE(pty->enqueue("(exit 3)\n", std::nullopt).ok());
  std::string output;
  EXPECT_TRUE(test::read_until(*pty, output, end_marks(3) + "<user:3>")) << output;
  EXPECT_THAT(output, HasSubstr(std::string(kCommandMark)));

  // The typed line holds only unexpanded names, so its echo cannot match the awaited text. The
  // last field counts option lines with posix on: 0 means bash has left the mode it was started
  // in.
  ASSERT_TRUE(pty->enqueue("echo \"[$FROM_PROFILE|${FROM_DOT_PROFILE-unread}|${ENV-unset}|"
                           "${CALLOVERDINE_BASH_ENV-unset}|$(set -o | grep -c 'posix.*on')]\"\n",
                           std::nullopt)
                  .ok());
  EXPECT_TRUE(test::read_until(*pty, output, "[yes|unread|unset|unset|0]")) << output;
}

TEST_F(MarkedShell, BashPutsTheUsersEnvBack) {
  // The user's value comes from the daemon's own environment here.
  ::setenv("ENV", "/home/me/.shinit", 1);
  // ENV is set only around the spawn and removed before the assertion can leave the test, so later
  // tests do not inherit it.
  auto pty = start("/bin/bash");
  ::unsetenv("ENV");
  ASSERT_TRUE(pty);
  ASSERT_TRUE(
      pty->enqueue("echo \"[${ENV-unset}|${CALLOVERDINE_BASH_ENV-unset}]\"\n", std::nullopt).ok());
  std::string output;
  EXPECT_TRUE(test::read_until(*pty, output, "[/home/me/.shinit|unset]")) << output;
}

TEST_F(MarkedShell, ZshMarksCommandsAfterTheUsersOwnHooks) {
  write(home.path() / ".zshenv", "export FROM_ZSHENV=yes\n");
  write(home.path() / ".zshrc",
        "user_hook() { print -n \"<user:$?>\" }\nprecmd_functions+=(user_hook)\nPS1='%# '\n");
  auto pty = start("/usr/bin/zsh");
  ASSERT_TRUE(pty);

  ASSERT_TRUE(pty->enqueue("false\n", std::nullopt).ok());
  std::string output;
  // The end mark runs first among the prompt hooks and leaves the status to the user's hook.
  EXPECT_TRUE(test::read_until(*pty, output, end_marks(1) + "<user:1>")) << output;
  EXPECT_THAT(output, HasSubstr(std::string(kCommandMark)));

  // The hook list shows the integration's hook ahead of the one .zshrc added, and ZDOTDIR is unset
  // again because the user had none.
  ASSERT_TRUE(pty->enqueue("echo \"[$FROM_ZSHENV|${ZDOTDIR-unset}|${precmd_functions[*]}]\"\n",
                           std::nullopt)
                  .ok());
  EXPECT_TRUE(test::read_until(*pty, output, "[yes|unset|_calloverdine_prompt user_hook]"))
      << output;
}

TEST_F(MarkedShell, ZshWithAnEmptySavedZdotdirLooksInHome) {
  write(home.path() / ".zshenv", "export FROM_ZSHENV=home\n");
  ::setenv("ZDOTDIR", "", 1);
  auto pty = start("/usr/bin/zsh");
  ::unsetenv("ZDOTDIR");
  ASSERT_TRUE(pty);
  ASSERT_TRUE(pty->enqueue("echo \"[$FROM_ZSHENV|${ZDOTDIR-unset}]\"\n", std::nullopt).ok());
  std::string output;
  // The form ${ZDOTDIR-unset} falls back only for an unset variable, so nothing after the bar
  // means ZDOTDIR is set and empty, as the user had it.
  EXPECT_TRUE(test::read_until(*pty, output, "[home|]")) << output;
}

} // namespace
} // namespace terminal_host::shell_integration
