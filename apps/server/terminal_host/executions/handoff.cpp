// Managed runs across a live upgrade: the old daemon pauses every live run's supervisor and
// gathers what the successor needs; the successor checks each handed-over run against its
// receipt, reopens its journals where they ended and supervises it once its adoption gate opens.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/server/terminal_host/executions/executions.h"
#include "apps/server/terminal_host/executions/log.h"
#include "core/async/recv_unless.h"
#include "core/text/fit_text.h"

namespace terminal_host::executions {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using core::execution::ExecutionMode;

namespace {

// How long a supervisor may take to pause, and a run that is ending to store its end.
constexpr auto kHandoffPauseWait = std::chrono::seconds(10);

// Completes once the run's receipt is final: true, or false when its channel closed first.
asio::awaitable<bool> receipt_final(std::shared_ptr<Running> live) {
  auto receipts = live->receipt.subscribe();
  for (;;) {
    if (core::execution::is_final(receipts.get_and_update().state)) co_return true;
    if (!co_await receipts.changed()) co_return false;
  }
}

// A run whose supervisor ended while the hand-over began: it takes no part once its end is
// stored.
asio::awaitable<core::Status> wait_for_handoff_finalization(const Executions &runner,
                                                            const RunId &run,
                                                            std::shared_ptr<Running> live) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, kHandoffPauseWait);
  auto ended = co_await (receipt_final(live) || deadline.async_wait(asio::use_awaitable));
  if (ended.index() == 1) co_return core::Error("execution did not finish before the live upgrade");
  if (!std::get<0>(ended)) co_return core::Error("execution watcher stopped before handing over");
  auto stored = runner.store()->shared(run);
  if (!stored) co_return core::Error("execution receipt disappeared");
  if (!core::execution::is_final(stored->state)) {
    co_return core::Error("execution result could not be persisted before live upgrade");
  }
  co_return core::ok();
}

asio::awaitable<void> adopt_when_decided(std::shared_ptr<Executions> runner,
                                         std::shared_ptr<const AdoptionDecision> gate,
                                         AdoptedPipe run) {
  const bool adopted = co_await gate->decided();
  // Refused: the pipes, process descriptor and journal files close untouched with `run`.
  if (!adopted) co_return;
  co_await run_adopted_process(std::move(runner), std::move(run));
}

} // namespace

asio::awaitable<core::Result<ExecutionHandoff>> Executions::pause_for_handoff() {
  std::vector<std::pair<RunId, std::shared_ptr<Running>>> live;
  {
    std::lock_guard lock(runs_mutex_);
    for (const auto &[id, run] : runs_) {
      const bool over = run->receipt.borrow(
          [](const ExecutionRecord &r) { return core::execution::is_final(r.state); });
      if (!over) live.emplace_back(id, run);
    }
  }
  auto executor = co_await asio::this_coro::executor;
  // Every supervisor is asked before the first answer is awaited, so the runs pause together
  // rather than one round trip after the other.
  struct Asked {
    std::optional<core::async::OneshotReceiver<PauseAnswer>> answer; // none: the run ended
    core::async::OneshotSender<bool> decide;
  };
  std::vector<Asked> asked;
  asked.reserve(live.size());
  for (auto &[id, run] : live) {
    auto [reply, answer] = core::async::make_oneshot<PauseAnswer>();
    auto [decide, decision] = core::async::make_oneshot<bool>();
    PauseRequest request{std::move(reply), std::move(decision)};
    const bool sent = run->pause->try_send(request) == core::async::SendStatus::Sent;
    asked.push_back(Asked{sent ? std::optional(std::move(answer)) : std::nullopt, std::move(decide)});
  }
  // Dropped on an error: every run paused so far resumes (so do those asked but not yet
  // answered: their decision closes unsent).
  ExecutionHandoff handoff;
  for (std::size_t i = 0; i < live.size(); ++i) {
    const RunId &id = live[i].first;
    const std::shared_ptr<Running> &run = live[i].second;
    std::optional<core::async::OneshotReceiver<PauseAnswer>> &answer = asked[i].answer;
    core::async::OneshotSender<bool> &decide = asked[i].decide;
    bool ended = !answer;
    if (!ended) {
      // A run that fails to start, or ends, just as it is asked never answers: its final
      // receipt ends the wait at once. An answer that came meanwhile is taken all the same:
      // it may hold the run's pipes, and the run waits for its decision.
      asio::steady_timer timer(executor, kHandoffPauseWait);
      const auto unanswered = [&] {
        return receipt_final(run) || timer.async_wait(asio::use_awaitable);
      };
      auto answered = co_await core::async::recv_unless(*answer, unanswered);
      if (answered.index() == 1 && std::get<1>(answered).index() == 1) {
        co_return core::Error("execution watcher did not pause in time");
      }
      auto got = answered.index() == 0 ? std::get<0>(std::move(answered))
                                       : std::optional<PauseAnswer>();
      if (!got) {
        ended = true;
      } else if (!got->ok()) {
        co_return std::move(*got).error();
      } else if (**got) {
        handoff.decisions.push_back(std::move(decide));
        handoff.pipes.push_back(std::move(***got));
        continue;
      } else {
        handoff.tty_decisions.emplace(id, std::move(decide));
        const ExecutionRecord receipt = run->receipt.get();
        if (receipt.mode == ExecutionMode::Pipe) {
          co_return core::Error("pipe execution exported no process");
        }
        if (!run->collection_cwd) {
          co_return core::Error("execution collection directory is unavailable");
        }
        const std::string folder = run->collection_cwd->string();
        if (!core::is_valid_utf8(folder)) {
          co_return core::Error("execution collection directory is not UTF-8");
        }
        handoff.ttys.emplace(
            id, TtyHandoffMetadata{deadline_after(receipt.started_at_ms, run->timeout_ms), folder});
        continue;
      }
    }
    auto finishing = wait_for_handoff_finalization(*this, id, run);
    CO_TRY_AWAIT(std::move(finishing));
  }
  auto flushing = store_->flush();
  CO_TRY_AWAIT(std::move(flushing));
  co_return std::move(handoff);
}

