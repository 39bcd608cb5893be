// The new daemon's side of a live upgrade: every saved terminal comes back, the handed-over ones
// adopted with their very shells behind one gate that the new daemon commits once it serves.

#include <atomic>
#include <map>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "apps/server/terminal_host/sessions/manager_inner.h"
#include "apps/server/terminal_host/sessions/manager_run_terminals.h"
#include "core/async/oneshot.h"

namespace terminal_host::sessions {

namespace asio = boost::asio;
using core::shared::SessionInfo;
using terminal_handoff::AdoptionGate;
using terminal_handoff::GateInner;
using terminal_handoff::TerminalHandoff;

namespace {

// The creations of one adoption, run at once; `done` is sent when the last one has finished.
struct Creations {
  explicit Creations(std::size_t count) : results(count), left(count) {}
  std::vector<std::optional<core::Result<SessionInfo>>> results;
  std::atomic<std::size_t> left;
  std::optional<core::async::OneshotSender<bool>> done;
};

// The recorder of a handed-over terminal's run that goes on here; none for a terminal without
// one, or whose run is over.
core::Result<std::shared_ptr<executions::TerminalRecorder>>
adopted_recording(const SessionManager &manager,
                  const terminal_handoff::TerminalHandoffState &state) {
  if (!state.managed_run || !manager.runner()) return nullptr;
  auto run = core::execution::RunId::parse(*state.managed_run);
  if (!run.ok()) return std::move(run).error();
  auto stored = manager.execution_store()->shared(*run);
  if (stored && core::execution::is_final(stored->state)) return nullptr;
  return manager.runner()->prepare_adopted_tty(state);
}

// A refused adoption: everything prepared is let go of untouched (the predecessor keeps it).
asio::awaitable<void> let_go(SessionManager &manager, const GateInner &gate) {
  gate.decide(false);
  if (manager.runner()) manager.runner()->abandon_adoption();
  auto stopping = manager.shutdown();
  (void)co_await std::move(stopping);
}

} // namespace

asio::awaitable<core::Result<std::pair<SessionManager, AdoptionGate>>>
SessionManager::adopt(ManagerConfig config, std::vector<TerminalHandoff> handoffs,
                      std::vector<executions::PipeHandoff> pipes) {
  auto store = CO_TRY(workspace::WorkspaceStore::open(config.workspace_path));
  const core::workspace::Terminals saved = store->snapshot().terminals;
  if (saved.size() > config.terminal_limit) {
    co_return core::Error("saved workspace exceeds terminal limit");
  }
  std::map<std::uint64_t, TerminalHandoff> handed;
  for (TerminalHandoff &handoff : handoffs) {
    const std::uint64_t id = handoff.state.id;
    if (handed.contains(id)) co_return core::make_error("terminal {} was handed over twice", id);
    handed.emplace(id, std::move(handoff));
  }
  for (const auto &entry : handed) {
    if (!saved.contains(entry.first)) {
      co_return core::make_error("terminal {} was handed over but is not in the saved workspace",
                                 entry.first);
    }
  }
  // The runs the old daemon hands over go on: their receipts stay unfinished.
  SessionManager manager = CO_TRY(with_store(std::move(config), std::move(store), false));
  auto gate = std::make_shared<const GateInner>();
  // The runs first: a run refused ends the adoption before any terminal is rebuilt.
  std::set<core::execution::RunId> handed_runs;
  for (executions::PipeHandoff &pipe : pipes) {
    const std::string run = pipe.state.run_id.text();
    handed_runs.insert(pipe.state.run_id);
    core::Status prepared =
        manager.inner_->runner
            ? manager.inner_->runner->prepare_adopted_pipe(std::move(pipe), gate)
            : core::Status(core::Error("this daemon supervises no managed runs"));
    if (prepared.ok()) continue;
    co_await let_go(manager, *gate);
    co_return std::move(prepared).error().context(fmt::format("adopt execution {}", run));
  }
  // Then the terminal-mode runs, each going on in its handed-over terminal.
  std::map<std::uint64_t, std::shared_ptr<executions::TerminalRecorder>> recorders;
  for (const auto &entry : handed) {
    auto recording = adopted_recording(manager, entry.second.state);
    if (!recording.ok()) {
      co_await let_go(manager, *gate);
      co_return std::move(recording).error();
    }
    if (*recording) recorders.emplace(entry.first, std::move(*recording));
  }
  // Every run the receipts call live must have come along: one left behind would read as
  // running here for ever, with nothing to supervise it.
  for (const auto &record : manager.execution_store()->list()) {
    if (core::execution::is_final(record->state)) continue;
    const bool carried =
        record->mode == core::execution::ExecutionMode::Tty
            ? record->block && recorders.contains(*record->block)
            : handed_runs.contains(record->run_id);
    if (!carried) {
      co_await let_go(manager, *gate);
      co_return core::Error("active execution was not handed over");
    }
  }

  auto creations = std::make_shared<Creations>(saved.size());
  auto [done, finished] = core::async::make_oneshot<bool>();
  creations->done.emplace(std::move(done));
  if (saved.empty()) creations->done->send(true);
  auto executor = co_await asio::this_coro::executor;
  std::size_t slot = 0;
  for (const auto &[id, record] : saved) {
    CreationRequest request = restore_request(record);
    if (auto it = handed.find(id); it != handed.end()) {
      request.options.managed_run = record.managed_run;
      if (auto kept = recorders.find(id); kept != recorders.end()) {
        request.options.recorder = std::move(kept->second);
      }
      request.origin = TerminalOrigin::HandedOver;
      request.size = it->second.state.size;
      request.handoff = std::move(it->second);
      request.gate = gate;
    }
    asio::co_spawn(
        executor,
        [manager, creations, slot, request = std::move(request)]() mutable
        -> asio::awaitable<void> {
          auto creating = manager.create_inner(std::move(request));
          creations->results[slot] = co_await std::move(creating);
        },
        [creations, slot](std::exception_ptr failed) {
          if (failed) creations->results[slot] = core::Error("the creation failed abnormally");
          if (creations->left.fetch_sub(1) == 1) creations->done->send(true);
        });
    ++slot;
  }
  co_await finished.recv();

  for (auto &result : creations->results) {
    if (result && result->ok()) continue;
    gate->decide(false); // every adopted shell and run is let go of untouched
    if (manager.inner_->runner) manager.inner_->runner->abandon_adoption();
    core::Error error = result ? std::move(*result).error()
                               : core::Error("the terminal's creation did not finish");
    auto stopping = manager.shutdown();
    CO_TRY_AWAIT(std::move(stopping));
    co_return std::move(error).context("adopt terminal");
  }
  if (manager.inner_->runner) {
    manager.inner_->runner->start_adopted_tty(run_terminals(manager), gate);
  }
  co_return std::pair<SessionManager, AdoptionGate>(std::move(manager), AdoptionGate(gate));
}

} // namespace terminal_host::sessions
