#include "apps/server/terminal_host/sessions/terminal_handoff/terminal_handoff.h"

#include <fcntl.h>

#include <cerrno>
#include <limits>

#include "apps/server/terminal_host/sessions/log.h"
#include "apps/server/terminal_host/sessions/owner.h"
#include "apps/server/terminal_host/sessions/session_task.h"
#include "core/text/controls.h"
#include "core/text/fit_text.h"

namespace terminal_host::sessions::terminal_handoff {

using terminal_engine::Emulator;

namespace {

core::Result<storage::UniqueFd> duplicate(int fd, const char *what) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return core::Error::from_errno(errno).context(what);
  return storage::UniqueFd(copy);
}

// Whether anything of the title is left once its control characters are gone.
bool shows_title(std::string_view title) {
  for (std::size_t at = 0; at < title.size();) {
    char32_t c = 0;
    const std::size_t length = core::decode_utf8(title, at, c);
    if (length == 0 || !core::is_control(c)) return true;
    at += length;
  }
  return false;
}

bool within_limits(const TerminalHandoffState &state) {
  return state.checkpoint.size() <= kMaxCheckpoint && state.title.size() <= kMaxTitle;
}

core::Status restore_state(Emulator &emulator, const TerminalHandoffState &state) {
  TRY(emulator.restore_checkpoint(state.checkpoint, state.size));
  TRY(emulator.restore_program_status(state.program_status));
  if (!state.marks_default_cursor) emulator.presume_default_cursor();
  if (state.color_origins) TRY(emulator.restore_color_origins(*state.color_origins));
  if (shows_title(state.title)) replay_title(emulator, state.title);
  TRY(emulator.restore_continuation(state.continuation));
  if (state.dropped_sequence) TRY(emulator.restore_dropped_continuation(*state.dropped_sequence));
  return core::ok();
}

// The screen and scrollback and what goes with them, as they are now: what restore_state
// rebuilds.
core::Status copy_screen(TerminalHandoffState &state, Emulator &emulator) {
  auto snapshot = TRY(emulator.snapshot_inner(true, false));
  if (!snapshot.checkpoint) return core::Error("terminal has no checkpoint");
  state.size = snapshot.size;
  state.checkpoint = std::move(*snapshot.checkpoint);
  state.title = std::move(snapshot.title);
  state.color_origins = std::move(snapshot.color_origins);
  state.program_status = std::move(snapshot.program_status);
  state.continuation = emulator.continuation();
  state.dropped_sequence = emulator.dropped_continuation();
  return core::ok();
}

} // namespace

core::Result<Emulator> rebuild_emulator(const TerminalHandoffState &state) {
  if (!within_limits(state)) return core::Error("handed-over terminal exceeds its limits");
  Emulator emulator =
      TRY(Emulator::new_with_scrollback(state.size, terminal_engine::kScrollbackBytes));
  TRY(restore_state(emulator, state));
  return emulator;
}

GateInner::GateInner() : cell_(core::async::make_watch(std::optional<bool>()).first) {}

void GateInner::decide(bool adopt) const {
  cell_.send_if_modified([&](std::optional<bool> &decision) {
    if (decision) return false;
    decision = adopt;
    return true;
  });
}

boost::asio::awaitable<bool> GateInner::decided() const {
  auto receiver = cell_.subscribe();
  for (;;) {
    if (auto decision = receiver.get_and_update()) co_return *decision;
    if (!co_await receiver.changed()) co_return false;
  }
}

