// The daemon and calloverdine-probe as real processes on a temporary state directory: a terminal
// made, typed into and read back through the probe; the probe's refusals of bad input.

#include <signal.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/pty_helpers.h"
#include "support/server_process.h"

namespace terminal_host::test {
namespace {

namespace fs = std::filesystem;

// One daemon on a temporary state directory, its shells /bin/sh started in `home`.
class Daemon {
public:
  explicit Daemon(const fs::path &root) : state_(root / "state"), home_(root) {}

  const fs::path &state() const { return state_; }

  ServerRun run(std::vector<std::string> more = {}) const {
    more.insert(more.begin(), {"--shell", "/bin/sh"});
    ServerRun run = daemon_run(state_, std::move(more));
    run.env["HOME"] = home_.string();
    run.env["PS1"] = "$ ";
    return run;
  }
  // Starts the daemon and waits for its banner.
  void start() {
    process_ = std::make_unique<ServerProcess>(run());
    ASSERT_TRUE(process_->wait_for_output(kLastBannerLine)) << process_->out();
  }
  Exited stop(int signal) {
    process_->signal(signal);
    Exited exited = process_->wait();
    process_.reset();
    return exited;
  }

  Exited probe(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--state-dir", state_.string()});
    return run_probe({std::move(args), {}, std::nullopt});
  }
  // The probe's answer to a command that must succeed, without its final line feed.
  std::string answer(std::vector<std::string> args) const {
    const Exited exited = probe(args);
    EXPECT_EQ(exited.status, 0) << exited.err;
    std::string out = exited.out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // The screen, read again until one of its rows is exactly `row` (output may still be on its
  // way when a screen settles).
  std::string screen_with_row(const std::string &id, const std::string &row) const {
    std::string screen;
    for (int attempt = 0; attempt < 20; ++attempt) {
      screen = answer({"screen", id});
      std::istringstream rows(screen);
      for (std::string line; std::getline(rows, line);) {
        if (line == row) return screen;
      }
    }
    return screen;
  }

private:
  fs::path state_;
  fs::path home_;
  std::unique_ptr<ServerProcess> process_;
};

TEST(DaemonEndToEnd, AProbeMakesATerminalTypesIntoItAndReadsItsScreen) {
  TempFolder temp;
  const fs::path work = temp.path() / "work";
  fs::create_directories(work);
  Daemon daemon(temp.path());
  daemon.start();

  const std::string id = daemon.answer({"new", "--cwd", work.string(), "--name", "probe"});
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
  daemon.answer({"type", id, "echo hello\\r"});
  const std::string screen = daemon.screen_with_row(id, "hello");
  EXPECT_NE(screen.find("\nhello\n"), std::string::npos) << screen;
  // Rows end without blanks, and the empty rows below the last text are left out.
  EXPECT_EQ(screen.find(" \n"), std::string::npos) << screen;
  EXPECT_NE(screen.back(), '\n');

  daemon.answer({"type", id, "pwd\\r"});
  EXPECT_NE(daemon.screen_with_row(id, work.string()).find(work.string()), std::string::npos);

  const std::string catalog = daemon.answer({"sessions"});
  EXPECT_TRUE(catalog.starts_with("[{")) << catalog;
  EXPECT_NE(catalog.find("\"id\":" + id), std::string::npos) << catalog;

  daemon.answer({"close", id});
  EXPECT_EQ(daemon.answer({"sessions"}).find("\"id\":" + id + ","), std::string::npos);

  const Exited stopped = daemon.stop(SIGINT);
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_EQ(stopped.err, "");
}

TEST(DaemonEndToEnd, ARestartBringsTheTerminalBackInItsFolderWithItsScrollback) {
  TempFolder temp;
  const fs::path work = temp.path() / "work";
  fs::create_directories(work);
  Daemon daemon(temp.path());
  daemon.start();
  const std::string id = daemon.answer({"new", "--cwd", work.string()});
  daemon.answer({"type", id, "echo hello\\r"});
  daemon.screen_with_row(id, "hello");
  ASSERT_EQ(daemon.stop(SIGINT).status, 0);

  daemon.start();
  const std::string catalog = daemon.answer({"sessions"});
  EXPECT_NE(catalog.find("\"id\":" + id + ","), std::string::npos) << catalog;
  EXPECT_NE(daemon.screen_with_row(id, "hello").find("echo hello"), std::string::npos);
  daemon.answer({"type", id, "pwd\\r"});
  EXPECT_NE(daemon.screen_with_row(id, work.string()).find(work.string()), std::string::npos);

  // A daemon killed outright leaves a state directory the next start takes, terminal and all.
  EXPECT_EQ(daemon.stop(SIGKILL).status, -1);
  daemon.start();
  EXPECT_NE(daemon.answer({"sessions"}).find("\"id\":" + id + ","), std::string::npos);
  EXPECT_EQ(daemon.stop(SIGTERM).status, 0);
}

TEST(DaemonEndToEnd, ASavedWorkspaceBeyondTheTerminalLimitIsRefusedBeforeAnyShellStarts) {
  TempFolder temp;
  Daemon daemon(temp.path());
  daemon.start();
  daemon.answer({"new"});
  daemon.answer({"new"});
  ASSERT_EQ(daemon.stop(SIGTERM).status, 0);
  const std::string saved = read_text(daemon.state() / "workspace.json");

  const Exited refused = run_server(daemon.run({"--max-sessions", "1"}));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: saved workspace exceeds terminal limit\n");
  EXPECT_EQ(refused.out.find("listening on"), std::string::npos) << refused.out;
  EXPECT_EQ(read_text(daemon.state() / "workspace.json"), saved);
  EXPECT_FALSE(fs::exists(daemon.state() / "daemon.json"));
}

TEST(DaemonEndToEnd, TheProbeRefusesBadInputWithClearErrors) {
  TempFolder temp;
  Daemon daemon(temp.path());

  // No daemon there yet.
  Exited exited = daemon.probe({"sessions"});
  EXPECT_EQ(exited.status, 1);
  EXPECT_TRUE(exited.err.starts_with("Error: no daemon to reach in " + daemon.state().string() +
                                     ": read daemon.json"))
      << exited.err;

  daemon.start();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err; // the start of standard error
  };
  for (const Case &c : std::vector<Case>{
           {{"screen", "-1"}, 2, ""},
           {{"type", "12x", "ls"}, 2, ""},
           {{"launch"}, 2, ""},
           {{"type", "4242", "ls\\r"}, 1, "Error: "},
       }) {
    exited = daemon.probe(c.args);
    EXPECT_EQ(exited.status, c.status) << c.args.front() << ": " << exited.err;
    EXPECT_TRUE(exited.err.starts_with(c.err)) << exited.err;
    EXPECT_EQ(exited.out, "");
  }

  // A command the host cannot read is answered with an Error event; the connection stays.
  exited = daemon.probe({"raw", "{\"NoSuchCommand\":{}}"});
  EXPECT_EQ(exited.status, 0) << exited.err;
  EXPECT_NE(exited.out.find("{\"Error\":"), std::string::npos) << exited.out;
  exited = daemon.probe({"raw", "\"List\""});
  EXPECT_EQ(exited.status, 0) << exited.err;
  EXPECT_NE(exited.out.find("{\"Catalog\":"), std::string::npos) << exited.out;

  // The daemon served on through all of it.
  EXPECT_EQ(daemon.answer({"sessions"}), "[]");
  EXPECT_EQ(daemon.stop(SIGTERM).status, 0);
}

} // namespace
} // namespace terminal_host::test
