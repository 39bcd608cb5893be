// Terminal-mode managed runs with real shells in real terminals: the terminal journal begins with
// the program's first byte; stops, time limits, closed blocks and shutdowns end runs with the
// outcome the terminal saw; typing reaches the program only from the window in control; a run
// that cannot get its terminal ends start_failed; live upgrades wait for runs to end. Also the
// terminal recorder's own bookkeeping and the outcome a terminal's final state gives.

#include "apps/server/terminal_host/executions/executions.h"
#include "apps/server/terminal_host/sessions/handoff.h"
#include "apps/server/terminal_host/sessions/manager.h"
#include "apps/server/terminal_host/workspace/store.h"
#include "apps/server/tests/support/await.h"
#include "apps/server/tests/support/manager_helpers.h"
#include "apps/server/tests/support/pty_helpers.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace terminal_host::executions {
namespace {

namespace fs = std::filesystem;
using core::execution::ExecutionRecord;
using core::execution::ExecutionRequest;
using core::execution::OutcomeKind;
using core::execution::OutputStream;
using core::workspace::TerminalCompletion;
using core::workspace::TerminalCompletionKind;
using test::await;
using test::ok;

// The window that starts the runs here. The typing test uses the next number, 22, as a second
// window that competes for control.
constexpr std::uint64_t kTtyClient = 21;

// Builds a terminal-mode request with a new id on each call, so two calls mean two runs; sending
// one request object twice is how a test asks for the same run again. Callers then change what
// they need: the time limit, session or folder, or the mode for a pipe run.
ExecutionRequest tty_request(std::vector<std::string> argv) {
  ExecutionRequest request;
  request.request_id = *core::execution::RequestId::parse(*core::execution::new_id("req_"));
  request.argv = std::move(argv);
  request.mode = core::execution::ExecutionMode::Tty;
  return request;
}

// A session manager with its own runner over a workspace file; shells start in an empty home.
class TtyRuns : public ::testing::Test {
public:
  // Opens the workspace store first and hands the same store to the manager, so a test can read
  // through `store_` what the manager has saved. Home and default folder are one place, which is
  // why a relative folder such as "sub" ends up below `home_`.
  TtyRuns() {
    store_ = ok(workspace::WorkspaceStore::open(state_.path() / "workspace.json"));
    sessions::ManagerConfig config = sessions::ManagerConfig::defaults();
    config.workspace_path = state_.path() / "workspace.json";
    config.terminal.shell = "/bin/sh";
    config.terminal.home = home_.path();
    config.terminal.cwd = home_.path();
    config.environment = {{"HOME", home_.path().string()}, {"PS1", "$ "}};
    manager.emplace(ok(sessions::SessionManager::with_store(std::move(config), store_)));
  }
  // Skips the shutdown when a test has already done it through `shutdown()`. The body runs before
  // the members are destroyed, so the manager stops while its folders still exist.
  ~TtyRuns() override {
    if (manager) shutdown();
  }

  // Waits for the manager to stop, then empties the optional. After this `runner()` and
  // `manager->` must not be used, so whatever a test wants to look at later, such as the execution
  // store, has to be fetched first.
  void shutdown() {
    auto stopped = await(manager->shutdown());
    EXPECT_TRUE(stopped.ok()) << stopped.error().report();
    manager.reset();
  }

  // Reads through the optional manager, so it is valid only until `shutdown()`.
  Executions &runner() { return *manager->runner(); }

