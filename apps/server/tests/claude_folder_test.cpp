// A Claude Code agent's files as a terminal reads them: a fake configuration folder with session
// files and conversation logs, for a real process that stands in for the agent.

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "apps/server/terminal_host/process/proc.h"
#include "apps/server/terminal_host/sessions/claude_code/claude_folder.h"
#include "apps/server/tests/support/pty_helpers.h"

namespace terminal_host::sessions {
namespace {

namespace fs = std::filesystem;
using core::shared::AgentState;
using core::shared::AgentTurn;

void write(const fs::path &path, const std::string &text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A `sleep 30` whose whole environment is `env_entry`. The spawn returns while the kernel may
// still be laying out the new program's environment (it reads empty until then): wait until it
// holds the entry, as it always does for the long-running agents the reader follows.
pid_t spawn_sleep_with(const std::string &env_entry) {
  char *argv[] = {const_cast<char *>("sleep"), const_cast<char *>("30"), nullptr};
  char *envp[] = {const_cast<char *>(env_entry.c_str()), nullptr};
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, envp) != 0) {
    ADD_FAILURE() << "cannot start sleep";
    return -1;
  }
  const std::string environ_file = "/proc/" + std::to_string(pid) + "/environ";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(environ_file, std::ios::binary);
    const std::string held((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (held.find(env_entry) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pid;
}

// A process whose environment points at a fake configuration folder.
class Agent : public testing::Test {
protected:
  void SetUp() override {
    config = root.path() / "config";
    const std::string env_entry = "CLAUDE_CONFIG_DIR=" + config.string();
    pid = spawn_sleep_with(env_entry);
    work = root.path() / "work";
    fs::create_directories(work);
  }
  void TearDown() override {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

  std::uint32_t upid() const { return static_cast<std::uint32_t>(pid); }
  void session(const std::string &json) {
    write(config / "sessions" / (std::to_string(pid) + ".json"), json);
  }
  std::string session_json(const std::string &id, const std::string &extra = "") const {
    return R"({"pid":)" + std::to_string(pid) + R"(,"sessionId":")" + id + "\"" + extra + "}";
  }
  fs::path log(const std::string &id) const { return config / "projects" / "-work" / (id + ".jsonl"); }
  std::string line(const fs::path &cwd) const {
    return R"({"type":"user","cwd":")" + cwd.string() + R"(","message":"hi"})" "\n";
  }

  test::TempFolder root;
  fs::path config, work;
  pid_t pid = -1;
};

TEST_F(Agent, GivesTheLastFolderOfTheLogAndTheTurnOfTheSessionFile) {
  const fs::path sub = work / "sub";
  fs::create_directories(sub);
  write(config / "projects" / "not-a-folder", "x");
  session(R"({"pid":)" + std::to_string(pid) +
          R"(,"sessionId":"abc-123","status":"waiting","statusUpdatedAt":1700,)"
          R"("waitingFor":"approve\u0007 the\u0085 edit","extra":[1,2]})");
  write(log("abc-123"), line(work) + line(sub) + "not json\n" + R"({"cwd":null})" "\n");
  ClaudeFolder reader;
  EXPECT_EQ(reader.folder(upid()), sub);
  ASSERT_TRUE(reader.cached());
  EXPECT_EQ(reader.cached()->session_id, "abc-123");
  EXPECT_EQ(reader.cached()->turn, (AgentTurn{AgentState::Waiting, 1700, "approve the edit"}));
}

TEST_F(Agent, MapsEachStatusToATurn) {
  write(log("s"), line(work));
  struct Case {
    std::string fields;
    std::optional<AgentTurn> turn;
  };
  const std::vector<Case> cases = {
      {R"(,"status":"idle","statusUpdatedAt":5)", AgentTurn{AgentState::Idle, 5, std::nullopt}},
      {R"(,"status":"busy")", AgentTurn{AgentState::Busy, 0, std::nullopt}},
      {R"(,"status":"shell","waitingFor":"x")", AgentTurn{AgentState::Shell, 0, std::nullopt}},
      {R"(,"status":"Idle")", AgentTurn{AgentState::Unknown, 0, std::nullopt}},
      {R"(,"status":"waiting","waitingFor":null)", AgentTurn{AgentState::Waiting, 0, std::nullopt}},
      {R"(,"status":"waiting","waitingFor":")" + std::string(250, 'w') + "\"",
       AgentTurn{AgentState::Waiting, 0, std::string(200, 'w')}},
      {R"(,"status":"waiting","waitingFor":")" + std::string(199, 'w') + "\u00e9\"",
       AgentTurn{AgentState::Waiting, 0, std::string(199, 'w')}},
      {R"(,"status":null)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case &c : cases) {
    session(session_json("s", c.fields));
    ClaudeFolder reader;
    EXPECT_EQ(reader.folder(upid()), work) << c.fields; // no status: the folder still counts
    EXPECT_EQ(reader.cached()->turn, c.turn) << c.fields;
  }
}

TEST_F(Agent, RefusesSessionFilesThatDoNotBelongToTheProcess) {
  write(log("s"), line(work));
  auto start = process::proc_stat_tail(pid);
  ASSERT_TRUE(start);
  std::string start_time;
  {
    std::istringstream fields(*start);
    for (int i = 0; i < 20; ++i) fields >> start_time;
  }
  const std::string p = std::to_string(pid);
  struct Case {
    std::string json;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {R"({"pid":)" + p + R"(,"sessionId":"s","procStart":")" + start_time + "\"}", true},
      {"[" + p + R"(,"s",null,"busy",3,null])", true},
      {R"({"pid":)" + p + R"(,"sessionId":"s","procStart":"1"})", false},
      {R"({"pid":1,"sessionId":"s"})", false},
      {R"({"pid":)" + p + R"(,"sessionId":"s/../x"})", false},
      {R"({"pid":)" + p + R"(,"sessionId":""})", false},
      {R"({"pid":)" + p + R"(,"sessionId":"s","sessionId":"s"})", false},
      {R"({"sessionId":"s"})", false},
      {R"({"pid":)" + p + R"(,"sessionId":"s"} trailing)", false},
      {R"({"pid":)" + p + R"(,"sessionId":"s","pad":")" + std::string(70000, ' ') + "\"}", false},
  };
  for (const Case &c : cases) {
    session(c.json);
    ClaudeFolder reader;
    EXPECT_EQ(reader.folder(upid()).has_value(), c.accepted) << c.json.substr(0, 80);
  }
}

TEST_F(Agent, ReadsTheLogOnlyWhenItChangedAndKeepsTheLastFolderFound) {
  const fs::path other = work / "other";
  fs::create_directories(other);
  session(session_json("s", R"(,"status":"busy")"));
  // The last line is still being written.
  write(log("s"), line(work) + R"({"cwd":"/half)");
  ClaudeFolder reader;
  EXPECT_EQ(reader.folder(upid()), work);

  // Same size and time: not read again, so a change in place goes unseen.
  struct stat before {};
  ASSERT_EQ(::stat(log("s").c_str(), &before), 0);
  std::string same_size = line(other);
  same_size.resize(line(work).size() + std::string(R"({"cwd":"/half)").size(), ' ');
  write(log("s"), same_size);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, log("s").c_str(), times, 0), 0);
  EXPECT_EQ(reader.folder(upid()), work);

