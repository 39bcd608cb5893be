// Handing the live terminals to the next daemon (the old side of a live upgrade).

#include "apps/server/terminal_host/sessions/handoff.h"

#include <map>
#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "apps/server/terminal_host/sessions/log.h"
#include "apps/server/terminal_host/sessions/manager_inner.h"
#include "apps/server/terminal_host/sessions/terminal_threads/terminal_writes.h"

namespace terminal_host::sessions {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using terminal_handoff::HandoffDecision;
using terminal_handoff::HandoffRequest;
using terminal_handoff::PreviewRequest;
using terminal_handoff::TerminalHandoffState;
using terminal_handoff::TerminalHandoff;

struct Handoff::Parts {
  std::shared_ptr<ManagerInner> manager;
  std::vector<TerminalHandoff> terminals;
  std::vector<core::async::OneshotSender<HandoffDecision>> decisions;
  std::vector<std::shared_ptr<SessionTask>> tasks;
  // The paused runs; dropped unreleased, each resumes.
  std::optional<executions::ExecutionHandoff> executions;
  bool frozen = false;   // the workspace was frozen by this hand-over
  bool released = false; // the new daemon has the terminals
};

namespace {

// Every paused terminal-mode run travels inside its terminal's hand-over: the terminal names its
// run, and the run's deadline and collection folder go with it. Gives the paused runs that no
// terminal carries: their program ended, and its terminal finished their journal, after they
// paused.
std::vector<core::execution::RunId>
attach_managed_runs(const std::vector<TerminalRef> &live, std::vector<TerminalHandoff> &terminals,
                    const std::optional<executions::ExecutionHandoff> &executions) {
  std::map<std::uint64_t, std::string> runs;
  for (const TerminalRef &terminal : live) {
    if (terminal->managed_run) runs.emplace(terminal->task->id(), terminal->managed_run->text());
  }
  std::set<core::execution::RunId> attached;
  for (TerminalHandoff &terminal : terminals) {
    auto run = runs.find(terminal.state.id);
    // Only a run still being recorded goes on in the successor.
    if (run == runs.end() || !terminal.state.managed_output) continue;
    terminal.state.managed_run = run->second;
    if (!executions) continue;
    auto found = executions->ttys.find(*core::execution::RunId::parse(run->second));
    if (found == executions->ttys.end()) continue;
    terminal.state.managed_timeout_at_ms = found->second.timeout_at_ms;
    terminal.state.managed_collection_cwd = found->second.collection_cwd;
    attached.insert(found->first);
  }
  std::vector<core::execution::RunId> left;
  if (executions) {
    for (const auto &entry : executions->ttys) {
      if (!attached.contains(entry.first)) left.push_back(entry.first);
    }
  }
  return left;
}

// What refuses a hand-over beyond one under way or a shutdown: runs only the host's own runner
// can pause, and terminals being closed or stopped, whose owners refuse to export them.
std::optional<std::string> refusal_of(const ManagerInner &inner) {
  if (!inner.runner && inner.execution_store->active_count() > 0) {
    return "the replacement daemon cannot adopt managed executions";
  }
  std::lock_guard lock(inner.terminals_mutex);
  for (const auto &[id, terminal] : inner.terminals) {
    if (terminal->shows_archive || terminal->task->ended()) continue;
    const SessionShared &shared = terminal->shared();
    if (shared.close_requested.load() || (shared.retained_stop.stop_requested.load() &&
                                          !shared.retained_stop.stop_done.load())) {
      return fmt::format("terminal {} is closing", id);
    }
  }
  return std::nullopt;
}

} // namespace

std::optional<std::string> SessionManager::handoff_refusal() const {
  if (inner_->shutting_down.load()) return shutting_down_error().message();
  if (inner_->upgrading.load()) return "a live upgrade is already in progress";
  return refusal_of(*inner_);
}

Handoff::Handoff(std::shared_ptr<ManagerInner> manager) : parts_(std::make_unique<Parts>()) {
  parts_->manager = std::move(manager);
}
Handoff::Handoff(Handoff &&) noexcept = default;

std::vector<TerminalHandoff> &Handoff::terminals() { return parts_->terminals; }

std::vector<executions::PipeHandoff> Handoff::take_pipes() {
  if (!parts_->executions) return {};
  return std::move(parts_->executions->pipes);
}

// Stores flags and sends answers only: never waits.
Handoff::~Handoff() {
  if (!parts_) return;
  ManagerInner &manager = *parts_->manager;
  manager.upgrading.store(false);
  if (parts_->released) return; // the workspace stays frozen: it is the new daemon's now
  if (parts_->frozen) manager.store->thaw();
  for (const auto &task : parts_->tasks) task->commands().queue()->resume_keys();
  for (auto &decision : parts_->decisions) decision.send(HandoffDecision::Resume);
  // Every owner takes a turn: one refused something while the hand-over was claimed (the close
  // of its finished command block) asks again now.
  std::lock_guard lock(manager.terminals_mutex);
  for (const auto &entry : manager.terminals) entry.second->task->commands().wake();
}

asio::awaitable<core::Status> Handoff::release() && {
  Handoff held = std::move(*this);
  Parts &parts = *held.parts_;
  ManagerInner &manager = *parts.manager;
  for (auto &decision : parts.decisions) decision.send(HandoffDecision::Release);
  parts.decisions.clear();
  if (parts.executions) parts.executions->release();
  parts.released = true;
  manager.shutting_down.store(true);
  // The successor owns the state folder now: the place sampler saves nothing more here.
  auto closing_places = on_blocking(parts.manager, [inner = parts.manager]() -> core::Status {
    inner->close_place_writes();
    return core::ok();
  });
  (void)co_await std::move(closing_places);
  {
    std::lock_guard lock(manager.terminals_mutex);
    for (const auto &task : parts.tasks) {
      auto it = manager.terminals.find(task->id());
      if (it != manager.terminals.end() && it->second->task == task) manager.terminals.erase(it);
    }
    manager.publish_catalog(manager.terminals);
  }
  std::optional<core::Error> first;
  const auto deadline = std::chrono::steady_clock::now() + kShutdownWait;
  for (const auto &task : parts.tasks) {
    core::Status status = co_await join_until(*task, deadline);
    if (!status.ok()) {
      kLog.warn("end a handed-over terminal's owner session_id={} error={}", task->id(),
                status.error().report());
      if (!first) first = std::move(status).error();
    }
  }
  parts.tasks.clear();
  if (first) co_return std::move(*first);
  co_return core::ok();
}

namespace {

// By terminal: its owner's answer; none when it did not come in time.
using PreviewAnswers =
    std::vector<std::pair<std::uint64_t, std::optional<core::Result<TerminalHandoffState>>>>;

// Leaves a preview request (with `give_up`, the end of its journal) in the slot of every running
// terminal of `live` and wakes its owner, all before the first answer is awaited, as for the
// hand-over itself; then each owner's answer, until 10 s after the asking.
asio::awaitable<PreviewAnswers> preview_round(std::vector<TerminalRef> live, bool give_up) {
  std::vector<std::pair<std::uint64_t, core::async::OneshotReceiver<core::Result<TerminalHandoffState>>>>
      replies;
  for (const TerminalRef &terminal : live) {
    if (terminal->shows_archive || terminal->task->ended()) continue;
    auto [reply, answer] = core::async::make_oneshot<core::Result<TerminalHandoffState>>();
    {
      std::lock_guard lock(terminal->shared().handoff_mutex);
      terminal->shared().preview = PreviewRequest{std::move(reply), give_up};
    }
    terminal->task->commands().wake();
    replies.emplace_back(terminal->task->id(), std::move(answer));
  }
  PreviewAnswers answers;
  const auto deadline = std::chrono::steady_clock::now() + kPauseWait;
  auto executor = co_await asio::this_coro::executor;
  for (auto &[id, reply] : replies) {
    asio::steady_timer timer(executor, deadline);
    auto answered = co_await (reply.recv() || timer.async_wait(asio::use_awaitable));
    if (answered.index() == 1) {
      answers.emplace_back(id, std::nullopt);
    } else if (auto &got = std::get<0>(answered)) {
      answers.emplace_back(id, std::move(*got));
    } else {
      answers.emplace_back(id, core::Error("its owner stopped"));
    }
  }
  co_return answers;
}

} // namespace

asio::awaitable<core::Result<std::vector<terminal_handoff::TerminalHandoffState>>>
SessionManager::preview_handoff() {
  auto inner = inner_;
  if (inner->shutting_down.load()) co_return shutting_down_error();
  if (inner->upgrading.load()) co_return core::Error("a live upgrade is already in progress");
  std::vector<TerminalRef> live;
  {
    std::lock_guard lock(inner->terminals_mutex);
    for (const auto &entry : inner->terminals) live.push_back(entry.second);
  }
  auto asking = preview_round(std::move(live), false);
  std::vector<TerminalHandoffState> previews;
  for (auto &[id, answer] : co_await std::move(asking)) {
    if (answer && answer->ok()) {
      previews.push_back(std::move(**answer));
      continue;
    }
    kLog.warn("could not export a terminal early; it is exported whole at the hand-over "
              "session_id={} error={}",
              id, answer ? answer->error().report()
                         : fmt::format("no answer within {} s", kPauseWait.count()));
  }
  co_return previews;
}

asio::awaitable<core::Status> SessionManager::give_up_previews(std::set<std::uint64_t> previewed) {
  auto inner = inner_;
  std::vector<TerminalRef> live;
  {
    std::lock_guard lock(inner->terminals_mutex);
    for (const auto &entry : inner->terminals)
      if (previewed.contains(entry.first)) live.push_back(entry.second);
  }
  auto asking = preview_round(std::move(live), true);
  // Any answer will do: the owner ended the journal before it, or has ended itself.
  for (const auto &[id, answer] : co_await std::move(asking)) {
    if (!answer) {
      co_return core::make_error("terminal {} gave no answer within {} s", id, kPauseWait.count())
          .context("end the early exports' journals");
    }
  }
  co_return core::ok();
}

asio::awaitable<core::Result<Handoff>> SessionManager::claim_handoff() {
  auto inner = inner_;
  auto locking = inner->operations.lock();
  auto held = co_await std::move(locking);
  if (inner->shutting_down.load()) co_return shutting_down_error();
  if (inner->upgrading.exchange(true)) {
    co_return core::Error("a live upgrade is already in progress");
  }
  // Checked under the lock every start takes, with new starts refused from here on, so no run
  // slips in after the check.
  if (auto refused = refusal_of(*inner)) {
    inner->upgrading.store(false);
    co_return core::Error(std::move(*refused));
  }
  // From here on dropping the hand-over undoes it.
  co_return Handoff(inner);
}

asio::awaitable<core::Result<Handoff>>
SessionManager::begin_handoff(std::set<std::uint64_t> previewed) {
  auto claiming = claim_handoff();
  CO_TRY_AWAIT(Handoff handoff, std::move(claiming));
  auto beginning = begin_handoff(handoff, std::move(previewed));
  CO_TRY_AWAIT(std::move(beginning));
  co_return std::move(handoff);
}

asio::awaitable<core::Status> SessionManager::begin_handoff(Handoff &claimed,
                                                            std::set<std::uint64_t> previewed) {
  auto inner = inner_;
  Handoff::Parts &parts = *claimed.parts_;

  std::vector<TerminalRef> live;
  {
    std::lock_guard lock(inner->terminals_mutex);
    for (const auto &entry : inner->terminals) live.push_back(entry.second);
  }
  // Every owner is asked before the first answer is awaited.
  std::vector<core::async::OneshotReceiver<core::Result<TerminalHandoff>>> replies;
  for (const TerminalRef &terminal : live) {
    if (terminal->shows_archive || terminal->task->ended()) continue;
    auto [reply, answer] = core::async::make_oneshot<core::Result<TerminalHandoff>>();
    auto [decide, decision] = core::async::make_oneshot<HandoffDecision>();
    {
      std::lock_guard lock(terminal->shared().handoff_mutex);
      terminal->shared().handoff = HandoffRequest{std::move(reply), std::move(decision),
                                                  previewed.contains(terminal->task->id())};
      // A preview not taken yet is not taken any more: this export is whole.
      terminal->shared().preview.reset();
    }
    terminal->task->commands().wake();
    parts.decisions.push_back(std::move(decide));
    parts.tasks.push_back(terminal->task);
    replies.push_back(std::move(answer));
  }
  // The runs pause while the owners export; a refusal drops the hand-over, which resumes every
  // owner asked, whether it answered yet or not.
  if (inner->runner) {
    auto pausing = inner->runner->pause_for_handoff();
    auto paused = co_await std::move(pausing);
    if (!paused.ok()) co_return std::move(paused).error();
    parts.executions.emplace(std::move(*paused));
  }
  auto executor = co_await asio::this_coro::executor;
  for (auto &reply : replies) {
    asio::steady_timer timer(executor, kPauseWait);
    auto answered = co_await (reply.recv() || timer.async_wait(asio::use_awaitable));
    if (answered.index() == 1) {
      co_return core::make_error("no answer within {} s", kPauseWait.count())
          .context("a terminal did not pause in time");
    }
    auto &got = std::get<0>(answered);
    if (!got) {
      co_return core::Error("the reply channel closed")
          .context("a terminal owner stopped during the live upgrade");
    }
    if (!got->ok()) co_return std::move(*got).error();
    parts.terminals.push_back(std::move(**got));
  }
  auto ended = attach_managed_runs(live, parts.terminals, parts.executions);
  if (!ended.empty()) {
    // Those runs end here, stored before the successor opens the receipts.
    auto settling = inner->runner->leave_out_ended(*parts.executions, std::move(ended));
    CO_TRY_AWAIT(std::move(settling));
  }
  co_await terminal_threads::flush_writes();
  // Nothing of this daemon reaches the saved workspace until the hand-over is given up.
  // Waits for a commit under way: on the blocking pool.
  auto freezing = on_blocking(inner, [inner] {
    inner->store->freeze();
    return core::ok();
  });
  core::Status frozen = co_await std::move(freezing);
  if (!frozen.ok()) co_return std::move(frozen).error();
  parts.frozen = true;
  co_return core::ok();
}

} // namespace terminal_host::sessions
