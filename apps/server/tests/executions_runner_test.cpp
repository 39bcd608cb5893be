// Managed pipe runs with real programs: how their ends are recorded, what of their output is kept
// and read, their standard input, stopping and time limits, and the clean start they get.

#include "apps/server/terminal_host/executions/executions.h"
#include "apps/server/tests/support/runner_fixture.h"

#include <fcntl.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace terminal_host::executions {
namespace {

namespace fs = std::filesystem;
using core::execution::ExecutionRequest;
using core::execution::OutcomeKind;
using core::execution::OutputStream;

struct EndCase {
  std::string name;
  std::vector<std::string> argv;
  OutcomeKind kind;
  std::optional<int> exit_code;
  std::optional<int> signal;
  std::string out;
  std::string err;
};

class Runs : public ::testing::Test {
protected:
  test::RunnerHost host;
};

TEST_F(Runs, EndsAndOutputAreRecorded) {
  const std::vector<EndCase> cases = {
      {"exit code", {"sh", "-c", "echo hi; echo err >&2; exit 3"}, OutcomeKind::Exited, 3, {}, "hi\n", "err\n"},
      {"own signal", {"sh", "-c", "kill -TERM $$"}, OutcomeKind::Signaled, {}, 15, "", ""},
      {"broken pipe ends the writer", {"sh", "-c", "yes | head -1"}, OutcomeKind::Exited, 0, {}, "y\n", ""},
      {"no output", {"true"}, OutcomeKind::Exited, 0, {}, "", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto accepted = host.start(test::RunnerHost::request(c.argv));
    const auto done = host.wait(accepted.run_id);
    EXPECT_EQ(done.state, ExecutionState::Finished);
    ASSERT_TRUE(done.outcome);
    EXPECT_EQ(done.outcome->kind, c.kind);
    EXPECT_EQ(done.outcome->exit_code, c.exit_code);
    EXPECT_EQ(done.outcome->signal, c.signal);
    EXPECT_TRUE(done.started_at_ms);
    EXPECT_EQ(host.output(accepted.run_id, OutputStream::Stdout), c.out);
    EXPECT_EQ(host.output(accepted.run_id, OutputStream::Stderr), c.err);
    for (const auto stream : {OutputStream::Stdout, OutputStream::Stderr}) {
      const auto &a = done.output.at(stream);
      EXPECT_TRUE(a.complete);
      EXPECT_FALSE(a.truncated);
    }
    // Once retired, the run's output is settled from its files and reads the same.
    const auto settled = host.runner().get(accepted.run_id);
    ASSERT_TRUE(settled);
    EXPECT_EQ(settled->output, done.output);
    EXPECT_EQ(host.output(accepted.run_id, OutputStream::Stdout), c.out);
  }
}

TEST_F(Runs, AProgramThatCannotStartFinishesAsStartFailed) {
  auto missing = test::RunnerHost::request({"no-such-program-anywhere"});
  auto in_missing_folder = test::RunnerHost::request({"true"});
  in_missing_folder.cwd = (host.state() / "gone").string();
  for (const auto &request : {missing, in_missing_folder}) {
    const auto done = host.wait(host.start(request).run_id);
    EXPECT_EQ(done.state, ExecutionState::Finished);
    ASSERT_TRUE(done.outcome);
    EXPECT_EQ(done.outcome->kind, OutcomeKind::StartFailed);
    EXPECT_EQ(done.outcome->detail, "No such file or directory");
    EXPECT_FALSE(done.started_at_ms);
  }
}

TEST_F(Runs, AStreamKeepsItsFirst32MiB) {
  const auto accepted =
      host.start(test::RunnerHost::request({"sh", "-c", "head -c 33554433 /dev/zero; echo x >&2"}));
  const auto done = host.wait(accepted.run_id);
  const auto &out = done.output.at(OutputStream::Stdout);
  EXPECT_EQ(out.next_offset, kMaxStream);
  EXPECT_TRUE(out.truncated);
  EXPECT_FALSE(out.complete);
  const auto &err = done.output.at(OutputStream::Stderr);
  EXPECT_TRUE(err.complete);
  EXPECT_EQ(host.output(accepted.run_id, OutputStream::Stderr), "x\n");
  EXPECT_EQ(fs::file_size(host.runner().stream_path(accepted.run_id, OutputStream::Stdout)), kMaxStream);

  auto last = host.runner().read(accepted.run_id, OutputStream::Stdout, kMaxStream - 1);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->data, std::string(1, '\0'));
  auto beyond = host.runner().read(accepted.run_id, OutputStream::Stdout, kMaxStream + 1);
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().message(), "output offset is beyond the journal");
  auto wrong = host.runner().read(accepted.run_id, OutputStream::Terminal, 0);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "execution has no requested output stream");

  // A journal removed behind the runner's back reads as expired, and cannot be read.
  fs::remove(host.runner().stream_path(accepted.run_id, OutputStream::Stderr));
  const auto settled = host.runner().get(accepted.run_id);
  EXPECT_TRUE(settled->output.at(OutputStream::Stderr).expired);
  EXPECT_FALSE(settled->output.at(OutputStream::Stderr).complete);
  auto gone = host.runner().read(accepted.run_id, OutputStream::Stderr, 0);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message(), "execution output is unavailable");
}