asio::awaitable<core::Status>
Executions::leave_out_ended(ExecutionHandoff &handoff, std::vector<RunId> ended) {
  if (ended.empty()) co_return core::ok();
  for (const RunId &run : ended) {
    auto live = running(run);
    auto decision = handoff.tty_decisions.find(run);
    if (!live || decision == handoff.tty_decisions.end()) {
      co_return core::Error("managed terminal was not handed over");
    }
    // Resumed, the run's supervisor finds its journal closed and stores the end; the
    // successor never hears of the run.
    decision->second.send(false);
    handoff.tty_decisions.erase(decision);
    handoff.ttys.erase(run);
    auto finishing = wait_for_handoff_finalization(*this, run, std::move(live));
    CO_TRY_AWAIT(std::move(finishing));
  }
  auto flushing = store_->flush();
  co_return co_await std::move(flushing);
}

core::Status
Executions::prepare_adopted_pipe(PipeHandoff handoff,
                                 std::shared_ptr<const AdoptionDecision> gate) {
  const PipeHandoffState &state = handoff.state;
  if (bool(handoff.stdout_pipe) != state.stdout_open ||
      bool(handoff.stderr_pipe) != state.stderr_open ||
      bool(handoff.stdin_pipe) != state.stdin_open || bool(handoff.exit) != state.exit_event) {
    return core::Error("pipe handoff descriptors do not match its state");
  }
  if (!state.valid()) return core::Error("pipe handoff state is invalid");
  // Without its process descriptor the run could only be signalled by a pid that may have been
  // reused meanwhile.
  if (!state.exit_event) return core::Error("pipe execution carried no process descriptor");
  auto stored = store_->shared(state.run_id);
  if (!stored) return core::Error("pipe execution receipt is missing");
  const bool live_state = stored->state == ExecutionState::Running ||
                          stored->state == ExecutionState::Stopping;
  if (stored->mode != ExecutionMode::Pipe || !live_state ||
      (state.stdin_open && !stored->accept_stdin)) {
    return core::Error("pipe execution receipt disagrees with the handoff");
  }
  std::optional<std::uint64_t> limit;
  if (state.timeout_at_ms && stored->started_at_ms) {
    limit = *state.timeout_at_ms > *stored->started_at_ms ? *state.timeout_at_ms - *stored->started_at_ms
                                                          : 0;
  }
  auto live = std::make_shared<Running>(std::nullopt, limit, *stored);
  const fs::path run_directory = root_ / state.run_id.text();
  auto [out, out_file] =
      TRY(Journal::resume(run_directory, "stdout", state.stdout_output, live->output));
  auto [err, err_file] =
      TRY(Journal::resume(run_directory, "stderr", state.stderr_output, live->output));
  // A stream that ended in the predecessor gets no recorder: its readers learn so at once.
  if (!state.stdout_open) out->close();
  if (!state.stderr_open) err->close();
  live->journals.emplace(OutputStream::Stdout, std::move(out));
  live->journals.emplace(OutputStream::Stderr, std::move(err));

  AdoptedPipe run{state, run_directory, live, std::move(handoff.stdout_pipe),
                  std::move(handoff.stderr_pipe), std::move(handoff.stdin_pipe),
                  std::move(handoff.exit), std::move(out_file), std::move(err_file), std::nullopt,
                  {}};
  // Input goes on only where its pipe came along; a run that took input without it reads as
  // closed. What the program had not read yet comes first, in order: the first chunk as the one
  // being written, the rest queued (a queue's worth at most). Input that was closing takes no
  // more: its pipe closes once they are written.
  live->accepts_stdin = stored->accept_stdin;
  if (state.stdin_open) {
    auto [sender, receiver] = core::async::make_bounded<std::string>(kInputQueue);
    std::vector<std::string> &pending = run.state.stdin_pending;
    if (!pending.empty()) run.unwritten = std::move(pending.front());
    for (std::size_t i = 1; i < pending.size(); ++i) sender.try_send(std::move(pending[i]));
    pending.clear();
    if (!state.stdin_closing) live->stdin = std::move(sender);
    run.input = std::move(receiver);
  }
  if (stored->state == ExecutionState::Stopping) live->cancel.cancel();
  {
    std::lock_guard lock(runs_mutex_);
    if (runs_.contains(state.run_id)) return core::Error("pipe execution was handed over twice");
    runs_.emplace(state.run_id, live);
  }
  asio::co_spawn(run_strand(), adopt_when_decided(shared_from_this(), std::move(gate), std::move(run)),
                 asio::detached);
  return core::ok();
}

void Executions::abandon_adoption() {
  {
    std::lock_guard lock(adopted_mutex_);
    adopted_ttys_.clear();
  }
  std::map<RunId, std::shared_ptr<Running>> dropped;
  std::lock_guard lock(runs_mutex_);
  dropped.swap(runs_);
}

} // namespace terminal_host::executions
