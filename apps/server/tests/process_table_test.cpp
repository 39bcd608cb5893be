/*
 * Checks what is learned about a process from its command line, status, environment and working
 * folder. Most tests feed hand-written text to a parser, and several then ask the matching reader
 * about this very process, whose answers are known. Literals with a NUL inside carry the s suffix,
 * since a plain C string would stop at the first NUL. The last test forks a child, because it has
 * to remove a working folder while a process is in it.
 */
#include "apps/server/terminal_host/sessions/process_table.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

namespace terminal_host::sessions {
namespace {

using namespace std::string_literals;

TEST(ProgramName, NamesTheProgramOrItsScript) {
  struct Case {
    std::string command_line;
    std::optional<std::string> name;
  };
  // An interpreter gives way to its script, named without folder or extension: "manage.py" becomes
  // "manage". The script must look like a file, so "./server" counts but a bare "server" leaves
  // "node", as do options such as -m or -c for their interpreters. A login shell loses its dash,
  // vim keeps its own name, blank names give none, and 100 characters are cut to 64.
  const std::vector<Case> cases = {
      {"-bash\0"s, "bash"},
      {"/bin/zsh\0"s, "zsh"},
      {"/usr/bin/python3\0manage.py\0runserver\0"s, "manage"},
      {"node\0/usr/local/lib/node_modules/npm/bin/npm-cli.js\0install\0"s, "npm-cli"},
      {"node\0/usr/local/bin/claude\0"s, "claude"},
      {"node\0./server\0"s, "server"},
      {"node\0server\0"s, "node"},
      {"python3\0-m\0http.server\0"s, "python3"},
      {"sh\0-c\0echo hi\0"s, "sh"},
      {"bash\0-l\0"s, "bash"},
      {"ruby\0x.rb"s, "x"},
      {"bash"s, "bash"},
      {"bash\0.sh\0"s, "bash"},
      {"node\0dist/.app.js\0"s, ".app"},
      {"/usr/bin/vim\0notes.txt\0"s, "vim"},
      {"python3.12\0tool.py\0"s, "tool"},
      {"/usr/bin/\0"s, std::nullopt},
      {"/opt/   \0"s, std::nullopt},
      {std::string(100, 'x') + "\0"s, std::string(64, 'x')},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(program_name(c.command_line), c.name) << c.command_line;
  }
}

// The file name of the test program that holds these tests (one per file or one per module).
std::string own_program() {
  return std::filesystem::read_symlink("/proc/self/exe").filename().string();
}

TEST(ProcessName, ReadsTheCommandLineOfALiveProcess) {
  EXPECT_EQ(process_name(static_cast<std::uint32_t>(::getpid())), own_program());
  EXPECT_EQ(process_name(0), std::nullopt);
}

TEST(ProcessArguments, SplitsTheCommandLineAtEveryNul) {
  using Args = std::optional<std::vector<std::string>>;
  // An empty argument in the middle is kept, while the final NUL only ends the last argument and
  // adds none.
  EXPECT_EQ(command_arguments("a\0\0b\0"s), (Args{{"a", "", "b"}}));
  EXPECT_EQ(command_arguments("vim\0notes.txt"s), (Args{{"vim", "notes.txt"}}));
  EXPECT_EQ(command_arguments("\0"s), std::nullopt);
  EXPECT_EQ(command_arguments(""s), std::nullopt);
  // One argument that is not valid UTF-8 discards the whole list, not just itself.
  EXPECT_EQ(command_arguments("ok\0bad\xff\0"s), std::nullopt);
  auto own = process_arguments(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->front().ends_with(own_program()));
}

TEST(ProcessOwner, ReadsTheRealUserIdOfTheStatusFile) {
  EXPECT_EQ(status_real_uid("Name:\tbash\nUid:\t1000\t1000\t1000\t1000\nGid:\t5\n"), 1000u);
  // The first number, the real user id, is taken from the first Uid line: 7, not the 0s beside it
  // or the later 9. A plus sign and a carriage return are accepted.
  EXPECT_EQ(status_real_uid("Uid:\t+7\t0\t0\t0\r\nUid:\t9\n"), 7u);
  EXPECT_EQ(status_real_uid("Name:\tbash\nGid:\t1000\n"), std::nullopt);
  EXPECT_EQ(status_real_uid("Uid:\n"), std::nullopt);
  EXPECT_EQ(status_real_uid("Uid:\tabc\n"), std::nullopt);
  EXPECT_EQ(process_owner(static_cast<std::uint32_t>(::getpid())), ::getuid());
}

TEST(ProcessEnvironment, TakesTheFirstEntryWithTheKey) {
  const std::string environ = "HOME=/a\0bad\xff=x\0noequals\0HOME=/b\0EMPTY=\0"s;
  // HOME appears twice and the first wins. EMPTY below gives an empty string, which differs from
  // none, and is found although an entry before it is not valid UTF-8.
  EXPECT_EQ(environment_value(environ, "HOME"), "/a");
  EXPECT_EQ(environment_value(environ, "EMPTY"), "");
  EXPECT_EQ(environment_value(environ, "noequals"), std::nullopt);
  EXPECT_EQ(environment_value(environ, "MISSING"), std::nullopt);
}

TEST(SameFolder, ComparesComponentByComponent) {
  EXPECT_TRUE(same_folder("/srv//app/", "/srv/app"));
  EXPECT_TRUE(same_folder("/srv/./app", "/srv/app/."));
  EXPECT_FALSE(same_folder("/srv/app", "/srv/apps"));
  // ".." is compared as a plain component and not resolved; through a symbolic link it could lead
  // somewhere else.
  EXPECT_FALSE(same_folder("/srv/app/..", "/srv"));
  EXPECT_FALSE(same_folder("/srv", "srv"));
}

TEST(ProcessDirectory, GivesNoneForARemovedFolder) {
  const auto folder =
      std::filesystem::temp_directory_path() / ("removed-cwd-" + std::to_string(::getpid()));
  std::filesystem::create_directory(folder);
  const pid_t child = ::fork();
  // The child leaves only by _exit or a signal, so it never runs the test program's remaining
  // tests or exit handlers.
  if (child == 0) {
    if (::chdir(folder.c_str()) != 0) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  // Wait until the child is in the folder, then remove it under the child.
  for (int i = 0; i < 500 && process_directory(child) != folder; ++i)
    ::usleep(2000);
  // The wait above ends after about a second even if the child never arrived, so the folder is
  // checked again before it is removed.
  EXPECT_EQ(process_directory(child), folder);
  std::filesystem::remove(folder);
  // Linux still gives a path for a removed working folder, with " (deleted)" added; that must not
  // come back as a folder.
  EXPECT_EQ(process_directory(child), std::nullopt);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

} // namespace
} // namespace terminal_host::sessions