  // A tail of more than a MiB without a cwd keeps the folder found before.
  write(log("s"), line(other) + std::string(1100000, 'x') + "\n");
  EXPECT_EQ(reader.folder(upid()), work);
  ClaudeFolder fresh;
  EXPECT_EQ(fresh.folder(upid()), std::nullopt);

  // A folder that is gone gives nothing until a later line names one that exists.
  write(log("s"), line(work / "gone"));
  EXPECT_EQ(reader.folder(upid()), std::nullopt);
  write(log("s"), line(work / "gone") + line(other));
  EXPECT_EQ(reader.folder(upid()), other);
}

TEST_F(Agent, ANewSessionFindsItsOwnLogAndARemovedLogGivesNothing) {
  const fs::path other = work / "other";
  fs::create_directories(other);
  write(log("one"), line(work));
  write(config / "projects" / "-other" / "two.jsonl", line(other));
  session(session_json("one"));
  ClaudeFolder reader;
  EXPECT_EQ(reader.folder(upid()), work);
  session(session_json("two"));
  EXPECT_EQ(reader.folder(upid()), other);

  fs::remove(config / "projects" / "-other" / "two.jsonl");
  write(log("two"), line(work)); // not searched again for the same session
  EXPECT_EQ(reader.folder(upid()), std::nullopt);
  EXPECT_EQ(reader.cached()->session_id, "two");

  fs::remove(config / "sessions" / (std::to_string(pid) + ".json"));
  EXPECT_EQ(reader.folder(upid()), std::nullopt);
  EXPECT_FALSE(reader.cached()->turn);
  EXPECT_EQ(reader.cached()->session_id, "two");
}

