#include "apps/server/terminal_host/sessions/owner.h"

#include <unistd.h>

#include <cerrno>

#include "apps/server/terminal_host/sessions/process_table.h"
#include "core/log/log.h"
#include "core/shared/dump.h"
#include "core/text/fit_text.h"

namespace terminal_host::sessions {

namespace asio = boost::asio;
using core::terminal::TerminalActivity;
using core::terminal::TerminalSnapshot;
using terminal_engine::Emulator;

namespace {

const core::log::Target kLog("terminal_host::sessions");

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Output counts as activity for this long.
constexpr auto kActivityWindow = 1500ms;
// Output this soon after a keystroke is its echo, not activity.
constexpr auto kEchoWindow = 250ms;
constexpr auto kCloseStep = 250ms;
constexpr auto kPromptTextStep = 50ms;
constexpr auto kExitPollStep = 5ms;

void earliest(std::optional<Instant> &deadline, std::optional<Instant> candidate) {
  if (candidate && (!deadline || *candidate < *deadline)) deadline = candidate;
}

class Owner {
public:
  Owner(Emulator &emulator, PtyProcess &pty, OwnerInputs &in)
      : emulator_(emulator), pty_(pty), in_(in), shared_(*in.shared) {
    activity_.progress = in.handover_activity.progress;
    activity_.command_failed = in.handover_activity.command_failed;
    last_publish_ = Clock::now();
  }

  asio::awaitable<core::Status> run() {
    for (;;) {
      const bool stop_requested = shared_.retained_stop.stop_requested.load();
      if (shared_.close_requested.load() ||
          (stop_requested && !shared_.retained_stop.stop_done.load())) {
        pty_.begin_close();
      }
      if (pty_.startup_pending() && shared_.release_startup.load() && !pty_.closing_since()) {
        pty_.release_startup();
      }
      bool more_commands = false;
      if (!pty_.closing_since()) {
        auto drained = drain_commands();
        if (!drained.ok()) co_return std::move(drained).error();
        more_commands = *drained;
      }

      auto output = output_step();
      if (!output.ok()) co_return std::move(output).error();
      announce_exit();
      if (closed_) dirty_ = true;

      const Instant now = Clock::now();
      const bool viewed = shared_.viewers.load() > 0;
      const bool viewer_returned = viewed && stripped_;
      if (was_viewed_ && !viewed && !stripped_ && !pty_.exit()) publish_without_checkpoint();
      was_viewed_ = viewed;

      const auto interval = focused_ ? kFocusedPublishInterval : kPublishInterval;
      if ((dirty_ || viewer_returned) && (now - last_publish_ >= interval || exited_now_ ||
                                          viewer_returned || closed_)) {
        auto published = publish(viewed);
        if (!published.ok()) co_return std::move(published).error();
      }
      if (metadata_retry_ && *metadata_retry_ <= now) {
        metadata_retry_.reset();
        if (in_.links.publish_catalog_metadata) metadata_retry_ = in_.links.publish_catalog_metadata();
      }

      if (closed_ && pty_.closing_since()) co_return core::ok();
      if (pty_.exit() && !shared_.retained_stop.stop_requested.load() &&
          shared_.events_enabled.load() && in_.links.close_command_block) {
        in_.links.close_command_block(in_.id);
      }
      if (more_commands && !pty_.closing_since()) continue;

      const std::optional<Clock::duration> maintenance = emulator_.idle_maintenance();
      auto waited = co_await in_.commands.wait(deadline(maintenance), pty_);
      if (!waited.ok()) co_return std::move(waited).error();
    }
  }

private:
  // --- commands ---

  // At most 32 commands; true when the budget ran out (the next turn starts at once).
  core::Result<bool> drain_commands() {
    for (std::size_t n = 1;; ++n) {
      if (n > kCommandsPerTurn) return true;
      auto taken = in_.commands.take();
      if (!taken.command) {
        if (taken.closed) pty_.begin_close();
        return false;
      }
      TRY(apply(std::move(*taken.command)));
    }
  }

  core::Status apply(SessionCommand command) {
    return std::visit([this](auto &c) { return apply(c); }, command.kind);
  }

