#include "apps/server/terminal_host/sessions/process_table.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace terminal_host::sessions {
namespace {

using namespace std::string_literals;

TEST(ProgramName, NamesTheProgramOrItsScript) {
  struct Case {
    std::string command_line;
    std::optional<std::string> name;
  };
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

TEST(ProcessName, ReadsTheCommandLineOfALiveProcess) {
  EXPECT_EQ(process_name(static_cast<std::uint32_t>(::getpid())),
            "terminal_host_process_table_test");
  EXPECT_EQ(process_name(0), std::nullopt);
}

} // namespace
} // namespace terminal_host::sessions
