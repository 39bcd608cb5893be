/*
 * Rebuilds a finished terminal from its archive, publishes its snapshot, then answers queued
 * commands in one coroutine until the queue closes or a close is requested. The emulator moves
 * into a holder that keeps it live or parked, and commands that need the screen ask that holder
 * for a live one. A pending dump is answered before the queue is looked at again; only a pass
 * without one goes on to park or republish by viewer count and then sleep. Emulator, revision and
 * published snapshot have to advance together, so a selection updates them in that order.
 */
#include "apps/server/terminal_host/sessions/archived_terminal.h"

#include "apps/server/terminal_host/sessions/dump_copy.h"
#include "apps/server/terminal_host/sessions/log.h"
#include "apps/server/terminal_host/sessions/memory_release.h"
#include "apps/server/terminal_host/sessions/parking.h"
#include "apps/server/terminal_host/sessions/state_writes.h"

namespace terminal_host::sessions {

namespace asio = boost::asio;
using core::terminal::TerminalSnapshot;
using terminal_engine::Emulator;

namespace {

struct Rebuilt {
  Emulator emulator;
  TerminalSnapshot snapshot;
};

// Restores into a fresh emulator of the size the archive recorded, not `in.size`. TRY returns the
// first failure, and the caller then falls back to unavailable().
core::Result<Rebuilt> rebuild(const SessionTaskInputs &in) {
  if (!in.links.archive) return core::Error("terminal history was not saved");
  TerminalSnapshot saved = TRY(in.links.archive->read(in.id));
  if (!saved.checkpoint) return core::Error("terminal history has no checkpoint");
  auto emulator = TRY(Emulator::new_with_scrollback(saved.size, terminal_engine::kScrollbackBytes));
  TRY(emulator.restore_checkpoint(*saved.checkpoint, saved.size));
  TRY(emulator.restore_program_status(saved.program_status));
  if (saved.color_origins) TRY(emulator.restore_color_origins(*saved.color_origins));
  if (!saved.title.empty()) replay_title(emulator, saved.title);
  emulator.record_selection_frame(saved.revision);
  return Rebuilt{std::move(emulator), std::move(saved)};
}

// Builds a real emulator showing the message, so serving needs no special case. Emulator and
// snapshot both start at revision 1; a first accepted selection makes it 2.
core::Result<Rebuilt> unavailable(const SessionTaskInputs &in) {
  auto emulator = TRY(Emulator::new_with_scrollback(in.size, terminal_engine::kScrollbackBytes));
  emulator.feed(kUnavailableHistoryText);
  emulator.record_selection_frame(1);
  TerminalSnapshot snapshot = TRY(emulator.snapshot_inner(true, false));
  snapshot.session_id = in.id;
  snapshot.revision = 1;
  snapshot.exited = true;
  snapshot.exit_code = in.archived_exit_code;
  snapshot.title = std::string(kUnavailableHistoryTitle);
  return Rebuilt{std::move(emulator), std::move(snapshot)};
}

// The history, live or parked.
class ArchivedHistory {
public:
  explicit ArchivedHistory(Emulator emulator) : emulator_(std::move(emulator)) {}

  // The live history; none while a parked one cannot be rebuilt (kept for a later try).
  Emulator *live(std::uint64_t revision) {
    if (parked_) {
      auto restored = parked_->restore();
      if (!restored.ok()) {
        kLog.warn("rebuild a finished terminal's history error={}", restored.error().report());
        return nullptr;
      }
      // The parked form is dropped only after a successful restore, so a failure loses nothing.
      parked_.reset();
      emulator_.emplace(std::move(*restored));
      // The rebuilt emulator is a new object, so the current revision has to be recorded in it
      // again.
      emulator_->record_selection_frame(revision);
    }
    return emulator_ ? &*emulator_ : nullptr;
  }

  bool park(std::uint64_t id) {
    // Also false when already parked, so idle_check() strips the snapshot and asks for a trim once
    // per parking, not on each wake-up.
    if (!emulator_) return false;
    auto parked = parking::Parked::park(*emulator_);
    if (!parked.ok()) {
      kLog.warn("park a finished terminal's history session_id={} error={}", id,
                parked.error().report());
      return false;
    }
    parked_.emplace(std::move(*parked));
    emulator_.reset();
    return true;
  }

private:
  std::optional<Emulator> emulator_;
  std::optional<parking::Parked> parked_;
};

class Archived {
public:
  Archived(SessionTaskInputs &in, ReplicaSender replica, ArchivedHistory history,
           std::uint64_t revision, std::optional<std::int32_t> exit_code)
      : in_(in), commands_(*in.commands), replica_(std::move(replica)),
        history_(std::move(history)), revision_(revision), exit_code_(exit_code) {}