TEST_F(Runs, StopAndTimeLimitEndTheProgram) {
  const auto request = test::RunnerHost::request({"sh", "-c", "echo hi; exec sleep 100"});
  const auto accepted = host.start(request);
  // The first output shows the program is running.
  auto running = host.runner().running(accepted.run_id);
  ASSERT_TRUE(running);
  auto seen = running->output.subscribe();
  while (host.runner().read(accepted.run_id, OutputStream::Stdout, 0)->data != "hi\n") {
    seen.wait_changed();
  }
  running.reset();
  auto stopping = host.call(host.runner().stop(accepted.run_id));
  ASSERT_TRUE(stopping.ok()) << stopping.error().joined();
  EXPECT_EQ(stopping->state, ExecutionState::Stopping);
  const auto stopped = host.wait(accepted.run_id);
  EXPECT_EQ(stopped.state, ExecutionState::Finished);
  EXPECT_EQ(stopped.outcome->kind, OutcomeKind::Stopped);
  EXPECT_EQ(stopped.outcome->signal, 15);
  // A stop of an ended run gives its receipt; the same request again starts nothing.
  auto again = host.call(host.runner().stop(accepted.run_id));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->outcome, stopped.outcome);
  bool fresh = true;
  EXPECT_EQ(host.start(request, &fresh).run_id, accepted.run_id);
  EXPECT_FALSE(fresh);

  auto limited = test::RunnerHost::request({"sleep", "10"});
  limited.timeout_ms = 100;
  const auto timed_out = host.wait(host.start(limited).run_id);
  EXPECT_EQ(timed_out.outcome->kind, OutcomeKind::TimedOut);
  EXPECT_EQ(timed_out.outcome->signal, 15);

  // Ignored SIGTERM: SIGKILL follows.
  const auto stubborn =
      host.start(test::RunnerHost::request({"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"}));
  running = host.runner().running(stubborn.run_id);
  ASSERT_TRUE(running);
  seen = running->output.subscribe();
  while (host.runner().read(stubborn.run_id, OutputStream::Stdout, 0)->data != "ready\n") {
    seen.wait_changed();
  }
  running.reset();
  ASSERT_TRUE(host.call(host.runner().stop(stubborn.run_id)).ok());
  const auto killed = host.wait(stubborn.run_id);
  EXPECT_EQ(killed.outcome->kind, OutcomeKind::Stopped);
  EXPECT_EQ(killed.outcome->signal, 9);

  auto unknown = host.call(host.runner().stop(*core::execution::RunId::generate()));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "execution does not exist");
}

TEST_F(Runs, StandardInputBelongsToItsOwner) {
  auto request = test::RunnerHost::request({"cat"});
  request.accept_stdin = true;
  const auto accepted = host.start(request);
  const auto run = accepted.run_id;
  ASSERT_TRUE(host.runner().input(run, 1, "abc").ok());
  ASSERT_TRUE(host.runner().input(run, 1, std::string(65536, 'z')).ok());

  struct Refusal {
    std::optional<std::uint64_t> client;
    std::optional<std::string> chunk;
    std::string message;
  };
  for (const auto &r : std::vector<Refusal>{
           {2, "x", "another client owns execution stdin"},
           {std::nullopt, "x", "another client owns execution stdin"},
           {1, "", "execution input chunk must contain 1 to 65536 bytes"},
           {1, std::string(65537, 'x'), "execution input chunk must contain 1 to 65536 bytes"},
       }) {
    auto refused = host.runner().input(run, r.client, r.chunk);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), r.message);
  }
  // The owner's connection ends: the program reads the end of its input.
  host.runner().release_input(1);
  auto closed = host.runner().input(run, 1, std::nullopt);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(), "execution stdin is already closed");
  const auto done = host.wait(run);
  EXPECT_EQ(done.outcome->kind, OutcomeKind::Exited);
  EXPECT_EQ(host.output(run, OutputStream::Stdout), "abc" + std::string(65536, 'z'));
  auto after = host.runner().input(run, 1, "x");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message(), "execution input is unavailable");

  // Without opting in, and with a program that never reads: the queue fills up.
  const auto plain = host.start(test::RunnerHost::request({"sleep", "100"}));
  auto refused = host.runner().input(plain.run_id, 1, "x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "execution did not opt in to stdin");
  auto deaf = test::RunnerHost::request({"sleep", "100"});
  deaf.accept_stdin = true;
  const auto full = host.start(deaf);
  core::Status last = core::ok();
  for (int i = 0; i < 64 && last.ok(); ++i) last = host.runner().input(full.run_id, 1, std::string(65536, 'q'));
  ASSERT_FALSE(last.ok());
  EXPECT_EQ(last.error().message(), "execution input buffer is full");
}