// A program can put anything at the session path its environment names: a FIFO or a link is
// passed over at once, and sampling goes on to the next terminal.
TEST_F(Agent, AFifoOrALinkAtTheSessionPathIsPassedOver) {
  // A second terminal's agent, with a proper session file and log.
  test::TempFolder other;
  const fs::path other_config = other.path() / "config";
  const fs::path followed = other.path() / "followed";
  fs::create_directories(followed);
  const std::string env_entry = "CLAUDE_CONFIG_DIR=" + other_config.string();
  const pid_t other_pid = spawn_sleep_with(env_entry);
  ASSERT_GT(other_pid, 0);
  write(other_config / "sessions" / (std::to_string(other_pid) + ".json"),
        R"({"pid":)" + std::to_string(other_pid) + R"(,"sessionId":"two"})");
  write(other_config / "projects" / "p" / "two.jsonl", line(followed));
  auto end_other = [&] {
    ::kill(other_pid, SIGKILL);
    ::waitpid(other_pid, nullptr, 0);
  };

  const fs::path fifo = config / "sessions" / (std::to_string(pid) + ".json");
  fs::create_directories(fifo.parent_path());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write(log("one"), line(work));
  auto sampled = std::async(std::launch::async, [&] {
    ClaudeFolder first_reader;
    ClaudeFolder second_reader;
    return std::pair{first_reader.folder(upid()),
                     second_reader.folder(static_cast<std::uint32_t>(other_pid))};
  });
  if (sampled.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Let the stuck open go before failing.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    sampled.wait();
    end_other();
    FAIL() << "sampling blocked on a FIFO";
  }
  const auto [first, following] = sampled.get();
  EXPECT_EQ(first, std::nullopt);
  EXPECT_EQ(following, followed);

  // A link to a proper session file is not followed either.
  fs::remove(fifo);
  write(root.path() / "elsewhere.json", session_json("one"));
  fs::create_symlink(root.path() / "elsewhere.json", fifo);
  EXPECT_EQ(ClaudeFolder().folder(upid()), std::nullopt);
  // In place, the same file is read.
  fs::remove(fifo);
  session(session_json("one"));
  EXPECT_EQ(ClaudeFolder().folder(upid()), work);
  end_other();
}

TEST(ClaudeFolderConfig, ComesFromTheProcessHomeWhenItNamesNoConfigFolder) {
  test::TempFolder home;
  const fs::path work = home.path() / "w";
  fs::create_directories(work);
  const std::string env_entry = "HOME=" + home.path().string();
  const pid_t pid = spawn_sleep_with(env_entry);
  ASSERT_GT(pid, 0);
  write(home.path() / ".claude" / "sessions" / (std::to_string(pid) + ".json"),
        R"({"pid":)" + std::to_string(pid) + R"(,"sessionId":"h"})");
  write(home.path() / ".claude" / "projects" / "p" / "h.jsonl",
        R"({"cwd":")" + work.string() + "\"}\n");
  ClaudeFolder reader;
  EXPECT_EQ(reader.folder(static_cast<std::uint32_t>(pid)), work);
  EXPECT_EQ(reader.cached()->config_dir, home.path() / ".claude");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

} // namespace
} // namespace terminal_host::sessions
