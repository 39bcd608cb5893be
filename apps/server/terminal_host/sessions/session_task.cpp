#include "apps/server/terminal_host/sessions/session_task.h"

#include "client/shell_identity/shell_identity.h"
#include "core/log/log.h"
#include "core/terminal/lifecycle.h"
#include "core/text/fit_text.h"

namespace terminal_host::sessions {

namespace asio = boost::asio;
using core::terminal::TerminalSnapshot;
using terminal_engine::Emulator;

namespace {

const core::log::Target kLog("terminal_host::sessions");

struct Started {
  std::optional<Emulator> emulator;
  std::unique_ptr<PtyProcess> pty;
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

core::Result<Started> start(SessionTaskInputs &in) {
  if (in.origin != TerminalOrigin::New) {
    return core::Error("only new terminals can be started here");
  }
  auto emulator = TRY(Emulator::new_with_scrollback(in.size, terminal_engine::kScrollbackBytes));
  auto pty = TRY(start_shell(in, emulator));
  return Started{std::move(emulator), std::move(pty)};
}

core::Result<TerminalSnapshot> first_snapshot(SessionTaskInputs &in, Emulator &emulator,
                                              const PtyProcess &pty) {
  TerminalSnapshot snapshot = TRY(emulator.snapshot_inner(true, false));
  snapshot.session_id = in.id;
  snapshot.revision = 1;
  snapshot.exited = pty.exit().has_value();
  snapshot.exit_code = pty.exit() ? pty.exit()->code : std::nullopt;
  emulator.record_selection_frame(snapshot.revision);
  return snapshot;
}

// After a failed owner loop: the terminal is shown as exited with code -1.
void publish_failure(const ReplicaSender &replica, std::optional<Emulator> &emulator) {
  PublishedRef current = replica.get();
  TerminalSnapshot snapshot = current && current->snapshot ? *current->snapshot : TerminalSnapshot{};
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

asio::awaitable<void> session_task(SessionTaskInputs in) {
  auto started = start(in);
  if (!started.ok()) {
    if (in.ready) in.ready->send(std::move(started).error());
    co_return;
  }
  Emulator &emulator = *started->emulator;
  std::unique_ptr<PtyProcess> &pty = started->pty;

  auto snapshot = first_snapshot(in, emulator, *pty);
  if (!snapshot.ok()) {
    if (in.ready) in.ready->send(std::move(snapshot).error());
    co_return;
  }
  auto [replica, receiver] = core::async::make_watch(publish_snapshot(std::move(*snapshot)));
  // Before the report, so that the creator's handle knows the shell at once.
  if (!pty->exit()) in.shared->shell_pid.store(static_cast<std::uint32_t>(pty->pid()));
  if (!in.ready || !in.ready->send(Ready{std::move(receiver), replica})) {
    co_return; // nobody waits for this terminal any more: its shell goes with the PTY
  }

  OwnerInputs owner{in.id,      in.shared, in.links, replica, std::move(*in.commands),
                    std::nullopt, 1,          {},       in.config.park_delay};
  core::Status ended = co_await run_session(started->emulator, *pty, owner);
  if (!ended.ok()) {
    kLog.error("shell session failed session_id={} error={}", in.id, ended.error().report());
    pty->begin_close();
    publish_failure(replica, started->emulator);
    if (in.links.refresh_catalog) in.links.refresh_catalog();
    if (in.config.close_on_exit && in.links.close_command_block) {
      in.links.close_command_block(in.id);
    }
  }
}

} // namespace terminal_host::sessions
