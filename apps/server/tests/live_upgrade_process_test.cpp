// Live upgrades between real daemon processes: a daemon replaced by a new process of the same
// build keeps every shell (its pid, its variables, its screen), hands over its lock and
// discovery file and names the successor to the service manager; failed upgrades (fake builds on
// the inherited socket) leave the daemon serving with every terminal; the command line's texts.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "apps/server/terminal_host/live_upgrade/new_daemon.h"
#include "apps/server/terminal_host/live_upgrade/old_daemon.h"
#include "apps/server/terminal_host/live_upgrade/protocol.h"
#include "apps/server/terminal_host/live_upgrade/upgrade_request.h"
#include "core/commands/client_command.h"
#include "core/executions/identifiers.h"
#include "core/storage/unique_fd.h"
#include "support/pty_helpers.h"
#include "support/server_process.h"
#include "support/upgraded_daemon.h"

namespace terminal_host::test {
namespace {

namespace fs = std::filesystem;

// A service manager's notice socket: the datagrams a daemon sends to NOTIFY_SOCKET.
class NoticeSocket {
public:
  explicit NoticeSocket(const fs::path &path) : path_(path) {
    fd_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    timeval wait{30, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  const fs::path &path() const { return path_; }
  // The notices until `text` arrived (or 30 s without any).
  bool wait_for(const std::string &text) {
    char buffer[256];
    for (;;) {
      const ssize_t got = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      if (got < 0) return false;
      if (std::string(buffer, static_cast<std::size_t>(got)) == text) return true;
    }
  }

private:
  fs::path path_;
  storage::UniqueFd fd_;
};

TEST(LiveUpgradeProcess, ANewProcessOfTheBuildTakesEveryShellOverTwiceWithoutEndingOne) {
  become_subreaper();
  TempFolder temp;
  NoticeSocket notices(temp.path() / "notify.sock");
  UpgradedDaemon daemon(temp.path(), {{"NOTIFY_SOCKET", notices.path().string()}});
  ASSERT_TRUE(daemon.process().wait_for_output(kLastBannerLine)) << daemon.process().out();
  ASSERT_TRUE(notices.wait_for("READY=1"));

  // One shell holds a variable and its pid on screen; another has a coloured line.
  const std::string first = daemon.answer({"new"});
  const std::string second = daemon.answer({"new"});
  daemon.answer({"type", first, "KEPT=41; echo \"pid=$$\"\\r"});
  std::string shell_pid;
  std::string screen_before;
  for (int attempt = 0; shell_pid.empty() && attempt < 200; ++attempt) {
    screen_before = daemon.answer({"screen", first});
    std::istringstream rows(screen_before);
    for (std::string line; std::getline(rows, line);) {
      if (line.starts_with("pid=")) shell_pid = line.substr(4);
    }
    if (shell_pid.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(shell_pid.empty()) << screen_before;
  daemon.answer({"type", second, "printf 'one\\\\n'\\r"});
  daemon.screen_with_row(second, "one");

  const Exited check = daemon.check();
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, "terminals=2\nruns=0\nThe daemon serving " + daemon.state().string() +
                           " can be live-upgraded; its terminals keep running.\n");

  pid_t serving = daemon.process().pid();
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const Exited upgraded = daemon.upgrade(server_program());
    ASSERT_EQ(upgraded.status, 0) << upgraded.err;
    const pid_t next = upgraded_pid(upgraded.out);
    ASSERT_GT(next, 0) << upgraded.out;
    EXPECT_NE(next, serving);
    EXPECT_NE(upgraded.out.find("; 2 terminals kept running.\nTook "), std::string::npos)
        << upgraded.out;
    EXPECT_NE(upgraded.out.find("terminals went unread for "), std::string::npos);
    EXPECT_NE(upgraded.out.find("  start new daemon "), std::string::npos);
    EXPECT_TRUE(notices.wait_for("MAINPID=" + std::to_string(next)));
    // The successor printed its line on the same output, and now publishes itself.
    ASSERT_TRUE(daemon.process().wait_for_output(
        "Took over 2 running terminals; listening on 127.0.0.1:"))
        << daemon.process().out();
    EXPECT_EQ(daemon.published_pid(), next);
    // The predecessor ended on its own, successfully.
    if (serving != daemon.process().pid()) {
      int status = 0;
      ASSERT_EQ(::waitpid(serving, &status, 0), serving);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    // The very shell answers: same pid, same variable, and its earlier screen is still there.
    const std::string row = "kept=41 pid=" + shell_pid + " round=" + std::to_string(round);
    daemon.answer({"type", first, "echo \"kept=$KEPT pid=$$ round=" + std::to_string(round) + "\"\\r"});
    const std::string screen = daemon.screen_with_row(first, row);
    EXPECT_NE(screen.find(row), std::string::npos) << screen;
    EXPECT_NE(screen.find("pid=" + shell_pid + "\n"), std::string::npos) << screen;
    EXPECT_NE(daemon.screen_with_row(second, "one").find("one"), std::string::npos);

    // The state directory's lock went along: a new daemon there ends quietly, leaving the
    // successor's discovery file; a host started by hand is refused and names the successor.
    const Exited quiet = run_server(daemon_run(daemon.state()));
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out + quiet.err, "");
    EXPECT_EQ(daemon.published_pid(), next);
    const Exited another = run_server(
        {{"--state-dir", daemon.state().string(), "--listen", "127.0.0.1:0", "--no-web"}, {}, {}});
    EXPECT_EQ(another.status, 1);
    EXPECT_TRUE(another.err.starts_with("Error: another terminal host serves the state folder " +
                                        daemon.state().string() + " (process " +
                                        std::to_string(next) + ", listening on 127.0.0.1:"))
        << another.err;
    EXPECT_EQ(another.out, "");
    serving = next;
  }
  stop_and_reap(serving);
  const Exited first_daemon = daemon.process().wait();
  EXPECT_EQ(first_daemon.status, 0) << first_daemon.err;
  EXPECT_NE(first_daemon.out.find("Handed 2 running terminals to PID "), std::string::npos);
  reap_orphans();
}

// A program sets a title of a million bytes: the daemon keeps as much of it as a hand-over
// carries, so the check says the daemon can be upgraded and the upgrade goes through with the
// terminal, its title and its shell.
TEST(LiveUpgradeProcess, AMegabyteTitleLeavesTheDaemonUpgradableAndTheCheckAgrees) {
  become_subreaper();
  TempFolder temp;
  UpgradedDaemon daemon(temp.path());
  ASSERT_TRUE(daemon.process().wait_for_output(kLastBannerLine)) << daemon.process().out();
  const std::string id = daemon.answer({"new"});
  daemon.answer({"type", id,
                 "printf '\\033]2;'; head -c 1000000 /dev/zero | tr '\\0' t; printf '\\007'; "
                 "echo titled-$((6*7))\\r"});
  daemon.screen_with_row(id, "titled-42");
  const std::string kept = "\"title\":\"" + std::string(4096, 't') + "\"";
  EXPECT_NE(daemon.answer({"sessions"}).find(kept), std::string::npos);

  const Exited check = daemon.check();
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_NE(check.out.find("can be live-upgraded"), std::string::npos) << check.out;
  const Exited upgraded = daemon.upgrade(server_program());
  ASSERT_EQ(upgraded.status, 0) << upgraded.err;
  const pid_t next = upgraded_pid(upgraded.out);
  ASSERT_GT(next, 0) << upgraded.out;
  EXPECT_NE(upgraded.out.find("; 1 terminals kept running.\n"), std::string::npos) << upgraded.out;
  ASSERT_TRUE(daemon.process().wait_for_output("Took over 1 running terminals; listening on "))
      << daemon.process().out();
  daemon.answer({"type", id, "echo after-$((6*7))\\r"});
  EXPECT_NE(daemon.screen_with_row(id, "after-42").find("after-42"), std::string::npos);
  EXPECT_NE(daemon.answer({"sessions"}).find(kept), std::string::npos);
  stop_and_reap(next);
  EXPECT_EQ(daemon.process().wait().status, 0);
  reap_orphans();
}

// Writes an executable script of `lines` into `folder`.
fs::path script_file(const fs::path &folder, const std::string &name, const std::string &lines) {
  const fs::path path = folder / name;
  std::ofstream(path) << lines;
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// Whether `path` appears within 30 s.
bool appears(const fs::path &path) {
  for (int attempt = 0; attempt < 600 && !fs::exists(path); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fs::exists(path);
}

// A program in raw mode that asks the terminal for its attributes 100 times every 2 ms and never
// reads the replies: its terminal's input queue fills and stays full. The daemon is upgraded
// round after round all the same, the check saying so before each, and every shell goes along.
TEST(LiveUpgradeProcess, AProgramThatFloodsQueriesAndNeverReadsBlocksNoUpgrade) {
  become_subreaper();
  TempFolder temp;
  UpgradedDaemon daemon(temp.path());
  ASSERT_TRUE(daemon.process().wait_for_output(kLastBannerLine)) << daemon.process().out();
  const fs::path pid_file = temp.path() / "flood.pid";
  const fs::path flood = script_file(temp.path(), "flood.sh",
                                     "stty raw -echo\n"
                                     // Whole once it appears.
                                     "echo $$ > " + pid_file.string() + ".part && mv " +
                                         pid_file.string() + ".part " + pid_file.string() + "\n"
                                     "queries=$(printf '\\033[c%.0s' $(seq 100))\n"
                                     "while :; do printf '%s' \"$queries\"; sleep 0.002; done\n");
  const std::string flooding = daemon.answer({"new"});
  const std::string shell = daemon.answer({"new"});
  daemon.answer({"type", flooding, "sh " + flood.string() + "\\r"});
  ASSERT_TRUE(appears(pid_file));
  const pid_t flood_pid = std::atoi(read_text(pid_file).c_str());
  ASSERT_GT(flood_pid, 0);
  // Long enough for the replies to fill the queue; after the first round it arrives full.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  constexpr int kRounds = 6;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    const Exited check = daemon.check();
    ASSERT_EQ(check.status, 0) << check.err;
    EXPECT_NE(check.out.find("can be live-upgraded"), std::string::npos) << check.out;
    const Exited upgraded = daemon.upgrade(server_program());
    ASSERT_EQ(upgraded.status, 0) << upgraded.err;
    EXPECT_NE(upgraded.out.find("; 2 terminals kept running.\n"), std::string::npos)
        << upgraded.out;
    const pid_t next = upgraded_pid(upgraded.out);
    ASSERT_GT(next, 0) << upgraded.out;
    ASSERT_TRUE(daemon.process().wait_for_output(
        "Took over 2 running terminals; listening on 127.0.0.1:"))
        << daemon.process().out();
    EXPECT_EQ(::kill(flood_pid, 0), 0) << "the flooding program ended";
    const std::string row = "round-" + std::to_string(round * 7);
    daemon.answer({"type", shell, "echo round-$((" + std::to_string(round) + "*7))\\r"});
    EXPECT_NE(daemon.screen_with_row(shell, row).find(row), std::string::npos);
  }
  ::kill(flood_pid, SIGKILL);
  stop_and_reap(daemon.published_pid());
  EXPECT_EQ(daemon.process().wait().status, 0);
  reap_orphans();
}

// A clipboard write (OSC 52) of 200,000 bytes and a sixel image (DCS) of 150,000, each cut by a
// live upgrade after 100,000 bytes: the new daemon swallows the rest of each, and the screens end
// as those of terminals that ran the same program untouched, with no byte of the sequences shown.
TEST(LiveUpgradeProcess, LongStringsCutByAnUpgradeLeaveTheScreensAsIfUntouched) {
  become_subreaper();
  TempFolder temp;
  UpgradedDaemon daemon(temp.path());
  ASSERT_TRUE(daemon.process().wait_for_output(kLastBannerLine)) << daemon.process().out();
  // Run in a folder of its own, the program writes half of its sequence, says so in "half" and
  // waits for "go" to write the rest; the same command line in every terminal.
  script_file(temp.path(), "long.sh",
              "printf '\\033[H\\033[2J'\n"
              "if [ \"$1\" = osc ]; then printf '\\033]52;c;'; tail=$(printf '\\007');\n"
              "else printf '\\033P0;1;0q\"1;1;8;8#0;2;0;0;0'; tail=$(printf '\\033\\\\'); fi\n"
              "head -c 100000 /dev/zero | tr '\\0' Q\n"
              "touch half\n"
              "while [ ! -e go ]; do sleep 0.05; done\n"
              "head -c $2 /dev/zero | tr '\\0' Q; printf '%s' \"$tail\"\n"
              "echo done-$((6*7))\n");
  struct Long {
    std::string kind;
    int rest;
    std::string cut_id;
  };
  std::vector<Long> sequences = {{"osc", 100000, ""}, {"dcs", 50000, ""}};
  for (Long &l : sequences) {
    const fs::path folder = temp.path() / l.kind;
    fs::create_directory(folder);
    l.cut_id = daemon.answer({"new"});
    daemon.answer({"type", l.cut_id,
                   "cd " + folder.string() + " && sh ../long.sh " + l.kind + " " +
                       std::to_string(l.rest) + "\\r"});
    ASSERT_TRUE(appears(folder / "half"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the halves are read
  const Exited upgraded = daemon.upgrade(server_program());
  ASSERT_EQ(upgraded.status, 0) << upgraded.err;
  ASSERT_TRUE(daemon.process().wait_for_output("Took over 2 running terminals; listening on "))
      << daemon.process().out();
  for (Long &l : sequences) {
    SCOPED_TRACE(l.kind);
    std::ofstream(temp.path() / l.kind / "go") << "";
    const std::string cut = daemon.screen_with_row(l.cut_id, "done-42");
    // The same program in a terminal that nothing interrupts.
    const fs::path folder = temp.path() / ("untouched-" + l.kind);
    fs::create_directory(folder);
    std::ofstream(folder / "go") << "";
    const std::string untouched_id = daemon.answer({"new"});
    daemon.answer({"type", untouched_id,
                   "cd " + folder.string() + " && sh ../long.sh " + l.kind + " " +
                       std::to_string(l.rest) + "\\r"});
    const std::string untouched = daemon.screen_with_row(untouched_id, "done-42");
    EXPECT_EQ(cut.find("QQQQ"), std::string::npos) << cut;
    EXPECT_NE(cut.find("done-42"), std::string::npos) << cut;
    EXPECT_EQ(cut, untouched);
  }
  stop_and_reap(daemon.published_pid());
  EXPECT_EQ(daemon.process().wait().status, 0);
  reap_orphans();
}

namespace execution = core::execution;
namespace command = core::shared::command;

// Lines `{prefix}0` … `{prefix}N` then `{prefix}end`, each ended by `eol`, nothing else: no line
// lost, doubled or cut across the hand-overs. The number of numbered lines.
int numbered_lines(const std::string &text, const std::string &prefix, const std::string &eol) {
  std::string expected;
  int count = 0;
  while (expected.size() < text.size() && text.compare(expected.size(), prefix.size() + 3,
                                                       prefix + "end") != 0) {
    expected += prefix + std::to_string(count++) + eol;
  }
  expected += prefix + "end" + eol;
  EXPECT_EQ(text, expected);
  return count;
}

TEST(LiveUpgradeProcess, ManagedRunsGoOnInTheNewDaemonWithEveryByteOfTheirOutput) {
  become_subreaper();
  TempFolder temp;
  UpgradedDaemon daemon(temp.path());
  ASSERT_TRUE(daemon.process().wait_for_output(kLastBannerLine)) << daemon.process().out();

  // Two runs write numbered lines until the test says go; one waits for its time limit.
  const fs::path go = temp.path() / "go";
  const std::string loop = "i=0; while [ ! -e " + go.string() + " ]; do echo {p}$i; {e}i=$((i+1)); "
                           "sleep 0.02; done; echo {p}end; {end}";
  auto script = [&](std::string p, std::string e, std::string end) {
    std::string text = loop;
    for (auto [key, value] : {std::pair{"{p}", p}, {"{e}", e}, {"{end}", end}}) {
      for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) {
        text.replace(at, std::string(key).size(), value);
      }
    }
    return text;
  };
  const std::string both = start_run(
      daemon, {"/bin/sh", "-c", script("out", "echo err$i >&2; ", "echo errend >&2")},
      execution::ExecutionMode::Pipe, temp.path());
  const std::string timed = start_run(daemon, {"/bin/sh", "-c", "echo waiting; exec sleep 1000"},
                                      execution::ExecutionMode::Pipe, temp.path(), 15000);
  const std::string tty = start_run(daemon, {"/bin/sh", "-c", script("tty", "", "true")},
                                    execution::ExecutionMode::Tty, temp.path());
  ASSERT_FALSE(both.empty() || timed.empty() || tty.empty());
  for (int attempt = 0; attempt < 200 && journal(daemon, both, "stderr").size() < 20; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GE(journal(daemon, tty, "terminal").size(), 1u);

  pid_t serving = daemon.process().pid();
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const Exited upgraded = daemon.upgrade(server_program());
    ASSERT_EQ(upgraded.status, 0) << upgraded.err;
    const pid_t next = upgraded_pid(upgraded.out);
    ASSERT_GT(next, 0) << upgraded.out;
    ASSERT_TRUE(daemon.process().wait_for_output("Took over 1 running terminals; listening on"))
        << daemon.process().out();
    if (serving != daemon.process().pid()) {
      int status = 0;
      ASSERT_EQ(::waitpid(serving, &status, 0), serving);
    }
    serving = next;
  }

  std::ofstream(go) << "";
  const std::string ended = final_receipt(daemon, both);
  EXPECT_NE(ended.find("the adopted process exit status is unavailable"), std::string::npos)
      << ended;
  const int lines = numbered_lines(journal(daemon, both, "stdout"), "out", "\n");
  EXPECT_EQ(numbered_lines(journal(daemon, both, "stderr"), "err", "\n"), lines);
  EXPECT_GT(lines, 0);
  final_receipt(daemon, tty);
  EXPECT_GT(numbered_lines(journal(daemon, tty, "terminal"), "tty", "\r\n"), 0);

  const std::string timed_out = final_receipt(daemon, timed);
  EXPECT_NE(timed_out.find("\"timed_out\""), std::string::npos) << timed_out;
  EXPECT_EQ(journal(daemon, timed, "stdout"), "waiting\n");

  stop_and_reap(serving);
  EXPECT_EQ(daemon.process().wait().status, 0);
  reap_orphans();
}

// Beside runs whose programs never read the input their windows sent, and runs whose windows feed
// them without pause, the daemon is upgraded round after round, the check saying so first. Each
// window goes with the upgrade; whatever it had sent reaches its program, then the end of input.
TEST(LiveUpgradeProcess, RunsThatNeverReadOrAreFedWithoutPauseBlockNoUpgradeAndLoseNoInput) {
  become_subreaper();
  TempFolder temp;
  UpgradedDaemon daemon(temp.path());
  ASSERT_TRUE(daemon.process().wait_for_output(kLastBannerLine)) << daemon.process().out();
  // Reads nothing until the test opens this pipe, then copies its input.
  const fs::path go = temp.path() / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  const std::vector<std::string> deaf = {"/bin/sh", "-c",
                                         "read go < " + go.string() + "; exec cat"};
  const std::string unread = std::string(65536, 'd') + "e";
  const std::vector<std::string> answers = {"ExecutionInputAccepted", "Error"};

  constexpr int kRounds = 20;
  std::vector<std::string> deaf_runs;
  // Each fed run, where it copied its input, and its window's answers to the chunks it sent.
  struct Fed {
    std::string run;
    fs::path copied;
    std::vector<std::string> answered;
  };
  std::vector<Fed> fed_runs;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE(round);
    // One window: the 65,537 bytes its deaf run never reads, then its fed run, fed all along.
    Window window(daemon);
    deaf_runs.push_back(window.start_run(deaf, temp.path()));
    ASSERT_FALSE(deaf_runs.back().empty());
    window.send(input_command(deaf_runs.back(), unread.substr(0, 65536)));
    window.send(input_command(deaf_runs.back(), unread.substr(65536)));
    // It copies to a file of its own: a journal keeps only the first 32 MiB of a stream.
    const fs::path copied = temp.path() / ("fed-" + std::to_string(round));
    const std::string fed =
        window.start_run({"/bin/sh", "-c", "exec cat > " + copied.string()}, temp.path());
    ASSERT_FALSE(fed.empty());
    const auto sent_to_deaf = window.events(answers);
    ASSERT_EQ(sent_to_deaf.size(), 2u);
    for (const std::string &answer : sent_to_deaf) {
      EXPECT_TRUE(answer.starts_with("{\"ExecutionInputAccepted\"")) << answer;
    }
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
      for (int i = 0; feeding.load(); ++i) window.send(input_command(fed, fed_chunk(i)));
    });
    for (int attempt = 0; attempt < 600 && window.events(answers).size() < 3; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    const Exited check = daemon.check();
    EXPECT_EQ(check.status, 0) << check.err;
    const Exited upgraded = daemon.upgrade(server_program());
    feeding = false;
    feeder.join();
    ASSERT_EQ(upgraded.status, 0) << upgraded.err;
    window.ended();
    auto fed_answers = window.events(answers);
    fed_answers.erase(fed_answers.begin(), fed_answers.begin() + 2);
    fed_runs.push_back({fed, copied, std::move(fed_answers)});
  }

  // Each fed run, its window gone, read to the end of what was taken, and ended with its input.
  for (const Fed &fed : fed_runs) {
    SCOPED_TRACE(fed.run);
    final_receipt(daemon, fed.run);
    const FedInput input = fed_input(read_text(fed.copied), fed.answered);
    EXPECT_GT(input.taken, 0);
    EXPECT_EQ(input.lost, 0);
    EXPECT_EQ(input.damaged, 0);
  }
  // Every never-read byte went along with its run through every upgrade since, in order.
  std::ofstream(go) << std::string(kRounds, '\n');
  for (const std::string &run : deaf_runs) {
    final_receipt(daemon, run);
    EXPECT_TRUE(journal(daemon, run, "stdout") == unread) << run;
  }
  stop_and_reap(daemon.published_pid());
  EXPECT_EQ(daemon.process().wait().status, 0);
  reap_orphans();
}

TEST(LiveUpgradeProcess, ANewDaemonHeldBeforeLiveIsStoppedAndItsPredecessorKeepsEverything) {
  if (!live_upgrade::test_switches_honoured()) GTEST_SKIP() << "a build for use holds nothing";
  become_subreaper();
  TempFolder temp;
  UpgradedDaemon daemon(temp.path(), {{live_upgrade::kHoldBeforeLiveVariable, "1"}});
  ASSERT_TRUE(daemon.process().wait_for_output(kLastBannerLine)) << daemon.process().out();
  const std::string id = daemon.answer({"new"});
  daemon.answer({"type", id, "KEPT=9\\r"});
  const std::string run = start_run(
      daemon, {"/bin/sh", "-c", "i=0; while [ ! -e go ]; do echo out$i; i=$((i+1)); sleep 0.02; "
                                "done; echo outend"},
      execution::ExecutionMode::Pipe, temp.path());
  ASSERT_FALSE(run.empty());
  for (int attempt = 0; attempt < 200 && journal(daemon, run, "stdout").size() < 20; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // The shell prints once the test says so: while the new build holds.
  const fs::path late = temp.path() / "late";
  daemon.answer({"type", id, "while [ ! -e " + late.string() + " ]; do sleep 0.05; done; "
                             "echo late=$((6*7))\\r"});

  // The new build adopted everything, was committed, took the discovery file and started
  // accepting, and stopped just before it would have told live.
  Exited refused;
  std::thread upgrading([&] { refused = daemon.upgrade(server_program()); });
  const auto taken_over = [&] {
    const pid_t published = daemon.published_pid();
    return published > 0 && published != daemon.process().pid();
  };
  for (int attempt = 0; attempt < 1200 && !taken_over(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(taken_over()) << "the new build never took the discovery file";
  std::ofstream(late) << "";
  upgrading.join();
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: the daemon kept running unchanged: the new daemon did not go "
                         "live: Resource temporarily unavailable\n");
  EXPECT_EQ(daemon.published_pid(), daemon.process().pid());
  // What the shell printed while the new build held was read here, and nowhere else.
  EXPECT_NE(daemon.screen_with_row(id, "late=42").find("late=42"), std::string::npos);
  daemon.answer({"type", id, "echo \"kept=$KEPT\"\\r"});
  EXPECT_NE(daemon.screen_with_row(id, "kept=9").find("kept=9"), std::string::npos);
  // The upgrade socket is still this daemon's.
  const Exited check = daemon.check();
  EXPECT_EQ(check.status, 0) << check.err;

  // The run went on here: its own child, so its exit status is known; no line lost or doubled.
  std::ofstream(temp.path() / "go") << "";
  const std::string ended = final_receipt(daemon, run);
  EXPECT_NE(ended.find("\"exited\""), std::string::npos) << ended;
  EXPECT_GT(numbered_lines(journal(daemon, run, "stdout"), "out", "\n"), 0);
  daemon.process().signal(SIGTERM);
  EXPECT_EQ(daemon.process().wait().status, 0);
  reap_orphans();
}

// "done" is said once the successor's upgrade socket holds the path, even when the successor
// opens it late: the next request, sent at once, reaches the successor, not its leaving
// predecessor.
TEST(LiveUpgradeProcess, ARequestRightAfterAnUpgradeReachesTheSuccessor) {
  if (!live_upgrade::test_switches_honoured()) GTEST_SKIP() << "a build for use is never slow";
  become_subreaper();
  TempFolder temp;
  UpgradedDaemon daemon(temp.path(), {{live_upgrade::kSlowUpgradeSocketVariable, "1"}});
  ASSERT_TRUE(daemon.process().wait_for_output(kLastBannerLine)) << daemon.process().out();
  const std::string id = daemon.answer({"new"});
  daemon.answer({"type", id, "KEPT=5\\r"});

  const Exited first = daemon.upgrade(server_program());
  ASSERT_EQ(first.status, 0) << first.err;
  const pid_t successor = upgraded_pid(first.out);
  ASSERT_GT(successor, 0) << first.out;
  const Exited second = daemon.upgrade(server_program());
  EXPECT_EQ(second.status, 0) << second.err;
  const pid_t last = upgraded_pid(second.out);
  if (last <= 0) {
    // Refused: the first successor serves on and is stopped here.
    stop_and_reap(successor);
    EXPECT_EQ(daemon.process().wait().status, 0);
    reap_orphans();
    return;
  }
  EXPECT_NE(last, successor);
  EXPECT_EQ(daemon.published_pid(), last);
  // The first successor handed over and ended on its own, successfully.
  int status = 0;
  ASSERT_EQ(::waitpid(successor, &status, 0), successor);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  daemon.answer({"type", id, "echo \"kept=$KEPT\"\\r"});
  EXPECT_NE(daemon.screen_with_row(id, "kept=5").find("kept=5"), std::string::npos);

  stop_and_reap(last);
  EXPECT_EQ(daemon.process().wait().status, 0);
  reap_orphans();
}

// A fake build: a shell script that says its lines on the inherited socket, then stays (or ends
// as `end` says).
fs::path fake_build(const fs::path &folder, const std::string &name,
                    const std::vector<live_upgrade::Message> &said, const std::string &end = "") {
  // bash: the inherited descriptor may have more than one digit.
  std::string script = "#!/bin/bash\n";
  for (const auto &message : said) {
    const std::string body = *live_upgrade::encode(message);
    const std::uint32_t size = static_cast<std::uint32_t>(body.size());
    script += fmt::format("printf '\\{:03o}\\{:03o}\\{:03o}\\{:03o}%s' '{}' >&$CALLOVERDINE_LIVE_UPGRADE_FD\n",
                          size >> 24, (size >> 16) & 0xff, (size >> 8) & 0xff, size & 0xff, body);
  }
  script += !end.empty() ? end : said.empty() ? "exit 0\n" : "exec sleep 100\n";
  const fs::path path = folder / name;
  std::ofstream(path) << script;
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// Whether the process whose pid a fake build wrote was ended with the build: killed, it is this
// test's to reap (its parent is gone) a moment later. One still running is stopped here.
bool ended_with_its_build(const std::string &written) {
  const pid_t pid = std::atoi(written.c_str());
  if (pid <= 0) return false;
  for (int attempt = 0; attempt < 500 && ::kill(pid, 0) == 0; ++attempt) {
    reap_orphans();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (::kill(pid, 0) == -1) return true;
  stop_and_reap(pid);
  return false;
}

TEST(LiveUpgradeProcess, AFailedUpgradeLeavesTheDaemonServingEveryTerminal) {
  become_subreaper();
  TempFolder temp;
  UpgradedDaemon daemon(temp.path());
  ASSERT_TRUE(daemon.process().wait_for_output(kLastBannerLine)) << daemon.process().out();
  const std::string id = daemon.answer({"new"});
  daemon.answer({"type", id, "KEPT=7\\r"});

  using namespace live_upgrade;
  struct Case {
    std::string name;
    std::vector<Message> said;
    std::string reason;
    std::string end = "";
  };
  // A process the build left behind holding its end of the channel: the channel stays open.
  const fs::path holder = temp.path() / "holder.pid";
  // What a program that neither answers nor ends started.
  const fs::path started = temp.path() / "started.pid";
  const std::vector<Case> cases = {
      // A program that is no daemon ({build} is its path).
      {"exits", {}, "{build} is not a daemon of this program: it exited with status 0 before it "
                    "answered"},
      // Its end is noticed at once, not after the wait for its hello.
      {"exits-leaving-the-channel-open",
       {},
       "{build} is not a daemon of this program: it exited with status 3 before it answered",
       "sleep 100 & echo $! > " + holder.string() + "\nexit 3\n"},
      // Named for what it did not do in time, and ended with what it started.
      {"mute",
       {},
       "{build} did not answer as a daemon of this program within 15 s",
       "sleep 1000 & echo $! > " + started.string() + "\nwait\n"},
      {"version", {Hello{{2}, 1, false}}, "the new daemon reads manifest versions [2], not 1"},
      {"opens", {Ready{}}, "the new daemon opened with Ready"},
      // After the clients were closed and the terminals paused: all of it undone.
      {"refuses", {Hello{{1}, 1, false}, Failed{"x"}}, "the new daemon refused the terminals: x"},
      // Committed, then never live: the old daemon gives up after its wait and takes all back.
      {"silent", {Hello{{1}, 1, false}, Ready{}},
       "the new daemon did not go live: Resource temporarily unavailable"},
  };
  int round = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path build = fake_build(temp.path(), c.name, c.said, c.end);
    const Exited refused = daemon.upgrade(build);
    EXPECT_EQ(refused.status, 1);
    std::string reason = c.reason;
    if (reason.starts_with("{build}")) reason.replace(0, 7, build.string());
    EXPECT_EQ(refused.err, "Error: the daemon kept running unchanged: " + reason + "\n");
    // The same daemon serves the same shell, which heard nothing of it.
    EXPECT_EQ(daemon.published_pid(), daemon.process().pid());
    const std::string row = "kept=7 round=" + std::to_string(++round);
    daemon.answer({"type", id, "echo \"kept=$KEPT round=" + std::to_string(round) + "\"\\r"});
    EXPECT_NE(daemon.screen_with_row(id, row).find(row), std::string::npos);
  }
  if (const int left = std::atoi(read_text(holder).c_str()); left > 0) stop_and_reap(left);
  EXPECT_TRUE(ended_with_its_build(read_text(started))) << "what the mute build started runs on";
  // A program of the system that is no daemon, started and named for what it is.
  const Exited no_daemon = daemon.upgrade("/bin/true");
  EXPECT_EQ(no_daemon.status, 1);
  EXPECT_EQ(no_daemon.err, "Error: the daemon kept running unchanged: /bin/true is not a daemon "
                           "of this program: it exited with status 0 before it answered\n");
  // The check starts no build, and says so.
  const Exited checked = run_server({{"live-upgrade", "--check", "--state-dir",
                                      daemon.state().string(), "--binary", "/bin/true"},
                                     {},
                                     {}});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(checked.out, "terminals=1\nruns=0\nThe daemon serving " + daemon.state().string() +
                             " can be live-upgraded; its terminals keep running.\n/bin/true was "
                             "checked as a file only, not started: the upgrade finds out whether "
                             "it is a daemon of this program, and one that is not leaves the "
                             "daemon serving.\n");
  // A build that cannot be started is refused before anything starts, by the command line (the
  // check included, which would otherwise answer for the running build) and by the daemon.
  const fs::path missing = temp.path() / "no-such-build";
  const fs::path unrunnable = temp.path() / "not-executable";
  std::ofstream(unrunnable) << "#!/bin/sh\n";
  fs::permissions(unrunnable, fs::perms::owner_read | fs::perms::owner_write);
  const std::vector<std::pair<fs::path, std::string>> unstartable = {
      {missing, " does not exist"},
      {temp.path(), " is not a regular file"},
      {unrunnable, " is not executable"},
  };
  for (const auto &[build, why] : unstartable) {
    SCOPED_TRACE(build.string());
    for (const bool check : {false, true}) {
      std::vector<std::string> args = {"live-upgrade", "--state-dir", daemon.state().string(),
                                       "--binary", build.string()};
      if (check) args.push_back("--check");
      const Exited refused = run_server({args, {}, {}});
      EXPECT_EQ(refused.status, 1);
      EXPECT_EQ(refused.out, "");
      EXPECT_EQ(refused.err, "Error: " + build.string() + why + "\n");
    }
    const auto asked = live_upgrade::request_upgrade(daemon.state(), build);
    ASSERT_FALSE(asked.ok());
    EXPECT_EQ(asked.error().joined(),
              "the daemon kept running unchanged: " + build.string() + why);
  }
  daemon.process().signal(SIGTERM);
  EXPECT_EQ(daemon.process().wait().status, 0);
  reap_orphans();
}

// Builds that are no daemon of this program, each named for what it did, each ended with
// everything it started (also what left it but stayed in its group), and none holding the
// upgrade: the check says one is under way only while it is, and the next upgrade runs. The wait
// for the hello is shortened through a switch of the test builds.
TEST(LiveUpgradeProcess, ABuildThatIsNoDaemonIsNamedEndedWithAllItStartedAndHoldsNoUpgrade) {
  if (!live_upgrade::test_switches_honoured()) GTEST_SKIP() << "a build for use waits 15 s";
  become_subreaper();
  TempFolder temp;
  UpgradedDaemon daemon(temp.path(), {{live_upgrade::kHelloWaitVariable, "4"}});
  ASSERT_TRUE(daemon.process().wait_for_output(kLastBannerLine)) << daemon.process().out();
  const std::string channel = ">&$CALLOVERDINE_LIVE_UPGRADE_FD";
  // What each build started and left (its pid), in a subshell that ends at once.
  const auto leave = [&](const std::string &name) {
    return "(sleep 1000 & echo $! > " + (temp.path() / (name + ".left")).string() + ")\n";
  };
  const auto left = [&](const std::string &name) {
    return read_text(temp.path() / (name + ".left"));
  };
  const auto refused = [&](const fs::path &build, const std::string &reason) {
    return "Error: the daemon kept running unchanged: " + build.string() + reason + "\n";
  };

  // A build that announces a megabyte and trickles it, a byte at a time, each in time for the
  // next read: the wait for its hello is one limit in all, not one per byte.
  constexpr int kTrickle = 60; // 15 s of it
  const fs::path trickled = temp.path() / "trickled";
  const fs::path trickles = fake_build(
      temp.path(), "trickles", {},
      leave("trickles") + "printf '\\000\\020\\000\\000' " + channel + "\n" +
          fmt::format("for i in $(seq {}); do printf x {}; echo $i > {}; sleep 0.25; done\n",
                      kTrickle, channel, trickled.string()) +
          "exec sleep 1000\n");
  std::optional<Exited> trickle_refused;
  std::thread upgrading([&] { trickle_refused = daemon.upgrade(trickles); });
  // Once it trickles, the daemon waits for its hello: an upgrade is under way, and what the
  // check prints says so.
  for (int attempt = 0; attempt < 2000 && read_text(trickled).empty(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto during = live_upgrade::probe(daemon.state());
  upgrading.join();
  ASSERT_TRUE(during && *during);
  EXPECT_EQ((*during)->blocked, "a live upgrade is already in progress");
  ASSERT_TRUE(trickle_refused);
  EXPECT_EQ(trickle_refused->status, 1);
  EXPECT_EQ(trickle_refused->err,
            refused(trickles, " did not answer as a daemon of this program within 4 s"));
  EXPECT_LT(std::atoi(read_text(trickled).c_str()), kTrickle) << "given up only with the trickle";
  EXPECT_TRUE(ended_with_its_build(left("trickles")));

  // The next upgrades run, each named for what its build did.
  struct Case {
    std::string name;
    std::string script;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"leaves", leave("leaves") + "exit 0\n",
       " is not a daemon of this program: it exited with status 0 before it answered"},
      // A whole frame, but no message of this program.
      {"no-json", leave("no-json") + "printf '\\000\\000\\000\\005hello' " + channel +
                      "\nexec sleep 1000\n",
       " is not a daemon of this program: it answered with something other than a live upgrade "
       "message: expected value at line 1 column 1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path build = fake_build(temp.path(), c.name, {}, c.script);
    const Exited result = daemon.upgrade(build);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, refused(build, c.reason));
    EXPECT_TRUE(ended_with_its_build(left(c.name)));
  }
  // Nothing holds the upgrade any more.
  const Exited after = daemon.check();
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(daemon.published_pid(), daemon.process().pid());
  daemon.process().signal(SIGTERM);
  EXPECT_EQ(daemon.process().wait().status, 0);
  reap_orphans();
}

TEST(LiveUpgradeProcess, TheCommandLineSaysWhenNoDaemonOrAServiceManagerStandsInTheWay) {
  TempFolder temp;
  const fs::path nowhere = temp.path() / "nowhere";
  const Exited none =
      run_server({{"live-upgrade", "--check", "--state-dir", nowhere.string()}, {}, {}});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "Error: no daemon that can be live-upgraded serves " + nowhere.string() + "\n");
  const Exited request = run_server({{"live-upgrade", "--state-dir", nowhere.string()}, {}, {}});
  EXPECT_EQ(request.status, 1);
  EXPECT_TRUE(request.err.starts_with("Error: no daemon accepts a live upgrade at " +
                                      (nowhere / "live-upgrade.sock").string() +
                                      " (it is not running, or predates live upgrades)"))
      << request.err;

  // The main process of a systemd service that hears no notices: systemd would end the shells.
  const fs::path state = temp.path() / "state";
  ServerRun run = daemon_run(state);
  run.args.insert(run.args.begin(), {"-c", "SYSTEMD_EXEC_PID=$$ exec \"$0\" \"$@\"",
                                     server_program().string()});
  ServerProcess daemon(run, "/bin/sh");
  ASSERT_TRUE(daemon.wait_for_output(kLastBannerLine)) << daemon.out();
  const std::string refusal =
      "this daemon is the main process of a systemd service that is not Type=notify; systemd "
      "would end every shell when it exits. Set Type=notify in the unit and restart the service "
      "once, then live upgrades keep the shells";
  const Exited check =
      run_server({{"live-upgrade", "--check", "--state-dir", state.string()}, {}, {}});
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.out, "terminals=0\nruns=0\n");
  EXPECT_EQ(check.err, "Error: the daemon would refuse a live upgrade: " + refusal + "\n");
  const Exited upgrade = run_server({{"live-upgrade", "--state-dir", state.string(), "--binary",
                                      server_program().string()},
                                     {},
                                     {}});
  EXPECT_EQ(upgrade.err, "Error: the daemon kept running unchanged: " + refusal + "\n");
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait().status, 0);
}

} // namespace
} // namespace terminal_host::test
