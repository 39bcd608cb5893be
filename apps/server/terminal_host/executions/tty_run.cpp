// Terminal-mode runs: the program runs as the held-back startup command of a terminal block the
// session manager owns, so that people can watch it and type into it in their windows, while
// the terminal's owner records everything the terminal shows into the run's "terminal" journal.
// The supervisor never touches a process: it stops the terminal through the manager, learns of
// the program's end from the journal, and decides the outcome from how the terminal saw the
// program end.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/server/terminal_host/executions/executions.h"
#include "apps/server/terminal_host/executions/log.h"
#include "apps/server/terminal_host/executions/pause_requests.h"
#include "core/text/fit_text.h"

namespace terminal_host::executions {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using core::execution::ExecutionMode;
using core::execution::OutcomeKind;
using core::workspace::TerminalCompletion;
using core::workspace::TerminalCompletionKind;

namespace {

// The size every run's terminal starts with.
constexpr core::terminal::TerminalSize kTtySize{80, 24, 8, 16};
// How soon a stop the session manager turned away for a live upgrade is asked again.
constexpr auto kStopRetry = std::chrono::milliseconds(500);

// The manager's refusal while a live upgrade runs: it passes once the upgrade is over or given up.
bool is_upgrade_refusal(const core::Error &error) {
  return error.message() == "the terminal host is being upgraded; try again in a moment";
}

// What the supervisor of one terminal-mode run is given.
struct TtyRun {
  RunId run_id;
  std::uint64_t block = 0;
  fs::path run_directory;
  fs::path collection;
  std::vector<core::execution::ArtifactRequest> collect;
  std::optional<std::uint64_t> timeout_at_ms;
  std::uint64_t started_at_ms = 0;
};

// A live upgrade's pause: the run's terminal travels with its own hand-over, so the answer is
// nothing. True: the successor supervises the run now.
asio::awaitable<bool> tty_pause(PauseRequest request) {
  request.reply.send(PauseAnswer(std::nullopt));
  auto decided = co_await request.decision.recv();
  co_return decided.value_or(false);
}

// Stops the run's terminal until the manager answers for good: true when stopped (or gone),
// false when the run was handed over meanwhile. Refusals during a live upgrade are waited out,
// and the upgrade's pause is answered while waiting (the run stays supervised, here or in the
// successor, which asks again); a terminal that is already gone needs no stop: its owner closes
// the journal as it ends. Another failure is returned.
asio::awaitable<core::Result<bool>> stop_terminal(RunTerminals &terminals,
                                                  std::uint64_t block, const Journal &journal,
                                                  core::async::QueueReceiver<PauseRequest> &pauses,
                                                  bool &pauses_open) {
  asio::steady_timer retry(co_await asio::this_coro::executor);
  for (;;) {
    auto stopping = terminals.stop(block);
    auto stopped = co_await std::move(stopping);
    if (stopped.ok() || !terminals.exists(block)) co_return true;
    if (!is_upgrade_refusal(stopped.error())) co_return std::move(stopped).error();
    retry.expires_after(kStopRetry);
    const auto others = [&] {
      return journal.done().cancelled() || retry.async_wait(asio::as_tuple(asio::use_awaitable));
    };
    for (;;) {
      auto waited = co_await next_pause_unless(pauses, pauses_open, others);
      if (waited.index() == 1) {
        if (std::get<1>(waited).index() == 0) co_return true;
        break;
      }
      auto pausing = tty_pause(std::get<0>(std::move(waited)));
      if (co_await std::move(pausing)) co_return false;
    }
  }
}

asio::awaitable<void> run_tty(std::shared_ptr<Executions> runner, std::shared_ptr<Running> live,
                              std::shared_ptr<RunTerminals> terminals, TtyRun run) {
  auto executor = co_await asio::this_coro::executor;
  const std::shared_ptr<Journal> journal = live->journals.at(core::execution::OutputStream::Terminal);
  asio::steady_timer deadline(executor);
  if (auto at = deadline_instant(run.timeout_at_ms)) {
    deadline.expires_at(*at);
  } else {
    deadline.expires_at(asio::steady_timer::time_point::max());
  }

  core::async::QueueReceiver<PauseRequest> pauses = live->take_pauses();
  bool pauses_open = true;
  bool handed_over = false;

  std::optional<TtyStopReason> reason;
  for (;;) {
    // The terminal's end wins over a stop or a deadline seen at the same moment.
    if (journal->done().is_cancelled()) break;
    if (!reason) {
      if (live->cancel.is_cancelled()) {
        reason = TtyStopReason::Stopped;
      } else if (deadline.expiry() <= asio::steady_timer::clock_type::now()) {
        reason = TtyStopReason::TimedOut;
      }
      if (reason) {
        auto stopping = stop_terminal(*terminals, run.block, *journal, pauses, pauses_open);
        core::Result<bool> stopped = co_await std::move(stopping);
        if (stopped.ok() && !*stopped) {
          handed_over = true;
          break;
        }
        if (!stopped.ok()) {
          const char *what = *reason == TtyStopReason::Stopped ? "Cannot stop TTY execution"
                                                               : "Cannot time out TTY execution";
          kLog.error("{} run_id={} error=\"{}\"", what, run.run_id.text(), stopped.error().message());
          report_unavailable(*live, stopped.error().message());
          co_return;
        }
        continue;
      }
      const auto others = [&] {
        return journal->done().cancelled() || live->cancel.cancelled() ||
               deadline.async_wait(asio::as_tuple(asio::use_awaitable));
      };
      auto event = co_await next_pause_unless(pauses, pauses_open, others);
      if (event.index() == 0) {
        auto pausing = tty_pause(std::get<0>(std::move(event)));
        handed_over = co_await std::move(pausing);
        if (handed_over) break;
      }
      continue;
    }
    const auto ended = [&] { return journal->done().cancelled(); };
    auto event = co_await next_pause_unless(pauses, pauses_open, ended);
    if (event.index() == 0) {
      auto pausing = tty_pause(std::get<0>(std::move(event)));
      handed_over = co_await std::move(pausing);
      if (handed_over) break;
    }
  }
  if (handed_over) {
    // Handed over: the successor's owner records the terminal and its supervisor ends the run.
    kLog.info("Handed over execution run_id={}", run.run_id.text());
    runner->retire(run.run_id);
    co_return;
  }

  const auto recorded = terminals->completion(run.block);
  std::optional<TerminalCompletion> state = journal->final_state();
  if (!state && recorded) state = *recorded;
  ExecutionOutcome outcome = tty_outcome(state, recorded.has_value(), reason);
  auto manifest =
      co_await runner->collect_results(run.run_directory, run.collection, run.collect, run.run_id);
  co_await runner->publish(std::move(live), run.run_id, std::move(outcome), std::move(manifest));
}

// The folder a run's terminal is asked to start in (none: the manager's default) and the one
// its results are collected from.
struct TtyFolders {
  std::optional<std::string> requested;
  fs::path collection;
};

core::Result<TtyFolders> tty_folders(const ExecutionRequest &request,
                                     const RunTerminals &terminals) {
  TtyFolders folders;
  const std::optional<std::string> fallback = terminals.default_cwd();
  if (request.cwd && request.cwd->starts_with('/')) {
    folders.requested = *request.cwd;
  } else if (request.cwd) {
    if (!fallback) return core::Error("default terminal directory is unavailable");
    const std::string joined = (fs::path(*fallback) / *request.cwd).string();
    if (!core::is_valid_utf8(joined)) return core::Error("terminal directory is not UTF-8");
    folders.requested = joined;
  }
  if (folders.requested) {
    folders.collection = *folders.requested;
  } else if (fallback) {
    folders.collection = *fallback;
  } else {
    std::error_code ec;
    folders.collection = fs::current_path(ec);
    if (ec) folders.collection = ".";
  }
  return folders;
}

// The run's folder and its "terminal" journal, and the recorder the terminal's owner feeds.
core::Result<std::pair<fs::path, std::shared_ptr<TerminalRecorder>>>
prepare_tty(const Executions &runner, const RunId &run_id, Running &live) {
  fs::path run_directory = TRY(runner.create_run_directory(run_id));
  auto [journal, file] = TRY(Journal::create(run_directory, "terminal", live.output));
  live.journals.emplace(core::execution::OutputStream::Terminal, journal);
  const std::uint64_t end = journal->availability().next_offset;
  return std::pair{std::move(run_directory),
                   std::make_shared<TerminalRecorder>(std::move(journal), std::move(file), end)};
}

} // namespace

ExecutionOutcome tty_outcome(const std::optional<TerminalCompletion> &state, bool terminal_exists,
                             std::optional<TtyStopReason> reason) {
  ExecutionOutcome outcome;
  if (!state) {
    if (terminal_exists) return unknown_outcome("the terminal's final state is unavailable");
    outcome.kind = OutcomeKind::Stopped;
    outcome.detail = "the terminal block was closed";
    return outcome;
  }
  switch (state->kind) {
  case TerminalCompletionKind::Stopped:
    outcome.kind = reason == TtyStopReason::TimedOut ? OutcomeKind::TimedOut : OutcomeKind::Stopped;
    outcome.exit_code = state->exit_code;
    outcome.signal = state->signal;
    return outcome;
  case TerminalCompletionKind::Finished:
    if (state->exit_code && !state->signal) {
      outcome.kind = OutcomeKind::Exited;
      outcome.exit_code = state->exit_code;
      return outcome;
    }
    if (state->signal && !state->exit_code) {
      outcome.kind = OutcomeKind::Signaled;
      outcome.signal = state->signal;
      return outcome;
    }
    return unknown_outcome("the terminal's exit status is unavailable");
  case TerminalCompletionKind::InterruptedUnknown:
    break;
  }
  return unknown_outcome("the terminal's final state is unavailable");
}

std::optional<std::chrono::steady_clock::time_point>
deadline_instant(std::optional<std::uint64_t> deadline_ms) {
  if (!deadline_ms) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  auto wall = now_ms();
  if (!wall.ok() || *wall >= *deadline_ms) return now;
  return now + std::chrono::milliseconds(*deadline_ms - *wall);
}

asio::awaitable<core::Result<std::pair<ExecutionRecord, bool>>>
Executions::start_tty(ExecutionRequest request, std::string host_id, std::string workspace_id,
                      std::shared_ptr<RunTerminals> terminals) {
  prune_expired();
  if (request.mode != ExecutionMode::Tty) co_return core::Error("TTY mode is required");
  const TtyFolders folders = CO_TRY(tty_folders(request, *terminals));
  auto filing = file_request(request, std::move(host_id), std::move(workspace_id));
  auto filed = co_await std::move(filing);
  if (!filed.ok()) co_return std::move(filed).error();
  if (!filed->fresh) co_return std::make_pair(std::move(filed->record), false);
  ExecutionRecord record = std::move(filed->record);
  const RunId run_id = record.run_id;

  auto live = std::make_shared<Running>(std::nullopt, request.timeout_ms, record);
  auto prepared = prepare_tty(*this, run_id, *live);
  if (!prepared.ok()) {
    auto finishing = finish_unprepared(run_id, prepared.error().message());
    auto finished = co_await std::move(finishing);
    if (!finished.ok()) co_return std::move(finished).error();
    co_return std::make_pair(std::move(*finished), true);
  }

  RunTerminal terminal;
  terminal.argv = request.argv;
  terminal.environment = request.environment;
  terminal.run_id = run_id;
  terminal.recorder = std::move(prepared->second);
  terminal.session = request.session;
  terminal.folder = folders.requested;
  terminal.size = kTtySize;
  auto creating = terminals->create(std::move(terminal));
  auto created = co_await std::move(creating);

  std::optional<std::uint64_t> block;
  std::optional<core::Error> failure;
  std::uint64_t started_at = 0;
  if (!created.ok()) {
    failure = std::move(created).error();
  } else {
    block = created->block;
    auto began = now_ms();
    if (!began.ok()) {
      failure = std::move(began).error();
    } else {
      started_at = *began;
      auto marked = co_await store_->mark_running(run_id, started_at,
                                                  std::pair{created->session, created->block});
      if (marked.ok()) {
        record = std::move(*marked);
        kLog.debug("Started execution run_id={} mode=terminal block={}", run_id.text(),
                   created->block);
      } else {
        failure = std::move(marked).error();
      }
    }
  }
  if (failure) {
    if (block) {
      auto stopping = terminals->stop(*block);
      (void)co_await std::move(stopping);
    }
    co_await finish_start_failure(live, run_id, failure->message());
    auto stored = store_->shared(run_id);
    if (!stored) co_return core::Error("execution receipt disappeared");
    record = *stored;
    if (!block) co_return std::make_pair(std::move(record), true);
  }
  if (core::execution::is_final(record.state)) co_return std::make_pair(std::move(record), true);

  // A receipt whose end could not be stored is supervised like a started run: its terminal was
  // stopped, so the supervisor finds the end at once and stores it again.
  live->receipt.send(record);
  live->collection_cwd = folders.collection;
  {
    std::lock_guard lock(runs_mutex_);
    runs_[run_id] = live;
  }
  TtyRun run{run_id, *block, std::move(prepared->first), folders.collection, request.collect, std::nullopt,
             started_at};
  run.timeout_at_ms = deadline_after(record.started_at_ms, request.timeout_ms);
  asio::co_spawn(run_strand(), run_tty(shared_from_this(), live, terminals, std::move(run)),
                 asio::detached);
  // Only now may the program start: none of its output precedes its supervision.
  terminals->start_command(*block);
  co_return std::make_pair(std::move(record), true);
}

core::Result<std::shared_ptr<TerminalRecorder>>
Executions::prepare_adopted_tty(const TerminalRunHandoff &terminal) {
  if (!terminal.managed_run) return core::Error("handed-over terminal has no managed run");
  auto run_id = RunId::parse(*terminal.managed_run);
  auto stored = run_id.ok() ? store_->shared(*run_id) : nullptr;
  if (!stored) return core::Error("managed run receipt is missing");
  if (stored->mode != ExecutionMode::Tty || stored->block != terminal.id) {
    return core::Error("managed terminal and execution receipt disagree");
  }
  if (stored->state != ExecutionState::Running && stored->state != ExecutionState::Stopping) {
    return core::Error("managed terminal is not running");
  }
  if (!terminal.managed_output) return core::Error("managed terminal output was not handed over");
  const StreamAvailability &output = *terminal.managed_output;
  if (output.first_offset != 0 || output.next_offset > kMaxStream || output.complete) {
    return core::Error("managed terminal output state is invalid");
  }
  if (!terminal.managed_collection_cwd) {
    return core::Error("managed result directory was not handed over");
  }
  std::optional<std::uint64_t> limit;
  if (terminal.managed_timeout_at_ms && stored->started_at_ms) {
    limit = *terminal.managed_timeout_at_ms > *stored->started_at_ms
                ? *terminal.managed_timeout_at_ms - *stored->started_at_ms
                : 0;
  }
  auto live = std::make_shared<Running>(std::nullopt, limit, *stored);
  const fs::path run_directory = root_ / run_id->text();
  auto [journal, file] = TRY(Journal::resume(run_directory, "terminal", output, live->output));
  live->journals.emplace(core::execution::OutputStream::Terminal, journal);
  live->collection_cwd = fs::path(*terminal.managed_collection_cwd);
  if (stored->state == ExecutionState::Stopping) live->cancel.cancel();
  {
    std::lock_guard lock(runs_mutex_);
    if (runs_.contains(*run_id)) return core::Error("managed execution was handed over twice");
    runs_.emplace(*run_id, live);
  }
  {
    std::lock_guard lock(adopted_mutex_);
    adopted_ttys_.push_back(AdoptedTty{*run_id, terminal.id, terminal.managed_timeout_at_ms,
                                       *live->collection_cwd, stored->collect,
                                       stored->started_at_ms.value_or(0)});
  }
  const std::uint64_t end = output.next_offset;
  return std::make_shared<TerminalRecorder>(std::move(journal), std::move(file), end);
}

namespace {

asio::awaitable<void> supervise_adopted_tty(std::shared_ptr<Executions> runner,
                                            std::shared_ptr<Running> live,
                                            std::shared_ptr<RunTerminals> terminals,
                                            std::shared_ptr<const AdoptionDecision> gate,
                                            TtyRun run) {
  const bool adopted = co_await gate->decided();
  if (!adopted) co_return;
  co_await run_tty(std::move(runner), std::move(live), std::move(terminals), std::move(run));
}

} // namespace

void Executions::start_adopted_tty(std::shared_ptr<RunTerminals> terminals,
                                   std::shared_ptr<const AdoptionDecision> gate) {
  std::vector<AdoptedTty> adopted;
  {
    std::lock_guard lock(adopted_mutex_);
    adopted.swap(adopted_ttys_);
  }
  for (AdoptedTty &entry : adopted) {
    auto live = running(entry.run_id);
    if (!live) continue;
    TtyRun run{entry.run_id,        entry.block,          root_ / entry.run_id.text(),
               entry.collection,    std::move(entry.collect), entry.timeout_at_ms,
               entry.started_at_ms};
    asio::co_spawn(run_strand(),
                   supervise_adopted_tty(shared_from_this(), std::move(live), terminals, gate,
                                         std::move(run)),
                   asio::detached);
  }
}

} // namespace terminal_host::executions