  // Input never ends the terminal: what cannot be applied is refused to its sender.
  core::Status apply(SessionCommand::Input &input) {
    if (pty_.exit()) return core::ok();
    auto refuse = [&](core::Error error) {
      if (input.refused) input.refused->send(std::move(error));
      return core::ok();
    };
    std::visit(
        [this](const auto &event) {
          using E = std::decay_t<decltype(event)>;
          if constexpr (std::is_same_v<E, core::terminal::FocusInput>) {
            focused_ = event.gained;
          } else if constexpr (std::is_same_v<E, core::terminal::KeyInput> ||
                               std::is_same_v<E, core::terminal::TextInput> ||
                               std::is_same_v<E, core::terminal::PasteInput>) {
            typed_at_ = Clock::now();
          }
        },
        input.event);
    const std::uint64_t offset_before = emulator_.terminal().scrollbar().offset;
    auto bytes = emulator_.encode_input(input.event);
    if (!bytes.ok()) return refuse(std::move(bytes).error().context("encode terminal input"));
    if (bytes->size() > input.reservation.amount()) {
      return refuse(core::Error("encoded input exceeded reservation"));
    }
    if (auto queued = pty_.enqueue(*bytes, std::move(input.reservation)); !queued.ok()) {
      return refuse(std::move(queued).error());
    }
    ++input_count_;
    if (!pty_.number_newest(input_count_)) pty_.set_written_input(input_count_);
    if (emulator_.terminal().scrollbar().offset != offset_before) dirty_ = true;
    return core::ok();
  }

  core::Status apply(SessionCommand::Resize &resize) {
    if (pty_.exit()) return core::ok();
    // A size the emulator refuses changes nothing, not even the PTY.
    if (auto resized = emulator_.resize(resize.size); !resized.ok()) {
      kLog.warn("ignore invalid terminal size session_id={} error={}", in_.id,
                resized.error().report());
      return core::ok();
    }
    const auto &s = resize.size;
    TRY(pty_.resize(WindowSize::of_cells(s.cols, s.rows, s.cell_width, s.cell_height)));
    dirty_ = true;
    return core::ok();
  }

  core::Status apply(SessionCommand::Select &select) {
    if (auto selected = emulator_.selection_event(select.view, select.event); !selected.ok()) {
      kLog.warn("ignore invalid terminal selection session_id={} error={}", in_.id,
                selected.error().report());
      return core::ok();
    }
    dirty_ = true;
    return core::ok();
  }

  core::Status apply(SessionCommand::ProcessInfo &request) {
    std::optional<core::shared::ProcessInfo> info;
    if (!pty_.exit()) {
      if (auto foreground = pty_.foreground_process()) {
        info = core::shared::ProcessInfo{foreground->first, process_owner(foreground->first),
                                         foreground->second, std::nullopt};
        if (auto folder = process_directory(foreground->first)) {
          info->cwd = core::lossy_utf8(folder->string());
        }
      }
    }
    request.reply.send(std::move(info));
    return core::ok();
  }

  core::Status apply(SessionCommand::Dump &dump) {
    auto snapshot = emulator_.snapshot_inner(true, true);
    if (!snapshot.ok()) return core::ok(); // the reply closes unanswered
    dump.reply.send(dump.format == core::shared::dump::DumpFormat::Html
                        ? core::shared::dump::html(*snapshot)
                        : core::shared::dump::text(*snapshot));
    return core::ok();
  }

  // --- output ---