TEST_F(Runs, AnUpgradePauseOneRunRefusesLetsEveryRunGoOnWithoutLosingALine) {
  // Two runs write numbered lines until told to stop; a third cannot be handed over, as input
  // still waits for it.
  const fs::path go = host.state() / "go";
  const std::string loop = "i=0; while [ ! -e " + go.string() +
                           " ]; do echo out$i; i=$((i+1)); sleep 0.02; done; echo outend";
  const auto first = host.start(test::RunnerHost::request({"sh", "-c", loop}));
  const auto second = host.start(test::RunnerHost::request({"sh", "-c", loop}));
  auto deaf = test::RunnerHost::request({"sleep", "100"});
  deaf.accept_stdin = true;
  const auto waiting = host.start(deaf);
  core::Status queued = core::ok();
  for (int i = 0; i < 64 && queued.ok(); ++i) {
    queued = host.runner().input(waiting.run_id, 1, std::string(65536, 'q'));
  }

  auto paused = host.call(host.runner().pause_for_handoff());
  ASSERT_FALSE(paused.ok());
  EXPECT_EQ(paused.error().message(), "execution stdin still has queued bytes; try the upgrade again");

  // The writers resumed: their output grows again.
  for (const auto &run : {first.run_id, second.run_id}) {
    const std::size_t before = host.output(run, OutputStream::Stdout).size();
    for (int attempt = 0; attempt < 6000; ++attempt) {
      if (host.output(run, OutputStream::Stdout).size() > before) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GT(host.output(run, OutputStream::Stdout).size(), before);
  }
  { std::ofstream touch(go); }
  for (const auto &run : {first.run_id, second.run_id}) {
    EXPECT_EQ(host.wait(run).outcome->kind, OutcomeKind::Exited);
    const std::string out = host.output(run, OutputStream::Stdout);
    std::string expected;
    for (int i = 0; expected.size() + 7 < out.size(); ++i) expected += "out" + std::to_string(i) + "\n";
    EXPECT_EQ(out, expected + "outend\n");
  }
  ASSERT_TRUE(host.call(host.runner().stop(waiting.run_id)).ok());
  host.wait(waiting.run_id);
}

// Starts a run whose program does not exist and, before its supervisor had a turn, asks every
// run to pause: the failing run is asked too and never answers.
boost::asio::awaitable<core::Result<ExecutionHandoff>>
pause_as_a_run_fails_to_start(Executions *runner, core::execution::RunId *failing) {
  auto starting = runner->start(test::RunnerHost::request({"no-such-program-anywhere"}), 1,
                                "host", "workspace");
  auto started = co_await std::move(starting);
  if (!started.ok()) co_return std::move(started).error();
  *failing = started->first.run_id;
  auto pausing = runner->pause_for_handoff();
  co_return co_await std::move(pausing);
}

TEST_F(Runs, AnUpgradeBegunAsARunFailsToStartLeavesThatRunOut) {
  const auto sleeper = host.start(test::RunnerHost::request({"sleep", "100"}));
  core::execution::RunId failing;
  {
    // The failing run gives no answer: its end must settle its part, not the pause wait's bound
    // (which failed the whole upgrade).
    auto paused = host.call(pause_as_a_run_fails_to_start(&host.runner(), &failing));
    ASSERT_TRUE(paused.ok()) << paused.error().joined();
    ASSERT_EQ(paused->pipes.size(), 1u);
    EXPECT_EQ(paused->pipes[0].state.run_id, sleeper.run_id);
    EXPECT_TRUE(paused->ttys.empty());
  } // given up: every paused run resumes

  const auto failed = host.wait(failing);
  ASSERT_TRUE(failed.outcome);
  EXPECT_EQ(failed.outcome->kind, OutcomeKind::StartFailed);
  ASSERT_TRUE(host.call(host.runner().stop(sleeper.run_id)).ok());
  EXPECT_EQ(host.wait(sleeper.run_id).outcome->kind, OutcomeKind::Stopped);
}

TEST_F(Runs, AManagedProgramStartsClean) {
  ::setenv("NOTIFY_SOCKET", "/run/daemon-notify", 1);
  // A descriptor the daemon left open without close-on-exec.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  const auto plain = host.start(test::RunnerHost::request(
      {"sh", "-c", "echo ${NOTIFY_SOCKET-unset}; [ -e /proc/self/fd/" + std::to_string(leaked) +
                       " ] && echo leaked; trap -p"}));
  auto asked = test::RunnerHost::request({"sh", "-c", "echo $NOTIFY_SOCKET"});
  asked.environment["NOTIFY_SOCKET"] = "/run/asked";
  const auto with_socket = host.start(asked);
  host.wait(plain.run_id);
  host.wait(with_socket.run_id);
  ::unsetenv("NOTIFY_SOCKET");
  ::close(leaked);
  EXPECT_EQ(host.output(plain.run_id, OutputStream::Stdout), "unset\n");
  EXPECT_EQ(host.output(with_socket.run_id, OutputStream::Stdout), "/run/asked\n");
}

} // namespace
} // namespace terminal_host::executions
