#include "apps/server/terminal_host/sessions/session_task.h"

#include <boost/asio/this_coro.hpp>

#include "apps/server/terminal_host/sessions/archived_terminal.h"

#include "apps/server/terminal_host/sessions/log.h"
#include "apps/server/terminal_host/sessions/memory_release.h"
#include "client/shell_identity/shell_identity.h"
#include "core/terminal/lifecycle.h"
#include "core/text/controls.h"
#include "core/text/fit_text.h"

namespace terminal_host::sessions {

namespace asio = boost::asio;
using core::terminal::TerminalSnapshot;
using terminal_engine::Emulator;

namespace {

struct Started {
  std::optional<Emulator> emulator;
  std::unique_ptr<PtyProcess> pty;
  std::optional<std::string> program;
  std::uint64_t first_revision = 1;
  core::terminal::TerminalActivity activity;
  // A handed-over terminal's input that waits for the adoption gate.
  std::optional<std::string> pending_input;
  // A handed-over terminal's checkpoint, for its first snapshot.
  std::optional<std::string> checkpoint;
};

// Steps B to D of a new terminal: its program check, environment, shell and first input.
core::Result<std::unique_ptr<PtyProcess>> start_shell(SessionTaskInputs &in, Emulator &emulator) {
  SessionConfig &config = in.config;
  if (!config.startup_argv.empty()) {
    const core::terminal::TerminalCommand program{config.startup_argv, !config.close_on_exit};
    TRY(program.check());
    if (config.login_path && !in.env.contains("PATH")) in.env.emplace("PATH", *config.login_path);
  }
  if (config.state_dir) {
    for (auto &[name, value] : workspace_environment(*config.state_dir, config.home)) {
      in.env.emplace(std::move(name), std::move(value)); // the creation's own entries win
    }
  }

  SpawnOptions options;
  options.size = WindowSize::of_cells(in.size.cols, in.size.rows, in.size.cell_width,
                                      in.size.cell_height);
  options.shell = config.shell;
  options.folder = config.cwd;
  options.input_capacity = config.input_budget + kPendingInputSlack;
  options.watch_exit = in.watch_exit;
  options.startup_argv = config.startup_argv;
  options.environment = in.env;
  options.integration = config.shell_integration;
  auto pty = TRY(PtyProcess::spawn(options));

  if (config.startup_command) {
    const std::string &line = *config.startup_command;
    if (line.size() > kMaxStartupCommand || line.find('\0') != std::string::npos) {
      return core::Error("invalid startup command");
    }
    TRY(pty->enqueue(line + "\n", std::nullopt));
  }
  if (config.brought_back) {
    emulator.feed(config.brought_back->notice);
    pty->type_at_prompt(config.brought_back->command, config.shell,
                        std::chrono::steady_clock::now() + std::chrono::seconds(5));
  }
  return pty;
}

// A restored terminal's kept screen goes above its new shell; the program that drew it is gone, so
// the modes it set are put back to what a shell expects and the shell starts on a line of its own.
void show_kept_scrollback(SessionTaskInputs &in, Emulator &emulator) {
  const std::shared_ptr<const std::string> &kept = in.config.scrollback;
  if (!kept) return;
  if (auto restored = emulator.restore_checkpoint(*kept, in.size); !restored.ok()) {
    kLog.warn("show a restored terminal's kept scrollback session_id={} error={}", in.id,
              restored.error().report());
    if (auto fresh = Emulator::new_with_scrollback(in.size, terminal_engine::kScrollbackBytes);
        fresh.ok()) {
      emulator = std::move(*fresh);
    }
    return;
  }
  if (emulator.terminal().active_screen() != vt::ScreenKind::primary) emulator.feed("\x1b[?1049l");
  emulator.feed("\x1b[!p\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1004l\x1b[?1006l\x1b[?2004l\r\n");
  (void)emulator.take_replies();
}

core::Result<Started> start(SessionTaskInputs &in) {
  if (in.origin != TerminalOrigin::HandedOver) {
    auto emulator = TRY(Emulator::new_with_scrollback(in.size, terminal_engine::kScrollbackBytes));
    show_kept_scrollback(in, emulator);
    Started started;
    started.pty = TRY(start_shell(in, emulator));
    started.emulator.emplace(std::move(emulator));
    return started;
  }
  if (!in.handoff) return core::Error("a handed-over terminal came without its state");
  // An emulator rebuilt as the terminal arrived is taken over as it is.
  std::optional<Emulator> rebuilt = std::exchange(in.handoff->rebuilt, std::nullopt);
  auto emulator =
      rebuilt ? std::move(*rebuilt)
              : TRY(Emulator::new_with_scrollback(in.size, terminal_engine::kScrollbackBytes));
  auto adopted = TRY(terminal_handoff::adopt_terminal(emulator, std::move(*in.handoff), in.id,
                                                      in.config.input_budget + kPendingInputSlack,
                                                      in.watch_exit, rebuilt.has_value()));
  in.handoff.reset();
  return Started{std::move(emulator),       std::move(adopted.pty), std::move(adopted.program),
                 adopted.first_revision,    adopted.activity,
                 std::move(adopted.pending_input), std::move(adopted.checkpoint)};
}

// A handed-over terminal waits for the gate: yes takes the shell over with the input that was
// still pending; no lets go of it untouched. True when the owner loop is to run.
asio::awaitable<bool> pass_gate(SessionTaskInputs &in, Started &started) {
  if (!started.pending_input) co_return true;
  std::string pending = std::move(*started.pending_input);
  started.pending_input.reset();
  const bool adopt = in.gate && co_await in.gate->decided();
  in.gate.reset();
  if (!adopt) co_return false;
  PtyProcess &pty = *started.pty;
  pty.set_kill_on_drop(true);
  if (!pty.exit() && !pending.empty()) {
    if (auto queued = pty.enqueue(pending, std::nullopt); !queued.ok()) {
      kLog.warn("drop input pending at the live upgrade session_id={} error={}", in.id,
                queued.error().report());
    }
  }
  co_return true;
}

core::Result<TerminalSnapshot> first_snapshot(SessionTaskInputs &in, Started &started) {
  Emulator &emulator = *started.emulator;
  const PtyProcess &pty = *started.pty;
  // A handed-over terminal shows the checkpoint it was rebuilt from, whole (no history cut):
  // formatting every history row again would keep all terminals from their shells for as long.
  const bool handed_checkpoint = started.checkpoint.has_value();
  TerminalSnapshot snapshot = TRY(emulator.snapshot_inner(!handed_checkpoint, false));
  if (handed_checkpoint) {
    snapshot.checkpoint = std::make_shared<const std::string>(std::move(*started.checkpoint));
    started.checkpoint.reset();
  }
  snapshot.session_id = in.id;
  snapshot.revision = started.first_revision;
  snapshot.exited = pty.exit().has_value();
  snapshot.exit_code = pty.exit() ? pty.exit()->code : std::nullopt;
  snapshot.program = pty.exit() ? std::nullopt : started.program;
  snapshot.activity = pty.exit() ? core::terminal::TerminalActivity{} : started.activity;
  emulator.record_selection_frame(snapshot.revision);
  return snapshot;
}

// After a failed owner loop: the terminal is shown as exited with code -1.
[[gnu::noinline]] void publish_failure(const ReplicaSender &replica,
                                       std::optional<Emulator> &emulator) {
  PublishedRef current = replica.get();
  TerminalSnapshot snapshot =
      current && current->snapshot ? *current->snapshot : TerminalSnapshot{};
  if (!snapshot.checkpoint && emulator) {
    if (auto fresh = emulator->snapshot_inner(true, false); fresh.ok()) {
      snapshot.checkpoint = fresh->checkpoint;
    }
  }
  snapshot.revision += 1;
  snapshot.exited = true;
  snapshot.exit_code = -1;
  snapshot.program.reset();
  replica.send(publish_snapshot(std::move(snapshot)));
}

} // namespace

std::vector<std::pair<std::string, std::string>>
workspace_environment(const std::filesystem::path &state_dir,
                      const std::optional<std::filesystem::path> &home) {
  auto identity = shell_identity::ShellIdentity::load(state_dir);
  auto environment = identity.ok() ? identity->environment(state_dir, home)
                                   : core::Result<shell_identity::Environment>(identity.error());
  if (environment.ok()) return std::move(*environment);
  kLog.warn("Ignoring the shell identity error={}", environment.error().report());
  return {{"CALLOVERDINE_STATE_DIR", core::lossy_utf8(state_dir.string())}};
}

void replay_title(Emulator &emulator, std::string_view title) {
  std::string sequence = "\x1b]2;";
  for (std::size_t at = 0; at < title.size();) {
    char32_t c = 0xFFFD;
    const std::size_t length = core::decode_utf8(title, at, c);
    at += length == 0 ? 1 : length;
    if (length == 0) c = 0xFFFD;
    if (core::is_control(c)) continue;
    core::append_utf8(sequence, c);
  }
  sequence += "\x1b\\";
  emulator.feed(sequence);
}

namespace {

// However the task ends once its terminal was handed to its creator, a run recorded here learns
// that no more of its output will come. (A terminal that never got that far was never started:
// its creator ends the run.)
struct RecordingEnd {
  explicit RecordingEnd(std::shared_ptr<executions::TerminalRecorder> r) : recorder(std::move(r)) {}
  std::shared_ptr<executions::TerminalRecorder> recorder;
  RecordingEnd(const RecordingEnd &) = delete;
  RecordingEnd &operator=(const RecordingEnd &) = delete;
  ~RecordingEnd() {
    if (recorder) recorder->finish(false, std::nullopt);
  }
};

// What a started terminal keeps while its owner runs. It lives on the heap, sized to itself: the
// task's coroutine frame holds for the terminal's whole life the room of everything the task
// function keeps across a suspension, and the start needs far more than the owner. For the same
// reason the steps with large locals (inputs, snapshots) are never inlined into the task.
struct RunningTerminal {
  Started started;
  ReplicaSender replica;
  std::optional<OwnerInputs> owner;
};

// Starts the terminal and reports it on the ready channel; none when the start failed (reported)
// or nobody waits for the terminal any more.
[[gnu::noinline]] std::unique_ptr<RunningTerminal> start_running(SessionTaskInputs &in) {
  auto started = start(in);
  if (!started.ok()) {
    if (in.ready) in.ready->send(std::move(started).error());
    return nullptr;
  }
  auto snapshot = first_snapshot(in, *started);
  if (!snapshot.ok()) {
    if (in.ready) in.ready->send(std::move(snapshot).error());
    return nullptr;
  }
  auto [replica, receiver] = core::async::make_watch(publish_snapshot(std::move(*snapshot)));
  // Before the report, so that the creator's handle knows the shell at once.
  const PtyProcess &pty = *started->pty;
  const bool adopted = started->pending_input.has_value();
  if (!pty.exit() && !adopted) in.shared->shell_pid.store(static_cast<std::uint32_t>(pty.pid()));
  if (!in.ready || !in.ready->send(Ready{std::move(receiver), replica})) {
    return nullptr; // its shell goes with the PTY
  }
  return std::unique_ptr<RunningTerminal>(
      new RunningTerminal{std::move(*started), std::move(replica), {}});
}

// The owner's inputs, taken from the task's; `in` is not used afterwards.
[[gnu::noinline]] void prepare_owner(SessionTaskInputs &in, RunningTerminal &running,
                                     bool adopted) {
  Started &started = running.started;
  // Only a block created to close with its command closes when the shell exits.
  if (!in.config.close_on_exit) in.links.close_command_block = nullptr;
  running.owner.emplace(OwnerInputs{in.id, std::move(in.shared), std::move(in.links),
                                    running.replica, std::move(*in.commands),
                                    std::move(started.program), started.first_revision,
                                    started.activity, in.config.park_delay,
                                    in.config.scrollback_spacing, std::nullopt});
  if (in.recorder) {
    running.owner->recording.emplace(in.recorder);
    if (adopted && !started.pty->startup_pending()) running.owner->recording->resume();
  }
}

// A finished terminal's task, which takes the inputs over.
[[gnu::noinline]] asio::awaitable<void> archived_task(std::unique_ptr<SessionTaskInputs> in) {
  return archived_terminal_task(std::move(*in));
}

} // namespace

asio::awaitable<void> session_task(std::unique_ptr<SessionTaskInputs> in) {
  if (in->origin == TerminalOrigin::Archived) {
    co_await archived_task(std::move(in));
    co_return;
  }
  std::unique_ptr<RunningTerminal> running = start_running(*in);
  if (!running) co_return;
  PtyProcess &pty = *running->started.pty;
  const bool adopted = running->started.pending_input.has_value();
  const RecordingEnd recording_end(in->recorder);
  if (!co_await pass_gate(*in, running->started)) co_return;
  if (!pty.exit()) in->shared->shell_pid.store(static_cast<std::uint32_t>(pty.pid()));

  const std::uint64_t id = in->id;
  prepare_owner(*in, *running, adopted);
  in.reset();
  OwnerInputs &owner = *running->owner;
  core::Status ended = co_await run_session(running->started.emulator, pty, owner);
  if (!ended.ok()) {
    kLog.error("shell session failed session_id={} error={}", id, ended.error().report());
    pty.begin_close();
    publish_failure(running->replica, running->started.emulator);
    if (owner.links.refresh_catalog) owner.links.refresh_catalog();
    // Set only for a block created to close with its command.
    if (owner.links.close_command_block) owner.links.close_command_block(id);
  }
  // The terminal's screen, history and held output are freed here; the allocator keeps freed
  // memory for reuse, so after a terminal that printed much it is handed back to the system.
  running.reset();
  // Freed on this thread, so into its own arena, whose top the heap trim does not reach: given
  // back here, whether or not a trim pending elsewhere takes the request below.
  parking::give_back_arena_top();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  parking::give_back_soon(executor, parking::trim_executor());
}

} // namespace terminal_host::sessions
