// Managed pipe runs with real programs: how their ends are recorded, what of their output is kept
// and read, their standard input, stopping and time limits, and the clean start they get.

#include "apps/server/terminal_host/executions/executions.h"
#include "apps/server/tests/support/runner_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include "apps/server/terminal_host/sessions/terminal_handoff/terminal_handoff.h"
#include "apps/server/tests/support/await.h"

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

constexpr const char *kUpgrading = "the terminal host is being upgraded; try again in a moment";

// Client 1's input (a chunk, or the close), sent again while a pause holds the run's input (a
// given-up pause lets go of it a moment after it is dropped) and, when `while_full`, while the
// queue is full.
core::Status input_when_taken(test::RunnerHost &host, const core::execution::RunId &run,
                              std::optional<std::string> chunk, bool while_full) {
  core::Status queued = host.runner().input(run, 1, chunk);
  while (!queued.ok() && (queued.error().message() == kUpgrading ||
                          (while_full && queued.error().message() ==
                                             "execution input buffer is full"))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    queued = host.runner().input(run, 1, chunk);
  }
  return queued;
}

// A chunk of `bytes` bytes, all of them `letter`.
std::string chunk_of(char letter, std::size_t bytes = 65536) { return std::string(bytes, letter); }

std::string joined(const std::vector<std::string> &chunks) {
  std::string all;
  for (const auto &chunk : chunks) all += chunk;
  return all;
}

TEST_F(Runs, AnUpgradePauseCarriesUnreadInputAndLetsEveryRunGoOnWithoutLosingALine) {
  // Two runs write numbered lines until told to stop; a third never reads the input its window
  // keeps sending, until no more is taken.
  const fs::path go = host.state() / "go";
  const std::string loop = "i=0; while [ ! -e " + go.string() +
                           " ]; do echo out$i; i=$((i+1)); sleep 0.02; done; echo outend";
  const auto first = host.start(test::RunnerHost::request({"sh", "-c", loop}));
  const auto second = host.start(test::RunnerHost::request({"sh", "-c", loop}));
  auto deaf = test::RunnerHost::request({"sleep", "100"});
  deaf.accept_stdin = true;
  const auto waiting = host.start(deaf);
  std::string sent;
  core::Status queued = core::ok();
  for (char letter = 'a'; letter <= 'z' && queued.ok(); ++letter) {
    queued = host.runner().input(waiting.run_id, 1, chunk_of(letter));
    if (queued.ok()) sent += chunk_of(letter);
  }
  ASSERT_EQ(queued.error().message(), "execution input buffer is full");

  {
    auto paused = host.call(host.runner().pause_for_handoff());
    ASSERT_TRUE(paused.ok()) << paused.error().joined();
    ASSERT_EQ(paused->pipes.size(), 3u);
    const PipeHandoff *carried = nullptr;
    for (const PipeHandoff &pipe : paused->pipes) {
      if (pipe.state.run_id == waiting.run_id) carried = &pipe;
    }
    ASSERT_NE(carried, nullptr);
    // What the program has not read goes with its stdin pipe, after whatever it has taken: the
    // rest of the chunk being written and the whole queue. Its window stays behind with this
    // daemon, so the successor closes the input once it is written.
    const PipeHandoffState &state = carried->state;
    EXPECT_TRUE(state.stdin_open);
    EXPECT_TRUE(carried->stdin_pipe);
    EXPECT_TRUE(state.stdin_closing);
    EXPECT_EQ(state.stdin_pending.size(), kMaxPendingChunks);
    const std::string pending = joined(state.stdin_pending);
    ASSERT_GT(pending.size(), kInputQueue * 65536);
    EXPECT_TRUE(sent.ends_with(pending));
    // Meanwhile the input takes nothing, so nothing is left out of what travels.
    auto held = host.runner().input(waiting.run_id, 1, "x");
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(held.error().message(), kUpgrading);
  } // given up: every run resumes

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
  // The deaf run's input is its window's again: still full.
  auto full = input_when_taken(host, waiting.run_id, "x", false);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().message(), "execution input buffer is full");
  ASSERT_TRUE(host.call(host.runner().stop(waiting.run_id)).ok());
  host.wait(waiting.run_id);
}