  // Gives the run's record and whether this request created the run: true the first time, false
  // when the request id is already known. A run that could not get its terminal also comes back as
  // a record, not as an error.
  std::pair<ExecutionRecord, bool> start(ExecutionRequest request) {
    return ok(await(manager->start_execution_for(std::move(request), kTtyClient)));
  }
  // Blocks until the run has ended and gives its final record, whose outcome the tests then check.
  ExecutionRecord finished(const core::execution::RunId &run) {
    return ok(await(runner().wait(run)));
  }
  // The run's terminal journal once it holds `needle` (what it holds after a minute otherwise).
  std::string output_until(const core::execution::RunId &run, const std::string &needle) {
    // The time limit covers the whole search, not one read, and a steady clock keeps changes of
    // the system time out of it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string text;
    for (;;) {
      // Each round reads the journal again from offset 0. The length gathered so far is the next
      // offset: after a first chunk of 4 bytes the next read asks from 4, until a read fails or
      // gives nothing more.
      text.clear();
      for (;;) {
        auto chunk = runner().read(run, OutputStream::Terminal, text.size());
        if (!chunk.ok() || chunk->data.empty()) break;
        text += chunk->data;
      }
      // Looked at after a full pass, so the journal is read at least once. On a timeout the text
      // so far is returned without failing here; the caller's comparison then shows what was
      // there.
      if (text.find(needle) != std::string::npos || std::chrono::steady_clock::now() >= deadline) {
        return text;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Members are destroyed in reverse order: the manager goes first and the two folders last, so
  // declaring the manager above them would take the folders away under it.
  test::TempFolder state_;
  test::TempFolder home_;
  std::shared_ptr<workspace::WorkspaceStore> store_;
  // Optional so that `shutdown()` can destroy the manager in the middle of a test.
  std::optional<sessions::SessionManager> manager;
};

TEST_F(TtyRuns, TheJournalBeginsWithTheProgramsFirstByte) {
  // Exit code 3 rather than 0, so that a default or lost status cannot pass for the program's own.
  auto request = tty_request({"sh", "-c", "printf 'hi\\n'; exit 3"});
  // Passed by copy: `request` keeps its id and can be sent again at the end of the test.
  const auto [accepted, fresh] = start(request);
  EXPECT_TRUE(fresh);
  // A terminal-mode run already knows its block and session when the start answers; both are
  // dereferenced below, hence the assert.
  ASSERT_TRUE(accepted.block && accepted.session);
  const std::uint64_t block = *accepted.block;

  const auto done = finished(accepted.run_id);
  EXPECT_EQ(done.state, core::execution::ExecutionState::Finished);
  ASSERT_TRUE(done.outcome);
  EXPECT_EQ(done.outcome->kind, OutcomeKind::Exited);
  EXPECT_EQ(done.outcome->exit_code, 3);
  const auto &terminal = done.output.at(OutputStream::Terminal);
  EXPECT_TRUE(terminal.complete);
  EXPECT_FALSE(terminal.truncated);
  // The terminal turned the newline into CR LF; nothing of the startup gate came first.
  EXPECT_EQ(output_until(done.run_id, "hi"), "hi\r\n");
  // Four bytes: h, i, CR and LF. The offset counts what the terminal put out, not the three bytes
  // the program wrote.
  EXPECT_EQ(terminal.next_offset, 4u);

  // The block stays, showing the program's end, and its saved record names the run.
  const auto record = store_->snapshot().terminals.at(block);
  EXPECT_EQ(record.managed_run, accepted.run_id);
  EXPECT_EQ(record.group.id, *accepted.session);
  EXPECT_EQ(record.size, (core::terminal::TerminalSize{80, 24, 8, 16}));
  EXPECT_NE(test::published_until(*manager, block, "hi").find("hi"), std::string::npos);

  // The same request again is the same run: no second terminal.
  const std::size_t terminals = manager->list().size();
  // The terminals were counted just before this, so a second one made for the repeated request
  // would show in the comparison below.
  const auto [again, fresh_again] = start(request);
  EXPECT_FALSE(fresh_again);
  EXPECT_EQ(again.run_id, accepted.run_id);
  EXPECT_EQ(manager->list().size(), terminals);
}

TEST_F(TtyRuns, StopsTimeLimitsAndClosedBlocksEndTheProgram) {
  // One way of ending a run and the outcome it must leave. The three cases share a program that
  // would otherwise sleep for 100 seconds, so an early end comes from the case itself.
  struct Case {
    std::string name;
    std::optional<std::uint64_t> timeout_ms;
    std::function<void(TtyRuns &, const ExecutionRecord &)> end; // none: the time limit
    OutcomeKind kind;
    std::optional<std::string> detail;
  };
  const std::vector<Case> cases = {
      {"stop",
       std::nullopt,
       [](TtyRuns &t, const ExecutionRecord &run) {
         // A stop answers as soon as it is accepted, with the run still Stopping; the end itself
         // is seen later through `finished()`.
         const auto stopping = ok(await(t.runner().stop(run.run_id)));
         EXPECT_EQ(stopping.state, core::execution::ExecutionState::Stopping);
       },
       OutcomeKind::Stopped,
       std::nullopt},
      {"time limit", 100, nullptr, OutcomeKind::TimedOut, std::nullopt},
      {"block closed by a window",
       std::nullopt,
       [](TtyRuns &t, const ExecutionRecord &run) { ok(await(t.manager->close(*run.block))); },
       OutcomeKind::Stopped,
       std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // With `exec`, sleep takes over the shell's process, so the signal that ends sleep is the
    // program's own ending and not something a waiting shell turns into an exit code.
    auto request = tty_request({"sh", "-c", "echo ready; exec sleep 100"});
    request.timeout_ms = c.timeout_ms;
    const auto accepted = start(request).first;
    // Waiting for "ready" makes sure the program runs before it is ended. The time-limit case
    // skips this, since with 100 ms the run may be over before the output is looked at.
    if (c.end) {
      EXPECT_EQ(output_until(accepted.run_id, "ready"), "ready\r\n");
      c.end(*this, accepted);
    }
    const auto done = finished(accepted.run_id);
    ASSERT_TRUE(done.outcome);
    EXPECT_EQ(done.outcome->kind, c.kind);
    // The terminal ended the program with a hang-up.
    EXPECT_EQ(done.outcome->signal, SIGHUP);
    // Empty for the closed block too: the terminal still reported how the program ended, so the
    // text "the terminal block was closed", used when no final state is left, does not appear.
    EXPECT_EQ(done.outcome->detail, c.detail);
    // Stored before anyone was told.
    EXPECT_EQ(manager->execution_store()->shared(accepted.run_id)->state,
              core::execution::ExecutionState::Finished);
  }
}

TEST_F(TtyRuns, TypingReachesTheProgramFromTheWindowInControl) {
  // `read` keeps the program waiting for a whole line, so it is still alive while the first
  // attempts below are refused.
  const auto accepted = start(tty_request({"sh", "-c", "read line; echo got:$line"})).first;
  const std::string run = accepted.run_id.text();
  const std::uint64_t block = *accepted.block;
  // Having started the run does not give a window control: the same client is refused until it
  // asks for it.
  const auto refused = manager->input_for(block, kTtyClient, core::terminal::TextInput{"abc"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "managed terminal input needs an interactive controller");

  // The answer names the window now in control. While it holds control, another window's request
  // is an error and does not take it over.
  EXPECT_EQ(ok(manager->set_managed_control(run, kTtyClient, true)), kTtyClient);
  const auto other = manager->set_managed_control(run, kTtyClient + 1, true);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), "another window controls this terminal");
  // This "abc" is the one that may arrive. Had the refused "abc" got through as well, the program
  // would have read "abcabc" and the exact comparison below would fail.
  test::type_line(*manager, block, kTtyClient, "abc");

  const auto done = finished(accepted.run_id);
  ASSERT_TRUE(done.outcome);
  EXPECT_EQ(done.outcome->kind, OutcomeKind::Exited);
  EXPECT_EQ(done.outcome->exit_code, 0);
  // The terminal's echo of what was typed, then the program's answer.
  EXPECT_EQ(output_until(accepted.run_id, "got:abc"), "abc\r\ngot:abc\r\n");
  // Standard input through the runner is for pipe runs only.
  const auto piped = runner().input(accepted.run_id, kTtyClient, std::string("x"));
  EXPECT_FALSE(piped.ok());
}

TEST_F(TtyRuns, ARunWithoutItsTerminalEndsStartFailed) {
  auto request = tty_request({"sh", "-c", "echo never"});
  // A session number that does not exist in this new manager, so no terminal can be made for the
  // run.
  request.session = 999999;
  const auto [done, fresh] = start(request);
  EXPECT_TRUE(fresh);
  // The failure is part of the run's record, not an error of the start: the run was accepted, is
  // fresh, and is already finished when the answer comes, so nothing has to be waited for.
  EXPECT_EQ(done.state, core::execution::ExecutionState::Finished);
  ASSERT_TRUE(done.outcome);
  EXPECT_EQ(done.outcome->kind, OutcomeKind::StartFailed);
  EXPECT_EQ(done.outcome->detail, "session does not exist");
  const auto &terminal = done.output.at(OutputStream::Terminal);
  // The journal is closed at offset 0, so a reader learns that no output will come.
  EXPECT_TRUE(terminal.complete);
  EXPECT_EQ(terminal.next_offset, 0u);
  EXPECT_TRUE(manager->list().empty());

  // In an existing session, a relative folder is taken below the default one.
  const fs::path sub = home_.path() / "sub";
  fs::create_directory(sub);
  // An ordinary terminal, not a run; it is here for its session, which the run below joins.
  const auto first = ok(await(manager->create_with_options({}, std::string("work"), std::nullopt,
                                                          test::kSize)));
  auto inside = tty_request({"sh", "-c", "pwd"});
  inside.session = first.group.id;
  inside.cwd = "sub";
  const auto ran = start(inside).first;
  EXPECT_EQ(ran.session, first.group.id);
  EXPECT_EQ(finished(ran.run_id).outcome->kind, OutcomeKind::Exited);
  // The shell may print the folder with symbolic links resolved, so the expected path is made
  // canonical before comparing.
  EXPECT_EQ(output_until(ran.run_id, "sub"), fs::canonical(sub).string() + "\r\n");
}

TEST_F(TtyRuns, AHandOverCarriesTheRunInItsTerminalAndShutdownStopsLiveRuns) {
  const auto accepted = start(tty_request({"sh", "-c", "echo ready; exec sleep 100"})).first;
  EXPECT_EQ(output_until(accepted.run_id, "ready"), "ready\r\n");
  EXPECT_EQ(manager->active_execution_count(), 1u);
  {
    // The run travels inside its terminal's hand-over: named, with its journal's end and its
    // folder. Given up, it goes on here.
    auto handoff = await(manager->begin_handoff());
    // `handoff` lives in this inner block, and leaving the block is what gives the hand-over up.
    // The start after it depends on that.
    ASSERT_TRUE(handoff.ok()) << handoff.error().report();
    ASSERT_EQ(handoff->terminals().size(), 1u);
    const auto &state = handoff->terminals()[0].state;
    EXPECT_EQ(state.managed_run, accepted.run_id.text());
    ASSERT_TRUE(state.managed_output);
    // "ready" and CR LF make 5 + 2 = 7 bytes, so a successor would go on writing at offset 7. The
    // stream is not complete because the program is still running.
    EXPECT_EQ(state.managed_output->next_offset, 7u);
    EXPECT_FALSE(state.managed_output->complete);
    EXPECT_TRUE(state.managed_collection_cwd);
    // The request set no time limit, so there is no deadline to carry over.
    EXPECT_FALSE(state.managed_timeout_at_ms);
  }
  // Runs can be started again once the hand-over has been given up.
  const auto still = start(tty_request({"true"}));
  EXPECT_TRUE(still.second);

  // Fetched before `shutdown()` destroys the manager; this handle is how the stored record can
  // still be read afterwards.
  const auto store = manager->execution_store();
  shutdown();
  const auto stored = store->shared(accepted.run_id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state, core::execution::ExecutionState::Finished);
  EXPECT_EQ(stored->outcome->kind, OutcomeKind::Stopped);
}

TEST_F(TtyRuns, AStopTurnedAwayDuringAnUpgradeIsAskedAgain) {
  const auto accepted = start(tty_request({"sh", "-c", "echo ready; exec sleep 100"})).first;
  EXPECT_EQ(output_until(accepted.run_id, "ready"), "ready\r\n");
  // While this is set the terminal side turns the closing of the block away, so a stop is accepted
  // by the runner but cannot yet take effect.
  manager->set_upgrading(true);
  ok(await(runner().stop(accepted.run_id)));
  // Time for the supervisor's first stop to be turned away (the test holds either way).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto meanwhile = runner().get(accepted.run_id);
  ASSERT_TRUE(meanwhile);
  // The run must be neither finished nor failed here: the stop is still wanted and is only
  // waiting.
  EXPECT_EQ(meanwhile->state, core::execution::ExecutionState::Stopping);
  // No second stop is sent after this. The run's end below comes from the supervisor trying the
  // first one again.
  manager->set_upgrading(false);
  const auto done = finished(accepted.run_id);
  ASSERT_TRUE(done.outcome);
  EXPECT_EQ(done.outcome->kind, OutcomeKind::Stopped);
  EXPECT_EQ(done.outcome->signal, SIGHUP);
}

TEST_F(TtyRuns, AStopTurnedAwayDuringAnUpgradeStillAnswersTheUpgradesPause) {
  const auto accepted = start(tty_request({"sh", "-c", "echo ready; exec sleep 100"})).first;
  EXPECT_EQ(output_until(accepted.run_id, "ready"), "ready\r\n");
  manager->set_upgrading(true);
  ok(await(runner().stop(accepted.run_id)));
  // Time for the supervisor's first stop to be turned away (the test holds either way).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    // The supervisor, between two tries of its stop, answers the pause at once: the run
    // travels (its successor stops it again) rather than failing the upgrade.
    auto paused = await(runner().pause_for_handoff());
    // The pause has to succeed although a stop is pending, and `ttys` has to name the run, or it
    // would be lost to the successor.
    ASSERT_TRUE(paused.ok()) << paused.error().report();
    EXPECT_TRUE(paused->ttys.contains(accepted.run_id));
  } // given up: the supervisor goes on trying
  manager->set_upgrading(false);
  const auto done = finished(accepted.run_id);
  ASSERT_TRUE(done.outcome);
  EXPECT_EQ(done.outcome->kind, OutcomeKind::Stopped);
}

TEST_F(TtyRuns, ARunWhoseProgramEndsWhilePausedIsStoredAndLeftOutOfTheHandOver) {
  // The program polls for this file, which lets the test choose the moment of its end: after the
  // pause has been answered.
  const fs::path go = home_.path() / "go";
  const auto accepted = start(tty_request(
      {"sh", "-c", "echo ready; while [ ! -e " + go.string() + " ]; do sleep 0.02; done; exit 4"})).first;
  EXPECT_EQ(output_until(accepted.run_id, "ready"), "ready\r\n");
  auto paused = await(runner().pause_for_handoff());
  ASSERT_TRUE(paused.ok()) << paused.error().report();
  ASSERT_TRUE(paused->ttys.contains(accepted.run_id));
  // The program ends while its supervisor is paused: the terminal finishes the journal, so the
  // terminal can no longer carry the run.
  const auto live = runner().running(accepted.run_id);
  ASSERT_TRUE(live);
  // The test keeps its own handle on the journal, so it can watch for the end without asking the
  // paused supervisor.
  const auto journal = live->journals.at(OutputStream::Terminal);
  { std::ofstream touch(go); }
  // `done()` is a cancellation token used as an end mark: it counts as cancelled once the journal
  // is finished. Going on earlier could leave out a run that has not ended yet.
  while (!journal->done().is_cancelled()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Changes `paused` in place: the run leaves `ttys`, and its outcome goes to the store before the
  // call answers. Without that the successor would find a receipt for a running program that no
  // terminal brings along.
  ok(await(runner().leave_out_ended(*paused, {accepted.run_id})));
  EXPECT_FALSE(paused->ttys.contains(accepted.run_id));
  EXPECT_TRUE(paused->tty_decisions.empty());
  // Its end is stored (and durable) before the successor could open the receipts.
  const auto stored = manager->execution_store()->shared(accepted.run_id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->state, core::execution::ExecutionState::Finished);
  ASSERT_TRUE(stored->outcome);
  EXPECT_EQ(stored->outcome->kind, OutcomeKind::Exited);
  EXPECT_EQ(stored->outcome->exit_code, 4);
  paused->release();

  // A run that was never paused cannot be left out.
  auto again = await(runner().leave_out_ended(*paused, {accepted.run_id}));
  // By now `paused` no longer holds the run, and naming it is an error rather than a call that
  // quietly does nothing.
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "managed terminal was not handed over");
}

// Writes receipts and a journal file by hand, then offers the runner terminal states that each
// disagree with them. The refusals must leave nothing behind, because the same run is adopted
// successfully at the end.
TEST_F(TtyRuns, AHandedOverTerminalThatDoesNotMatchItsRunIsRefused) {
  // A terminal-mode run as a predecessor left it, in terminal 77 of session 5.
  auto filed = await(runner().store()->receive(tty_request({"top"}), "host", "workspace", 1000));
  ASSERT_TRUE(filed.ok());
  const auto run = filed->record.run_id;
  // The pair is session 5 and terminal 77. The handed-over state has to carry the same terminal
  // number, which is why the case with 76 is refused.
  ok(await(runner().store()->mark_running(run, 1000, std::pair<std::uint64_t, std::uint64_t>{5, 77})));
  // The journal is the file "terminal" in a folder named after the run. Its three bytes, "abc",
  // must agree with the `next_offset` of 3 in the good state below.
  fs::create_directories(runner().root() / run.text());
  std::ofstream(runner().root() / run.text() / "terminal") << "abc";
  auto pipe_filed = await(runner().store()->receive(
      [] {
        auto r = tty_request({"make"});
        r.mode = core::execution::ExecutionMode::Pipe;
        return r;
      }(),
      "host", "workspace", 1000));
  ASSERT_TRUE(pipe_filed.ok());
  const auto pipe_run = pipe_filed->record.run_id;
  auto ended_filed = await(runner().store()->receive(tty_request({"ls"}), "host", "workspace", 1000));
  ASSERT_TRUE(ended_filed.ok());
  const auto ended = ended_filed->record.run_id;
  // Marked as running in terminal 78 before it is finished, so its receipt does name a terminal
  // and the check that fails is the one for a running state.
  ok(await(runner().store()->mark_running(ended, 1000, std::pair<std::uint64_t, std::uint64_t>{5, 78})));
  ok(await(runner().store()->finish(ended, core::execution::ExecutionOutcome{OutcomeKind::Exited, 0, {}, {}},
                                    2000, {}, std::nullopt)));

  // A state that matches the receipt and the file in full. Each case starts from a new copy and
  // spoils it, so the error can be traced to that one change.
  const auto terminal = [&] {
    sessions::terminal_handoff::TerminalHandoffState state;
    state.id = 77;
    state.managed_run = run.text();
    state.managed_output = core::execution::StreamAvailability{};
    state.managed_output->next_offset = 3;
    state.managed_collection_cwd = "/";
    return state;
  };
  struct Case {
    std::string name;
    std::function<void(sessions::terminal_handoff::TerminalHandoffState &)> change;
    std::string error;
  };
  using State = sessions::terminal_handoff::TerminalHandoffState;
  const std::vector<Case> cases = {
      {"no run named", [](State &t) { t.managed_run.reset(); },
       "handed-over terminal has no managed run"},
      {"an unknown run", [](State &t) { t.managed_run = core::execution::RunId::generate()->text(); },
       "managed run receipt is missing"},
      {"no run id at all", [](State &t) { t.managed_run = "run_x"; }, "managed run receipt is missing"},
      {"another terminal", [](State &t) { t.id = 76; }, "managed terminal and execution receipt disagree"},
      {"a pipe run", [&](State &t) { t.managed_run = pipe_run.text(); },
       "managed terminal and execution receipt disagree"},
      {"an ended run",
       [&](State &t) {
         t.managed_run = ended.text();
         // The number is changed along with the run; with 77 the state would already be refused
         // for disagreeing with the receipt.
         t.id = 78;
       },
       "managed terminal is not running"},
      {"no output", [](State &t) { t.managed_output.reset(); },
       "managed terminal output was not handed over"},
      {"complete output", [](State &t) { t.managed_output->complete = true; },
       "managed terminal output state is invalid"},
      {"output not from its start", [](State &t) { t.managed_output->first_offset = 1; },
       "managed terminal output state is invalid"},
      {"output past 32 MiB", [](State &t) { t.managed_output->next_offset = kMaxStream + 1; },
       "managed terminal output state is invalid"},
      {"no result folder", [](State &t) { t.managed_collection_cwd.reset(); },
       "managed result directory was not handed over"},
      {"a journal of another length", [](State &t) { t.managed_output->next_offset = 2; },
       "execution journal changed during live upgrade"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    State state = terminal();
    c.change(state);
    auto prepared = runner().prepare_adopted_tty(state);
    ASSERT_FALSE(prepared.ok());
    EXPECT_EQ(prepared.error().message(), c.error);
    // A refused state must not register the run, or the next attempt would fail as a second
    // hand-over instead of with its own error.
    EXPECT_FALSE(runner().running(run));
  }
  // The unchanged state is accepted, which shows that the refusals above came from the changes and
  // not from the setup.
  auto recorder = runner().prepare_adopted_tty(terminal());
  ASSERT_TRUE(recorder.ok()) << recorder.error().report();
  // The recorder takes over at byte 3, after "abc", so earlier output keeps its offsets.
  EXPECT_EQ((*recorder)->journal()->availability().next_offset, 3u);
  auto twice = runner().prepare_adopted_tty(terminal());
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().message(), "managed execution was handed over twice");
  // Preparing registers the run before the adoption is final; abandoning takes that back.
  runner().abandon_adoption();
  EXPECT_FALSE(runner().running(run));
}

TEST_F(TtyRuns, AnAdoptionMissingAnActiveRunIsRefused) {
  const auto tty = start(tty_request({"sh", "-c", "echo ready; exec sleep 100"})).first;
  EXPECT_EQ(output_until(tty.run_id, "ready"), "ready\r\n");
  // A second active run, without a terminal. It travels in the list of pipes and not with the
  // terminals, so each of the two can be left behind separately.
  const auto pipe = ok(await(manager->start_execution_for(
      [] {
        auto r = tty_request({"sleep", "100"});
        r.mode = core::execution::ExecutionMode::Pipe;
        return r;
      }(),
      kTtyClient))).first;
  // Names the fixture's own workspace file, so the adopting manager finds the receipts of both
  // active runs and can notice that one was not brought along.
  sessions::ManagerConfig config = sessions::ManagerConfig::defaults();
  config.workspace_path = state_.path() / "workspace.json";
  config.terminal.shell = "/bin/sh";

  // Each case switches off one of the two flags: either the pipes are not passed on, or the
  // terminal comes without its run's name.
  struct Case {
    std::string name;
    bool with_pipes;
    bool name_the_run;
  };
  for (const Case &c : {Case{"the pipe run left behind", false, true},
                        Case{"the terminal without its run", true, false}}) {
    SCOPED_TRACE(c.name);
    // A new hand-over for each case. The previous one ended with its loop round, which put the
    // runs back to work here.
    auto handoff = await(manager->begin_handoff());
    ASSERT_TRUE(handoff.ok()) << handoff.error().report();
    std::vector<sessions::terminal_handoff::TerminalHandoff> terminals =
        std::move(handoff->terminals());
    if (!c.name_the_run) {
      // The terminal is still handed over, but nothing ties it to the run any more, so the run
      // counts as missing.
      for (auto &terminal : terminals) terminal.state.managed_run.reset();
    }
    std::vector<PipeHandoff> pipes;
    if (c.with_pipes) pipes = handoff->take_pipes();
    auto adopted = await(sessions::SessionManager::adopt(config, std::move(terminals), std::move(pipes)));
    ASSERT_FALSE(adopted.ok());
    EXPECT_EQ(adopted.error().message(), "active execution was not handed over");
    // Given up: both runs go on here.
  }
  // Neither refused adoption may have stopped or lost a run; the stops below also show that both
  // still obey this manager.
  EXPECT_EQ(manager->active_execution_count(), 2u);
  ok(await(runner().stop(pipe.run_id)));
  EXPECT_EQ(finished(pipe.run_id).outcome->kind, OutcomeKind::Stopped);
  ok(await(runner().stop(tty.run_id)));
  EXPECT_EQ(finished(tty.run_id).outcome->kind, OutcomeKind::Stopped);
}

TEST(TtyOutcome, TheTerminalsFinalStateDecides) {
  using Kind = TerminalCompletionKind;
  // A final state as the terminal reports it, with what is known around it, and the outcome
  // expected from that. In `TerminalCompletion` the exit code comes before the signal: {Finished,
  // {}, 15} ended by signal 15, {Finished, 0, {}} exited with 0.
  struct Case {
    std::string name;
    std::optional<TerminalCompletion> state;
    // Decides when there is no state: a missing block means it was closed, so Stopped; a block
    // that is still there means the end is unknown. With a state present it does not matter, as
    // the "own signal" row shows.
    bool exists;
    // Tells a time limit from a stop when the terminal was stopped. It does not override a program
    // that finished by itself: Finished with code 0 after a stop request stays Exited.
    std::optional<TtyStopReason> reason;
    OutcomeKind kind;
    std::optional<int> exit_code;
    std::optional<int> signal;
    std::optional<std::string> detail;
  };
  const std::vector<Case> cases = {
      {"block closed", std::nullopt, false, std::nullopt, OutcomeKind::Stopped, {}, {}, "the terminal block was closed"},
      {"no state", std::nullopt, true, std::nullopt, OutcomeKind::InterruptedUnknown, {}, {}, "the terminal's final state is unavailable"},
      {"stopped", TerminalCompletion{Kind::Stopped, {}, 1}, true, TtyStopReason::Stopped, OutcomeKind::Stopped, {}, 1, {}},
      {"stopped by the time limit", TerminalCompletion{Kind::Stopped, {}, 1}, true, TtyStopReason::TimedOut, OutcomeKind::TimedOut, {}, 1, {}},
      {"stopped by a window", TerminalCompletion{Kind::Stopped, 0, {}}, true, std::nullopt, OutcomeKind::Stopped, 0, {}, {}},
      {"ended by itself after a stop", TerminalCompletion{Kind::Finished, 0, {}}, true, TtyStopReason::Stopped, OutcomeKind::Exited, 0, {}, {}},
      {"own signal", TerminalCompletion{Kind::Finished, {}, 15}, false, std::nullopt, OutcomeKind::Signaled, {}, 15, {}},
      {"both", TerminalCompletion{Kind::Finished, 1, 15}, true, std::nullopt, OutcomeKind::InterruptedUnknown, {}, {}, "the terminal's exit status is unavailable"},
      {"neither", TerminalCompletion{Kind::Finished, {}, {}}, true, std::nullopt, OutcomeKind::InterruptedUnknown, {}, {}, "the terminal's exit status is unavailable"},
      {"interrupted", TerminalCompletion{Kind::InterruptedUnknown, {}, {}}, true, std::nullopt, OutcomeKind::InterruptedUnknown, {}, {}, "the terminal's final state is unavailable"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A finished program must have either an exit code or a signal. With both or neither the
    // outcome is InterruptedUnknown and the numbers are dropped rather than guessed.
    const auto outcome = tty_outcome(c.state, c.exists, c.reason);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.exit_code, c.exit_code);
    EXPECT_EQ(outcome.signal, c.signal);
    EXPECT_EQ(outcome.detail, c.detail);
  }
}

TEST(TerminalRecorderFile, KeepsTheFirst32MiBAndClosesOnce) {
  test::TempFolder folder;
  auto [signal, ignored] = core::async::make_watch<std::uint64_t>(0);
  // What is fed to a recorder and how the journal must end. `complete` and `truncated` are
  // opposites in these rows: a stream is either whole or cut. Starting 3 bytes below the limit, a
  // chunk of 5 keeps 3 and loses 2, so it is cut; starting 5 below, the same chunk fits exactly
  // and is complete.
  struct Case {
    std::string name;
    std::uint64_t start;        // the journal's end when the recorder takes over
    std::vector<std::size_t> chunks;
    bool output_complete;
    std::uint64_t next_offset;
    bool complete;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {"read to the end", 0, {5, 7}, true, 12, true, false},
      {"output cut short", 0, {5}, false, 5, false, true},
      {"a chunk across the limit", kMaxStream - 3, {5}, true, kMaxStream, false, true},
      {"exactly the limit", kMaxStream - 5, {5}, true, kMaxStream, true, false},
      {"nothing at all", 0, {}, true, 0, true, false},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The journal file has the same name in each case, so each case needs its own folder.
    const fs::path run = folder.path() / std::to_string(n++);
    fs::create_directory(run);
    auto [journal, file] = ok(Journal::create(run, "terminal", signal));
    if (c.start > 0) {
      // Stretches the file to the start length without writing nearly 32 MiB. File length, write
      // position and the journal's `next_offset` must then agree, as they would after a real run;
      // without the seek the chunk would land at the beginning of the file.
      ASSERT_EQ(::ftruncate(file.get(), static_cast<off_t>(c.start)), 0);
      ASSERT_EQ(::lseek(file.get(), 0, SEEK_END), static_cast<off_t>(c.start));
      journal->update([&](StreamAvailability &a) { a.next_offset = c.start; });
    }
    TerminalRecorder recorder(journal, std::move(file), c.start);
    for (std::size_t size : c.chunks) recorder.record(std::string(size, 'x'));
    recorder.finish(c.output_complete, TerminalCompletion{TerminalCompletionKind::Finished, 0, {}});
    // Both calls come after the end and must change nothing: the text is not written, and the
    // second finish does not replace the stored final state with none.
    recorder.record("late");
    recorder.finish(true, std::nullopt);
    const auto a = journal->availability();
    EXPECT_EQ(a.next_offset, c.next_offset);
    EXPECT_EQ(a.complete, c.complete);
    EXPECT_EQ(a.truncated, c.truncated);
    EXPECT_TRUE(journal->done().is_cancelled());
    EXPECT_EQ(journal->final_state(), (TerminalCompletion{TerminalCompletionKind::Finished, 0, {}}));
    // The offset told to readers and the bytes on disk must match, also at the limit, where the
    // surplus of a chunk is dropped.
    EXPECT_EQ(fs::file_size(journal->path()), c.next_offset);
  }

  // A file that takes nothing: the end stays where readers were told, the stream is cut.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  // On Linux, writes to this device fail as if the disk were full, which gives a write error
  // without filling anything.
  ASSERT_GE(full, 0);
  auto journal = std::make_shared<Journal>(folder.path() / "full", signal);
  TerminalRecorder recorder(journal, process::Fd(full), 0);
  recorder.record("abc");
  recorder.finish(true, std::nullopt);
  const auto a = journal->availability();
  // The offset moves on only for bytes that were really written, so the failed "abc" leaves it at
  // 0, and even a finish that reports the output as complete marks the stream as cut.
  EXPECT_EQ(a.next_offset, 0u);
  EXPECT_TRUE(a.truncated);
  EXPECT_FALSE(a.complete);
}

} // namespace
} // namespace terminal_host::executions