  core::Status output_step() {
    const std::uint64_t echo_candidate = pty_.written_input();
    const bool closing = pty_.closing_since().has_value();
    read_any_ = TRY(feed_output(emulator_, pty_));
    if (!closing) TRY(pty_.write_at_prompt(read_any_));
    exited_now_ = TRY(pty_.poll_exit());
    if (exited_now_) {
      exited_at_ = Clock::now();
      read_any_ |= TRY(feed_output(emulator_, pty_));
    }

    // Terminal output never ends the terminal: replies that find no room are dropped, as the
    // emulator drops those beyond its own cap.
    std::string replies = emulator_.take_replies();
    if (!replies.empty() && !pty_.exit() && !pty_.closing_since()) {
      if (auto queued = pty_.enqueue(replies, std::nullopt); !queued.ok()) {
        kLog.debug("drop terminal replies session_id={} error={}", in_.id,
                   queued.error().report());
      }
    }
    for (auto &write : emulator_.take_clipboard_writes()) {
      if (in_.links.clipboard) {
        in_.links.clipboard->send(
            std::make_shared<const core::terminal::ClipboardWrite>(std::move(write)));
      }
    }
    if (!pty_.closing_since() && !pty_.exit()) TRY(pty_.flush_input());
    if (exited_now_) dirty_ = true;

    closed_ = TRY(pty_.finish_close());
    if (closed_) {
      read_any_ |= TRY(feed_output(emulator_, pty_));
      if (shared_.retained_stop.stop_requested.load() && !shared_.close_requested.load()) {
        pty_.end_stop(); // a stop: the terminal stays, showing its end
      }
    }

    const Instant now = Clock::now();
    if (read_any_) {
      dirty_ = true;
      echo_mark_ = echo_candidate;
      const bool primary =
          emulator_.terminal().active_screen() == vt::ScreenKind::primary;
      const bool typing = typed_at_ && now - *typed_at_ <= kEchoWindow;
      if (in_.program && primary && !typing) output_at_ = now;
    }
    apply_signals();
    if (exited_now_ || closed_) emulator_.program_status_store().prompt();

    const bool output = output_at_ && now - *output_at_ < kActivityWindow;
    if (output != activity_.output) {
      activity_.output = output;
      dirty_ = true;
    }
    if (pty_.exit() && shared_.shell_pid.load() != 0) {
      shared_.shell_pid.store(0);
      shared_.foreground_pid.store(0);
    }
    if (shared_.events_enabled.load()) {
      const bool bell = emulator_.take_bell();
      auto attention = emulator_.take_program_attention();
      if (in_.links.attention) {
        if (bell) in_.links.attention(in_.id, std::nullopt, now);
        for (auto &request : attention) in_.links.attention(in_.id, std::move(request), now);
      }
    }
    return core::ok();
  }

  // Command marks and progress reports found in the output, folded into the activity.
  void apply_signals() {
    namespace signals = terminal_engine::signals;
    // A program reporting its own status owns the progress display.
    const bool program_reports = emulator_.program_status() != nullptr;
    const TerminalActivity before = activity_;
    for (const signals::Signal &signal : emulator_.take_signals()) {
      if (const auto *ended = std::get_if<signals::CommandEnded>(&signal)) {
        activity_.command_failed = ended->exit_code && *ended->exit_code != 0;
      } else if (std::holds_alternative<signals::CommandStarted>(signal)) {
        activity_.command_failed = false;
      } else if (!program_reports) {
        activity_.progress = std::get<signals::Progress>(signal).progress;
      }
    }
    if (program_reports) activity_.progress.reset();
    if (activity_.command_failed != before.command_failed ||
        activity_.progress != before.progress) {
      dirty_ = true;
    }
  }

  void announce_exit() {
    if (!pty_.exit() || exit_reported_ || pty_.closing_since() ||
        !shared_.events_enabled.load()) {
      return;
    }
    if (in_.links.lifecycle) {
      std::lock_guard lock(shared_.group_mutex);
      in_.links.lifecycle->send(
          core::terminal::LifecycleExited{shared_.group.id, in_.id, pty_.exit()->code});
    }
    exit_reported_ = true;
  }

  // --- publication ---