core::Result<TerminalHandoff> export_terminal(std::uint64_t id, std::uint64_t revision,
                                              PtyProcess &pty, Emulator &emulator,
                                              const std::optional<std::string> &program,
                                              const core::terminal::TerminalActivity &activity,
                                              RunRecording *recording, bool previewed) {
  if (pty.closing_since()) {
    (void)emulator.take_journal();
    return core::make_error("terminal {} is closing", id);
  }
  feed_held_output(emulator, pty, recording);
  // A failure here leaves the terminal with this daemon, and no journal running.
  if (auto fed = feed_output(emulator, pty, recording); !fed) {
    (void)emulator.take_journal();
    return std::move(fed).error();
  }
  if (auto polled = pty.poll_exit(); !polled) {
    (void)emulator.take_journal();
    return std::move(polled).error();
  }
  if (pty.exit()) emulator.program_status_store().prompt();
  // Everything the successor's copy lacks: the output drained just now included.
  std::optional<std::string> journal = emulator.take_journal();
  if (!previewed) journal.reset();
  // Replies to the program's queries travel with the pending input, written by the new daemon;
  // those that find no room are dropped here as the owner drops them, never failing the export.
  if (auto queued = pty.queue_replies(emulator.take_replies()); !queued.ok()) {
    kLog.debug("drop terminal replies at the hand-over session_id={} error={}", id,
               queued.error().report());
  }

  TerminalHandoff handoff;
  TerminalHandoffState &state = handoff.state;
  if (journal) {
    state.size = emulator.size();
    state.journal = std::move(journal);
  } else {
    TRY(copy_screen(state, emulator));
  }
  handoff.master = TRY(duplicate(pty.master(), "duplicate descriptor"));
  if (pty.pidfd() >= 0) handoff.pidfd = TRY(duplicate(pty.pidfd(), "duplicate exit watcher"));

  state.id = id;
  state.pid = static_cast<std::uint32_t>(pty.pid());
  state.revision = revision;
  state.program = program;
  state.exited = pty.exit();
  state.startup_pending = pty.startup_pending();
  state.root_is_command = pty.root_is_command();
  state.activity = activity;
  state.marks_default_cursor = true;
  if (recording) state.managed_output = recording->recorder().journal()->availability();
  for (const PendingWrite &write : pty.input()) {
    state.pending_input.append(write.bytes, static_cast<std::size_t>(write.written));
  }
  return handoff;
}

core::Result<TerminalHandoffState> preview_terminal(std::uint64_t id, Emulator &emulator) {
  TerminalHandoffState state;
  state.id = id;
  TRY(copy_screen(state, emulator));
  state.marks_default_cursor = true;
  // Begun in the same turn as the snapshot: no byte falls between the two.
  emulator.start_journal(kMaxJournal);
  return state;
}

core::Status catch_up(Emulator &emulator, TerminalHandoffState &state,
                      std::string preview_checkpoint) {
  if (!state.journal) return core::make_error("terminal {} carried no journal", state.id);
  if (state.journal->size() > kMaxJournal || state.size != emulator.size()) {
    return core::Error("handed-over terminal exceeds its limits");
  }
  if (state.journal->empty()) {
    state.checkpoint = std::move(preview_checkpoint);
  } else {
    emulator.feed(*state.journal);
    (void)emulator.take_replies();
    (void)emulator.take_clipboard_writes();
    (void)emulator.take_bell();
    (void)emulator.take_signals();
    (void)emulator.take_program_attention();
  }
  state.journal.reset();
  return core::ok();
}

core::Result<AdoptedTerminal> adopt_terminal(Emulator &emulator, TerminalHandoff handoff,
                                             std::uint64_t id, std::uint64_t pending_input_limit,
                                             bool watch_exit, bool rebuilt) {
  TerminalHandoffState &state = handoff.state;
  if (state.id != id) return core::Error("handed-over terminal identity changed");
  // Pending input past the queue's room is no reason to refuse the terminal: the gate queues it
  // when it fits and drops it otherwise, as input that finds no room is dropped anywhere.
  if (!within_limits(state)) return core::Error("handed-over terminal exceeds its limits");
  if (!rebuilt) TRY(restore_state(emulator, state));

  // PtyProcess::adopt owns the descriptors from the call on, also when it fails: released
  // first, so that a failure closes each of them once (a second close could hit a descriptor
  // another thread has just opened under the same number).
  const int master = handoff.master.release();
  const int pidfd = handoff.pidfd ? handoff.pidfd.release() : -1;
  auto pty = TRY(PtyProcess::adopt(master, static_cast<pid_t>(state.pid), pidfd, state.exited,
                                   pending_input_limit, watch_exit));
  pty->set_startup_pending(state.startup_pending);
  pty->set_root_is_command(state.root_is_command);
  if (state.revision == std::numeric_limits<std::uint64_t>::max()) {
    return core::Error("terminal revision exhausted");
  }
  // None after a journal: the screen moved on from the early checkpoint.
  std::optional<std::string> checkpoint;
  if (state.marks_default_cursor && !state.checkpoint.empty()) {
    checkpoint = std::move(state.checkpoint);
  }
  return AdoptedTerminal{std::move(pty),     std::move(state.program),
                         state.revision + 1, state.activity,
                         std::move(state.pending_input), std::move(checkpoint)};
}

} // namespace terminal_host::sessions::terminal_handoff