// A program that copies its standard input while pauses for an upgrade land again and again as
// chunks of it arrive: every pause is taken (the input it has not read travels with it) and
// given up, and every byte reaches the program, in order, however a pause meets a chunk.
TEST_F(Runs, PausesThatLandOnStandardInputLoseNoByte) {
  auto copying = test::RunnerHost::request({"cat"});
  copying.accept_stdin = true;
  const auto run = host.start(copying);
  constexpr int kChunks = 3000;
  const auto send_when_taken = [&](std::optional<std::string> chunk) {
    return input_when_taken(host, run.run_id, std::move(chunk), true);
  };
  std::atomic<bool> sent_all{false};
  std::thread sender([&] {
    for (int i = 0; i < kChunks; ++i) {
      const std::string chunk = std::to_string(i) + "\n";
      ASSERT_TRUE(send_when_taken(chunk).ok());
      if (i % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    sent_all = true;
  });
  int pauses = 0;
  int carrying = 0;
  while (!sent_all.load() || pauses < 50) {
    // Taken, then given up here: the run goes on.
    auto paused = host.call(host.runner().pause_for_handoff());
    ASSERT_TRUE(paused.ok()) << paused.error().joined();
    ASSERT_EQ(paused->pipes.size(), 1u);
    if (!paused->pipes[0].state.stdin_pending.empty()) ++carrying;
    ++pauses;
  }
  sender.join();
  ASSERT_TRUE(send_when_taken(std::nullopt).ok());
  EXPECT_EQ(host.wait(run.run_id).outcome->kind, OutcomeKind::Exited);
  std::string expected;
  for (int i = 0; i < kChunks; ++i)
    expected += std::to_string(i) + "\n";
  const std::string out = host.output(run.run_id, OutputStream::Stdout);
  EXPECT_EQ(out.size(), expected.size()) << "after " << pauses << " pauses";
  EXPECT_TRUE(out == expected) << "after " << pauses << " pauses, " << carrying
                               << " of them with input to carry";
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

TEST_F(Runs, AFailedCollectionStillPublishesTheRunAndSaysSo) {
  host.runner().replace_collector(
      [](const fs::path &, const fs::path &, const std::vector<core::execution::ArtifactRequest> &,
         std::uint64_t) -> core::execution::ArtifactManifest {
        throw std::runtime_error("the disk went away");
      });
  auto request = test::RunnerHost::request({"sh", "-c", "echo made > result.txt; echo done"});
  request.cwd = host.state().string();
  request.collect = {{"result.txt", true}};
  testing::internal::CaptureStdout();
  const auto accepted = host.start(request);
  const auto done = host.wait(accepted.run_id);
  const std::string log = testing::internal::GetCapturedStdout();
  // Published as it ended, only without artifacts; never left running.
  EXPECT_EQ(done.state, ExecutionState::Finished);
  ASSERT_TRUE(done.outcome);
  EXPECT_EQ(done.outcome->kind, OutcomeKind::Exited);
  EXPECT_FALSE(done.artifacts);
  EXPECT_EQ(host.output(accepted.run_id, OutputStream::Stdout), "done\n");
  EXPECT_THAT(log, testing::HasSubstr("Cannot collect execution artifacts run_id=" +
                                      accepted.run_id.text()));
  EXPECT_THAT(log, testing::HasSubstr("the disk went away"));
  const auto stored = host.runner().store()->shared(accepted.run_id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state, ExecutionState::Finished);
}

// Without a time to record its end at, a run is not finished at some other time: it is reported
// unavailable, said so in the log, and kept (its receipt still says it runs).
TEST_F(Runs, AnEndWhoseTimeCannotBeReadLeavesTheRunUnavailableAndKept) {
  host.runner().replace_clock([]() -> core::Result<std::uint64_t> {
    return core::Error("the wall clock reads a time before 1970")
        .context("system clock is before the Unix epoch");
  });
  testing::internal::CaptureStdout();
  const auto accepted = host.start(test::RunnerHost::request({"sh", "-c", "echo done"}));
  const auto ended = host.wait(accepted.run_id);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(ended.state, ExecutionState::InterruptedUnknown);
  ASSERT_TRUE(ended.outcome);
  EXPECT_EQ(ended.outcome->kind, OutcomeKind::InterruptedUnknown);
  EXPECT_THAT(ended.outcome->detail.value_or(""),
              testing::HasSubstr("system clock is before the Unix epoch"));
  EXPECT_THAT(log, testing::HasSubstr("Cannot persist execution result run_id=" +
                                      accepted.run_id.text()));
  EXPECT_NE(host.runner().running(accepted.run_id), nullptr) << "the run was retired";
  const auto stored = host.runner().store()->shared(accepted.run_id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state, ExecutionState::Running);
}

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// A child of this test that waits until killed, in a process group of its own when `leader`;
// with `member`, a grandchild in the same group. Both hold the write end of `alive`, so its
// read end ends once both are gone.
struct Family {
  pid_t pid = -1;
  int alive = -1;

  static Family start(bool leader, bool member) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (leader) ::setpgid(0, 0);
      ::fcntl(ends[1], F_SETFD, 0);
      ::close(ends[0]);
      if (member && ::fork() == 0) {
        for (;;) ::pause();
      }
      for (;;) ::pause();
    }
    if (leader) ::setpgid(pid, pid);
    ::close(ends[1]);
    return {pid, ends[0]};
  }
  // Blocks until every holder of the pipe's write end is gone.
  bool all_gone() const {
    char c;
    ssize_t n;
    while ((n = ::read(alive, &c, 1)) < 0 && errno == EINTR) {
    }
    return n == 0;
  }
};

TEST(AdoptedProcessSignals, TheGroupIsSignalledThroughTheProcessDescriptor) {
  // A group leader with a member: both get the signal.
  Family family = Family::start(true, true);
  const int pidfd = open_pidfd(family.pid);
  ASSERT_GE(pidfd, 0);
  auto sent = signal_adopted_group(family.pid, pidfd, SIGTERM);
  ASSERT_TRUE(sent.ok()) << sent.error().joined();
  EXPECT_TRUE(*sent);
  EXPECT_TRUE(family.all_gone());
  int status = 0;
  ASSERT_EQ(::waitpid(family.pid, &status, 0), family.pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  // Ended (its descriptor says so, reaped or not): nothing is signalled.
  sent = signal_adopted_group(family.pid, pidfd, SIGKILL);
  ASSERT_TRUE(sent.ok());
  EXPECT_FALSE(*sent);
  ::close(pidfd);
  ::close(family.alive);

  // A process that is not its group's leader is never signalled as one.
  Family stray = Family::start(false, false);
  const int stray_fd = open_pidfd(stray.pid);
  sent = signal_adopted_group(stray.pid, stray_fd, SIGTERM);
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message(), "adopted process left its original process group");
  ::kill(stray.pid, SIGKILL);
  ::waitpid(stray.pid, &status, 0);
  ::close(stray_fd);
  ::close(stray.alive);
}

TEST(GivenUpChildren, AreReapedOnceTheyEndWithoutHoldingTheLoop) {
  boost::asio::io_context io;
  Family child = Family::start(true, false);
  const int pidfd = open_pidfd(child.pid);
  ASSERT_GE(pidfd, 0);
  bool reaped = false;
  boost::asio::co_spawn(io,
                        reap_when_ended(boost::asio::posix::stream_descriptor(io, pidfd), child.pid),
                        [&](std::exception_ptr) { reaped = true; });
  // The loop goes on with other work while the child lives.
  bool other = false;
  boost::asio::post(io, [&] { other = true; });
  while (!other) io.run_one();
  EXPECT_FALSE(reaped);
  ::kill(child.pid, SIGKILL);
  while (!reaped) io.run_one();
  // Nothing is left to reap: it was this daemon's child and is gone for good.
  errno = 0;
  EXPECT_EQ(::waitpid(child.pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  ::close(child.alive);
}

// A running pipe run's receipt, as a predecessor daemon left it, and its folder with both
// journals holding `out` and nothing.
core::execution::ExecutionRecord predecessor_run(test::RunnerHost &host, bool accept_stdin,
                                                 const std::string &out = "abc") {
  auto request = test::RunnerHost::request({"sleep", "100"});
  request.accept_stdin = accept_stdin;
  auto filed = host.call(host.runner().store()->receive(request, "host", "workspace", 1000));
  EXPECT_TRUE(filed.ok());
  const auto run = filed->record.run_id;
  auto running = host.call(host.runner().store()->mark_running(run, 1000));
  EXPECT_TRUE(running.ok());
  const fs::path folder = host.runner().root() / run.text();
  fs::create_directories(folder);
  std::ofstream(folder / "stdout") << out;
  std::ofstream(folder / "stderr") << "";
  return *running;
}

storage::UniqueFd null_fd() { return storage::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

PipeHandoff handoff_of(const core::execution::RunId &run, std::uint64_t out_end = 3) {
  PipeHandoff handoff;
  handoff.state.run_id = run;
  handoff.state.pid = 4242;
  handoff.state.stdout_output.next_offset = out_end;
  handoff.state.stdout_open = handoff.state.stderr_open = handoff.state.exit_event = true;
  handoff.state.collection_cwd = "/";
  handoff.stdout_pipe = null_fd();
  handoff.stderr_pipe = null_fd();
  handoff.exit = null_fd();
  return handoff;
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST_F(Runs, AHandOverThatDoesNotMatchItsRunIsRefusedAndClosesWhatItCarried) {
  const auto running = predecessor_run(host, false);
  const auto run = running.run_id;
  auto finished_request = test::RunnerHost::request({"true"});
  const auto finished = host.start(finished_request);
  host.wait(finished.run_id);
  auto gate = std::make_shared<const sessions::terminal_handoff::GateInner>();

  struct Case {
    std::string name;
    std::function<void(PipeHandoff &)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a flag without its descriptor", [](PipeHandoff &h) { h.stderr_pipe.reset(); },
       "pipe handoff descriptors do not match its state"},
      {"a descriptor without its flag", [](PipeHandoff &h) { h.stdin_pipe = null_fd(); },
       "pipe handoff descriptors do not match its state"},
      {"no collection folder", [](PipeHandoff &h) { h.state.collection_cwd.clear(); },
       "pipe handoff state is invalid"},
      {"a journal past 32 MiB",
       [](PipeHandoff &h) { h.state.stdout_output.next_offset = kMaxStream + 1; },
       "pipe handoff state is invalid"},
      {"a journal not from its start", [](PipeHandoff &h) { h.state.stderr_output.first_offset = 1; },
       "pipe handoff state is invalid"},
      {"no process descriptor",
       [](PipeHandoff &h) {
         h.exit.reset();
         h.state.exit_event = false;
       },
       "pipe execution carried no process descriptor"},
      {"an unknown run",
       [](PipeHandoff &h) { h.state.run_id = *core::execution::RunId::generate(); },
       "pipe execution receipt is missing"},
      {"a finished run", [&](PipeHandoff &h) { h.state.run_id = finished.run_id; },
       "pipe execution receipt disagrees with the handoff"},
      {"input the run never took",
       [](PipeHandoff &h) {
         h.stdin_pipe = null_fd();
         h.state.stdin_open = true;
       },
       "pipe execution receipt disagrees with the handoff"},
      {"pending input without its pipe", [](PipeHandoff &h) { h.state.stdin_pending = {"x"}; },
       "pipe handoff state is invalid"},
      {"input closing without its pipe", [](PipeHandoff &h) { h.state.stdin_closing = true; },
       "pipe handoff state is invalid"},
      {"more pending input than a run holds",
       [](PipeHandoff &h) {
         h.stdin_pipe = null_fd();
         h.state.stdin_open = true;
         h.state.stdin_pending.assign(kMaxPendingChunks + 1, "x");
       },
       "pipe handoff state is invalid"},
      {"an empty pending chunk",
       [](PipeHandoff &h) {
         h.stdin_pipe = null_fd();
         h.state.stdin_open = true;
         h.state.stdin_pending = {"x", ""};
       },
       "pipe handoff state is invalid"},
      {"a journal shorter than handed over",
       [](PipeHandoff &h) { h.state.stdout_output.next_offset = 4; },
       "execution journal changed during live upgrade"},
      {"a journal longer than handed over",
       [](PipeHandoff &h) { h.state.stdout_output.next_offset = 2; },
       "execution journal changed during live upgrade"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PipeHandoff handoff = handoff_of(run);
    c.change(handoff);
    const std::vector<int> carried = handoff.descriptors();
    auto prepared = host.runner().prepare_adopted_pipe(std::move(handoff), gate);
    ASSERT_FALSE(prepared.ok());
    EXPECT_EQ(prepared.error().message(), c.error);
    for (int fd : carried) EXPECT_FALSE(is_open(fd)) << fd;
    EXPECT_FALSE(host.runner().running(run));
  }
  // A journal gone from the run's folder.
  fs::remove(host.runner().root() / run.text() / "stderr");
  auto missing = host.runner().prepare_adopted_pipe(handoff_of(run), gate);
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().joined(), testing::HasSubstr("reopen execution output"));
  std::ofstream(host.runner().root() / run.text() / "stderr") << "";

  // The run as it is: taken once, never twice; a refused gate lets go of it untouched.
  ASSERT_TRUE(host.runner().prepare_adopted_pipe(handoff_of(run), gate).ok());
  auto twice = host.runner().prepare_adopted_pipe(handoff_of(run), gate);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message(), "pipe execution was handed over twice");
  gate->decide(false);
  host.runner().abandon_adoption();
  EXPECT_FALSE(host.runner().running(run));
  EXPECT_EQ(host.runner().store()->shared(run)->state, ExecutionState::Running);
}

// What reaches a handed-over program's standard input, read from the other end of its pipe
// until it ends (or `bytes` have come).
std::string read_input(int fd, std::size_t bytes = std::string::npos) {
  std::string got;
  char buffer[65536];
  while (got.size() < bytes) {
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, bytes - got.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// The input a predecessor held for a program that had not read it is written first, in order,
// before anything sent later; input that was closing takes nothing more and ends once written.
TEST_F(Runs, AHandedOverRunIsWrittenTheInputItsProgramHadNotReadFirst) {
  const std::vector<std::string> pending = {std::string(40000, 'p'), chunk_of('q'),
                                            chunk_of('r', 3)};
  for (const bool closing : {true, false}) {
    SCOPED_TRACE(closing ? "closing" : "open");
    const auto running = predecessor_run(host, true);
    const auto run = running.run_id;
    Family program = Family::start(true, false);
    int input[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input), 0);
    storage::UniqueFd program_end(input[1]);
    PipeHandoff handoff = handoff_of(run);
    handoff.state.pid = static_cast<std::uint32_t>(program.pid);
    handoff.exit.reset(open_pidfd(program.pid));
    handoff.stdin_pipe.reset(input[0]);
    handoff.state.stdin_open = true;
    handoff.state.stdin_pending = pending;
    handoff.state.stdin_closing = closing;
    auto gate = std::make_shared<const sessions::terminal_handoff::GateInner>();
    ASSERT_TRUE(host.runner().prepare_adopted_pipe(std::move(handoff), gate).ok());
    gate->decide(true);

    if (closing) {
      // No window may add to it; it ends after the last pending byte.
      auto refused = host.runner().input(run, 7, "late");
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().message(), "execution stdin is already closed");
      EXPECT_TRUE(read_input(program_end.get()) == joined(pending));
    } else {
      // Input sent now follows what was pending; no window owns it after a hand-over.
      ASSERT_TRUE(host.runner().input(run, 7, "later").ok());
      EXPECT_TRUE(read_input(program_end.get(), joined(pending).size() + 5) ==
                  joined(pending) + "later");
      ASSERT_TRUE(host.runner().input(run, 8, std::nullopt).ok());
      EXPECT_EQ(read_input(program_end.get()), "");
    }
    ::kill(program.pid, SIGKILL);
    const auto ended = host.wait(run);
    ASSERT_TRUE(ended.outcome);
    EXPECT_EQ(ended.outcome->kind, OutcomeKind::InterruptedUnknown);
    ::waitpid(program.pid, nullptr, 0);
    ::close(program.alive);
  }
}

TEST(ResumedJournals, AppendAtTheirHandedOverEndOnly) {
  test::TempFolder folder;
  std::ofstream(folder.path() / "stdout") << "abc";
  StreamAvailability handed;
  handed.next_offset = 3;
  auto resumed = Journal::resume(folder.path(), "stdout", handed,
                                 core::async::make_watch<std::uint64_t>(0).first);
  ASSERT_TRUE(resumed.ok()) << resumed.error().joined();
  auto &[journal, file] = *resumed;
  EXPECT_EQ(journal->availability(), handed);
  ASSERT_EQ(::write(file.get(), "de", 2), 2);
  std::ifstream in(folder.path() / "stdout");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abcde");
  handed.next_offset = 4;
  auto changed = Journal::resume(folder.path(), "stdout", handed,
                                 core::async::make_watch<std::uint64_t>(0).first);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().message(), "execution journal changed during live upgrade");
  fs::create_symlink(folder.path() / "stdout", folder.path() / "link");
  auto linked = Journal::resume(folder.path(), "link", handed,
                                core::async::make_watch<std::uint64_t>(0).first);
  ASSERT_FALSE(linked.ok());
  EXPECT_THAT(linked.error().joined(), testing::HasSubstr("reopen execution output"));
}

} // namespace
} // namespace terminal_host::executions