  asio::awaitable<void> serve() {
    for (;;) {
      if (in_.shared->close_requested.load()) break;
      if (!take_commands()) break;
      if (dump_) {
        // Taken live: the history stays so while the copy goes.
        auto dump = std::move(*dump_);
        dump_.reset();
        // live() is not null here: apply(Dump) sets `dump_` only after it succeeded, and nothing
        // parks the history in between.
        co_await answer_dump(*history_.live(revision_), std::move(dump));
        continue;
      }
      // Checked again because a close may be requested while commands are being applied.
      if (in_.shared->close_requested.load()) break;
      idle_check();
      trim_.give_back_if_due(std::chrono::steady_clock::now());
      // Sleeps until a command arrives or the trim falls due, so memory is given back even when no
      // command comes.
      co_await commands_.woken_until(trim_.due());
    }
  }

private:
  // Serves every queued command up to a Dump, which is answered (`dump_`) before any later one;
  // false once the queue is closed.
  bool take_commands() {
    for (;;) {
      auto taken = commands_.take();
      // An empty but open queue gives true, which lets serve() go on to its idle work.
      if (!taken.command) return !taken.closed;
      std::visit([this](auto &command) { apply(command); }, taken.command->kind);
      // With Select, Dump, Select queued, the dump shows the first selection only; the second
      // stays queued until the dump is answered.
      if (dump_) return true;
    }
  }

  void apply(SessionCommand::Select &select) {
    Emulator *emulator = history_.live(revision_);
    if (!emulator) return;
    if (auto selected = emulator->selection_event(select.view, select.event); !selected.ok()) {
      kLog.warn("ignore invalid archived terminal selection session_id={} error={}", in_.id,
                selected.error().report());
      return;
    }
    // Reached only for an accepted selection: at revision 7 it becomes 8 in the emulator and the
    // snapshot, while a rejected one leaves 7 published.
    ++revision_;
    emulator->record_selection_frame(revision_);
    republish(*emulator);
  }
  void apply(SessionCommand::ProcessInfo &request) { request.reply.send(std::nullopt); }
  void apply(SessionCommand::Dump &dump) {
    if (!history_.live(revision_)) {
      dump.reply.send(core::Error("the terminal's history could not be read to dump its screen"));
      return;
    }
    dump_.emplace(std::move(dump));
  }
  // A finished terminal takes no input and has no size to change.
  void apply(SessionCommand::Input &) {}
  void apply(SessionCommand::Resize &) {}

  void republish(Emulator &emulator) {
    auto snapshot = emulator.snapshot_inner(true, false);
    // On failure the previously published snapshot stays in place.
    if (!snapshot.ok()) return;
    snapshot->session_id = in_.id;
    snapshot->revision = revision_;
    snapshot->exited = true;
    snapshot->exit_code = exit_code_;
    replica_.send(publish_snapshot(std::move(*snapshot)));
  }

  // A viewer gets the history with its checkpoint text; without one the history is parked.
  void idle_check() {
    if (in_.shared->viewers.load() > 0) {
      PublishedRef current = replica_.get();
      if (current && current->snapshot && current->snapshot->checkpoint) return;
      // Republishes under the unchanged revision, since only the checkpoint was absent. If the
      // rebuild fails, the next pass tries again.
      if (Emulator *emulator = history_.live(revision_)) republish(*emulator);
      return;
    }
    if (!history_.park(in_.id)) return;
    PublishedRef current = replica_.get();
    if (current && current->snapshot && current->snapshot->checkpoint) {
      // Works on a copy and sends it as a new publication, leaving the current one untouched. The
      // revision stays the same because the screen did not change.
      TerminalSnapshot stripped = *current->snapshot;
      stripped.checkpoint.reset();
      stripped.history_cut.reset();
      replica_.send(publish_snapshot(std::move(stripped)));
    }
    trim_.ask();
  }

  // Refers to the parameter held in archived_terminal_task's coroutine frame, which outlives this
  // object because serve() is awaited there.
  SessionTaskInputs &in_;
  SessionCommandReceiver &commands_;
  ReplicaSender replica_;
  ArchivedHistory history_;
  std::uint64_t revision_;
  std::optional<std::int32_t> exit_code_;
  parking::Trim trim_;
  // A Dump taken from the queue and not yet answered.
  std::optional<SessionCommand::Dump> dump_;
};

} // namespace

asio::awaitable<void> archived_terminal_task(SessionTaskInputs in) {
  auto rebuilt = rebuild(in);
  if (!rebuilt.ok()) {
    kLog.warn("Terminal history is unavailable session_id={} error={}", in.id,
              rebuilt.error().report());
    rebuilt = unavailable(in);
    if (!rebuilt.ok()) {
      if (in.ready) in.ready->send(std::move(rebuilt).error());
      co_return;
    }
  }
  // Revision and exit code are read before the snapshot is moved into the watch channel below.
  const std::uint64_t revision = rebuilt->snapshot.revision;
  const std::optional<std::int32_t> exit_code = rebuilt->snapshot.exit_code;
  auto [replica, receiver] = core::async::make_watch(publish_snapshot(std::move(rebuilt->snapshot)));
  // There is no shell to stop, so the stop is marked done before Ready is sent; whoever receives
  // Ready already finds it set.
  in.shared->retained_stop.stop_done.store(true);
  // Without a ready channel, or when the send fails, the task ends before serving any command.
  if (!in.ready || !in.ready->send(Ready{std::move(receiver), replica})) co_return;

  Archived archived(in, std::move(replica), ArchivedHistory(std::move(rebuilt->emulator)), revision,
                    exit_code);
  co_await archived.serve();
}

} // namespace terminal_host::sessions