  core::Status publish(bool viewed) {
    if (dirty_) ++in_.revision;
    emulator_.record_selection_frame(in_.revision);
    const bool exited = pty_.exit().has_value();
    const bool with_checkpoint = viewed || exited;
    TerminalSnapshot snapshot = TRY(emulator_.snapshot_inner(with_checkpoint, false));
    stripped_ = !with_checkpoint;
    snapshot.session_id = in_.id;
    snapshot.revision = in_.revision;
    snapshot.exited = exited;
    snapshot.exit_code = exited ? pty_.exit()->code : std::nullopt;
    snapshot.program = exited ? std::nullopt : in_.program;
    snapshot.activity = exited ? TerminalActivity{} : activity_;

    bool summary_changed = false;
    bool metadata_changed = false;
    in_.replica.borrow([&](const PublishedRef &current) {
      const TerminalSnapshot *old = current ? current->snapshot.get() : nullptr;
      summary_changed =
          !old || old->exited != snapshot.exited || old->exit_code != snapshot.exit_code;
      metadata_changed = !old || old->title != snapshot.title ||
                         old->program != snapshot.program || old->size != snapshot.size ||
                         old->program_status != snapshot.program_status;
    });
    shared_.inputs.echoed.store(echo_mark_);
    const bool stop_done = closed_ && !pty_.closing_since();
    PublishedRef next = publish_snapshot(std::move(snapshot));
    in_.replica.send_if_modified([&](PublishedRef &value) {
      value = std::move(next);
      // Under the channel's lock: whoever waits for the stop sees the exited replica with it.
      if (stop_done) shared_.retained_stop.stop_done.store(true);
      return true;
    });
    dirty_ = false;
    last_publish_ = Clock::now();

    if (summary_changed) {
      if (in_.links.refresh_catalog) in_.links.refresh_catalog();
    } else if (metadata_changed && !metadata_retry_) {
      metadata_retry_ = last_publish_;
    }
    return core::ok();
  }

  // The last viewer left: the replica drops its checkpoint text, which nobody reads now.
  void publish_without_checkpoint() {
    PublishedRef current = in_.replica.get();
    if (current && current->snapshot) {
      TerminalSnapshot stripped = *current->snapshot;
      stripped.checkpoint.reset();
      stripped.history_cut.reset();
      in_.replica.send(publish_snapshot(std::move(stripped)));
    }
    stripped_ = true;
  }

  // --- the wait ---

  std::optional<Instant> deadline(std::optional<Clock::duration> maintenance) const {
    const Instant now = Clock::now();
    std::optional<Instant> at;
    if (maintenance) earliest(at, now + *maintenance);
    if (dirty_) earliest(at, last_publish_ + (focused_ ? kFocusedPublishInterval : kPublishInterval));
    earliest(at, metadata_retry_);
    if (activity_.output && output_at_) earliest(at, *output_at_ + kActivityWindow);
    if (pty_.closing_since()) earliest(at, *pty_.closing_since() + kCloseStep);
    if (pty_.prompt_text()) earliest(at, std::min(pty_.prompt_text()->deadline, now + kPromptTextStep));
    if (!pty_.exit() && pty_.pidfd() < 0) earliest(at, now + kExitPollStep);
    return at;
  }

  Emulator &emulator_;
  PtyProcess &pty_;
  OwnerInputs &in_;
  SessionShared &shared_;

  TerminalActivity activity_;
  std::optional<Instant> typed_at_;
  std::optional<Instant> output_at_;
  std::optional<Instant> exited_at_;
  std::optional<Instant> metadata_retry_;
  Instant last_publish_;
  std::uint64_t input_count_ = 0;
  std::uint64_t echo_mark_ = 0;
  bool exit_reported_ = false;
  bool dirty_ = false;
  bool focused_ = false;
  bool was_viewed_ = false;
  bool stripped_ = true; // so that a first viewer gets a publication of its own
  bool read_any_ = false;
  bool exited_now_ = false;
  bool closed_ = false;
};

} // namespace

core::Result<bool> feed_output(Emulator &emulator, PtyProcess &pty) {
  if (pty.output_ended()) return false;
  char buffer[16384];
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(pty.master(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (errno != EIO) return core::Error::from_errno(errno).context("read PTY output");
    }
    if (n <= 0) { // end of output: zero bytes, or EIO once every slave end is closed
      pty.set_output_ended();
      break;
    }
    emulator.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
    total += static_cast<std::size_t>(n);
    if (total >= kOutputPerTurn) break;
  }
  return total != 0;
}

asio::awaitable<core::Status> run_session(Emulator &emulator, PtyProcess &pty,
                                          OwnerInputs &inputs) {
  Owner owner(emulator, pty, inputs);
  co_return co_await owner.run();
}

PublishedRef publish_snapshot(TerminalSnapshot snapshot) {
  auto published = std::make_shared<Published>();
  published->snapshot = std::make_shared<const TerminalSnapshot>(std::move(snapshot));
  return published;
}

} // namespace terminal_host::sessions
