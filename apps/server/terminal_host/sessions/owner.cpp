#include "apps/server/terminal_host/sessions/owner.h"

#include <functional>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/server/terminal_host/sessions/activity/activity_tracker.h"
#include "apps/server/terminal_host/sessions/activity/attention_rate.h"
#include "apps/server/terminal_host/sessions/dump_copy.h"
#include "apps/server/terminal_host/sessions/log.h"
#include "apps/server/terminal_host/sessions/memory_release.h"
#include "apps/server/terminal_host/sessions/output_pace.h"
#include "apps/server/terminal_host/sessions/parking.h"
#include "apps/server/terminal_host/sessions/process_table.h"
#include "apps/server/terminal_host/sessions/state_writes.h"
#include "apps/server/terminal_host/sessions/terminal_handoff/terminal_handoff.h"
#include "core/text/fit_text.h"

namespace terminal_host::sessions {

namespace asio = boost::asio;
using core::terminal::TerminalActivity;
using core::terminal::TerminalSnapshot;
using terminal_engine::Emulator;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kCloseStep = 250ms;
constexpr auto kPromptTextStep = 50ms;
constexpr auto kExitPollStep = 5ms;
// Foreground samples owed after input or output, and their spacing.
constexpr std::uint32_t kSamplesAfterActivity = 4;
constexpr auto kSampleSpacing = 500ms;
// Finished histories are saved again at most this often.
constexpr auto kHistorySpacing = 1s;

// Retries of a save that failed: 1 s, then twice as long each time, at most a minute.
class Backoff {
public:
  Clock::duration next() {
    const Clock::duration delay = delay_;
    delay_ = std::min<Clock::duration>(delay_ * 2, std::chrono::minutes(1));
    return delay;
  }
  void reset() { delay_ = 1s; }

private:
  Clock::duration delay_ = 1s;
};

void earliest(std::optional<Instant> &deadline, std::optional<Instant> candidate) {
  if (candidate && (!deadline || *candidate < *deadline)) deadline = candidate;
}

class Owner {
public:
  Owner(std::optional<Emulator> &slot, PtyProcess &pty, OwnerInputs &in)
      : slot_(slot), pty_(pty), in_(in), shared_(*in.shared), activity_(in.handover_activity),
        park_delay_(in.park_delay) {
    last_publish_ = Clock::now();
    last_sample_ = last_publish_;
    last_history_save_ = last_publish_;
    last_activity_ = last_publish_;
    last_scrollback_keep_ = last_publish_;
    kept_revision_ = in_.revision;
    // A terminal handed over after its shell ended was announced by the previous daemon.
    exit_reported_ = pty_.child().adopted && pty_.exit().has_value();
  }

  asio::awaitable<core::Status> run() {
    for (;;) {
      if (parked_) {
        auto unparked = unpark();
        if (!unparked.ok()) {
          // The record stays, and with it the screen and scrollback: a later try may succeed.
          // Only a close, which keeps nothing, ends the terminal now.
          if (shared_.close_requested.load()) {
            co_return std::move(unparked).error().context("unpark a terminal");
          }
          const auto delay = unpark_backoff_.next();
          kLog.warn("could not unpark a terminal; trying again session_id={} delay_ms={} error={}",
                    in_.id, std::chrono::duration_cast<std::chrono::milliseconds>(delay).count(),
                    unparked.error().report());
          CO_TRY_AWAIT(stay_parked(Clock::now() + delay));
          continue;
        }
        unpark_backoff_.reset();
        last_activity_ = Clock::now();
      }
      turn_until_ = ThreadCpuClock::now() + kTurnTime;
      if (auto preview = take_preview()) answer_preview(std::move(*preview));
      std::optional<terminal_handoff::HandoffRequest> handoff = take_handoff();
      const bool stop_requested = shared_.retained_stop.stop_requested.load();
      if (shared_.close_requested.load() ||
          (stop_requested && !shared_.retained_stop.stop_done.load())) {
        pty_.begin_close(shared_.close_asked_at());
      }
      if (handoff) {
        if (!pty_.closing_since() && !in_.commands.pause_keys()) {
          // Commands first: the request is taken again once they are served.
          put_back(std::move(*handoff));
        } else if (co_await hand_over(std::move(*handoff))) {
          co_return core::ok();
        }
      }
      if (pty_.startup_pending() && shared_.release_startup.load() && !pty_.closing_since()) {
        pty_.release_startup();
        if (in_.recording) in_.recording->begin();
      }
      bool more_commands = false;
      if (!pty_.closing_since()) {
        auto drained = drain_commands();
        if (!drained.ok()) co_return std::move(drained).error();
        more_commands = *drained;
      }
      if (dump_) {
        // The copy's slices go between the thread's other terminals' turns; then this turn goes
        // on, its time counted afresh, so that output is read however often dumps come.
        auto dump = std::move(*dump_);
        dump_.reset();
        co_await answer_dump(*slot_, std::move(dump));
        turn_until_ = ThreadCpuClock::now() + kTurnTime;
      }
      co_await sample_foreground();

      auto output = output_step();
      if (!output.ok()) co_return std::move(output).error();
      // Kept for the rest of the turn: attention is observed and delivered against it.
      const auto status = slot_->program_status();
      Instant now = Clock::now();
      observe_attention(now, status.get());
      announce_exit();
      if (closed_) dirty_ = true;
      if (completion_wanted() && completion_due(now)) dirty_ = true;

      const bool viewed = shared_.viewers.load() > 0;
      const bool viewer_returned = viewed && stripped_;
      if (was_viewed_ && !viewed && !stripped_ && !pty_.exit()) {
        // Nobody reads the checkpoint text now: neither it nor the pages kept for it.
        slot_->set_page_cache(false);
        publish_without_checkpoint();
        trim_.ask();
      }
      trim_.give_back_if_due(now);
      was_viewed_ = viewed;

      const auto attention_due = attention_.deadline();
      if ((dirty_ || viewer_returned) &&
          (now - last_publish_ >= publish_gap() || exited_now_ || viewer_returned || closed_ ||
           (attention_due && *attention_due <= now))) {
        CO_TRY_AWAIT(publish(viewed));
        now = Clock::now();
      }
      deliver_attention(now, status.get());
      keep_scrollback_when_due(now, viewed);
      if (metadata_retry_ && *metadata_retry_ <= now) {
        metadata_retry_.reset();
        if (in_.links.publish_catalog_metadata)
          metadata_retry_ = in_.links.publish_catalog_metadata();
      }
      co_await save_history_when_due();

      if (closed_ && pty_.closing_since()) {
        co_await last_completion_attempt();
        co_return core::ok();
      }
      if (pty_.exit() && !shared_.retained_stop.stop_requested.load() &&
          shared_.events_enabled.load() && in_.links.close_command_block) {
        in_.links.close_command_block(in_.id);
      }
      if (more_commands && !pty_.closing_since()) {
        // The thread's other terminals first.
        const asio::any_io_executor executor = co_await asio::this_coro::executor;
        co_await asio::post(executor, asio::use_awaitable);
        continue;
      }

      std::optional<Instant> park_at;
      if (!quiet()) {
        last_activity_ = Clock::now();
      } else if (Clock::now() - last_activity_ >= park_delay_) {
        if (park()) {
          keep_parked_scrollback();
          CO_TRY_AWAIT(stay_parked());
          continue;
        }
        park_at = last_activity_ + park_delay_;
      } else {
        park_at = last_activity_ + park_delay_;
      }

      const std::optional<Clock::duration> maintenance = slot_->idle_maintenance();
      if (slot_->take_compacted()) trim_.ask();
      std::optional<Instant> wake = deadline(maintenance);
      earliest(wake, park_at);
      // Input ends the gather: what the program answers (an echo) is read as soon as it comes.
      const bool gathering =
          gather_until_ && *gather_until_ > Clock::now() && input_count_ == input_read_;
      if (gathering) earliest(wake, gather_until_);
      gathered_ = gathering;
      CO_TRY_AWAIT(in_.commands.wait(wake, pty_, !gathering));
    }
  }

private:
  // --- commands ---

  // At most 32 commands, and none once the turn's time is up; true when either budget ran out
  // (the next turn starts as soon as the thread's other terminals had theirs). A Dump ends the
  // drain: it is answered (`dump_`) before any later command.
  core::Result<bool> drain_commands() {
    for (std::size_t n = 1;; ++n) {
      if (n > kCommandsPerTurn || (n > 1 && ThreadCpuClock::now() >= turn_until_)) return true;
      auto taken = in_.commands.take();
      if (!taken.command) {
        if (taken.closed) pty_.begin_close(shared_.close_asked_at());
        return false;
      }
      TRY(apply(std::move(*taken.command)));
      if (dump_) return true;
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
            activity_.typed(Clock::now());
          }
        },
        input.input_event());
    const std::uint64_t offset_before = slot_->terminal().scrollbar().offset;
    auto bytes =
        std::visit([this](const auto &event) { return slot_->encode_input(event); }, input.event);
    if (!bytes.ok()) return refuse(std::move(bytes).error().context("encode terminal input"));
    if (bytes->size() > input.reservation.amount()) {
      return refuse(core::Error("encoded input exceeded reservation"));
    }
    if (auto queued = pty_.enqueue(*bytes, std::move(input.reservation)); !queued.ok()) {
      return refuse(std::move(queued).error());
    }
    ++input_count_;
    sample_countdown_ = kSamplesAfterActivity;
    if (!pty_.number_newest(input_count_)) pty_.set_written_input(input_count_);
    if (slot_->terminal().scrollbar().offset != offset_before) dirty_ = true;
    return core::ok();
  }

  core::Status apply(SessionCommand::Resize &resize) {
    if (pty_.exit()) return core::ok();
    // A size the emulator refuses changes nothing, not even the PTY.
    if (auto resized = slot_->resize(resize.size); !resized.ok()) {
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
    if (auto selected = slot_->selection_event(select.view, select.event); !selected.ok()) {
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

  // Answered once the drain ends, its copy made in slices (answer_dump).
  core::Status apply(SessionCommand::Dump &dump) {
    dump_.emplace(std::move(dump));
    return core::ok();
  }

  // --- output ---

  core::Status output_step() {
    const std::uint64_t echo_candidate = pty_.written_input();
    const bool closing = pty_.closing_since().has_value();
    // While the program's pace allows a gather, a turn stops at the first read that finds the
    // kernel's buffer nearly empty. A flood is read on until nothing is left (or the turn's cap),
    // as a bare drain reads it: a turn of its own for each small read costs more than the read.
    const bool may_gather = pace_.gather().has_value();
    bool caught_up = false;
    std::size_t bytes = 0;
    read_any_ = TRY(feed_output(*slot_, pty_, recording(), may_gather ? &caught_up : nullptr,
                                &bytes, turn_until_));
    if (!may_gather) caught_up = bytes < kOutputPerTurn && !pty_.has_held_output();
    if (read_any_) pace_.read(Clock::now(), bytes, gathered_);
    // A program that writes more slowly than it is read is read again once its output has had
    // a moment to gather, not at each of its writes (see OutputPace). Output that follows input
    // may be its echo: the next is read as soon as it comes, so that typing stays quick.
    gather_until_.reset();
    if (read_any_ && caught_up && input_count_ == input_read_) {
      if (const auto gather = pace_.gather()) gather_until_ = Clock::now() + *gather;
    }
    if (read_any_) input_read_ = input_count_;
    if (!closing) TRY(pty_.write_at_prompt(read_any_));
    exited_now_ = TRY(pty_.poll_exit());
    if (exited_now_) {
      exited_at_ = Clock::now();
      kLog.debug("A terminal's shell ended session_id={} exit_code={} signal={}", in_.id,
                 pty_.exit()->code ? std::to_string(*pty_.exit()->code) : "none",
                 pty_.exit()->signal ? std::to_string(*pty_.exit()->signal) : "none");
      read_any_ |= TRY(feed_output(*slot_, pty_, recording(), nullptr, nullptr, turn_until_));
    }

    // Terminal output never ends the terminal: replies that find no room are dropped.
    if (auto queued = pty_.queue_replies(slot_->take_replies()); !queued.ok()) {
      kLog.debug("drop terminal replies session_id={} error={}", in_.id, queued.error().report());
    }
    for (auto &write : slot_->take_clipboard_writes()) {
      if (in_.links.clipboard) {
        in_.links.clipboard->send(
            std::make_shared<const core::terminal::ClipboardWrite>(std::move(write)));
      }
    }
    if (!pty_.closing_since() && !pty_.exit()) TRY(pty_.flush_input());
    if (exited_now_) dirty_ = true;

    closed_ = TRY(pty_.finish_close());
    if (closed_) {
      // The last of its output, whatever the turn's time: the terminal may end with this turn.
      read_any_ |= TRY(feed_output(*slot_, pty_, recording()));
      if (shared_.retained_stop.stop_requested.load() && !shared_.close_requested.load()) {
        pty_.end_stop(); // a stop: the terminal stays, showing its end
      }
    }

    const Instant now = Clock::now();
    if (read_any_) {
      dirty_ = true;
      echo_mark_ = echo_candidate;
      sample_countdown_ = kSamplesAfterActivity;
      if (completion_retained_) history_dirty_ = true;
      const bool primary = slot_->terminal().active_screen() == vt::ScreenKind::primary;
      activity_.output(now, in_.program.has_value(), primary);
    }
    ActivityTracker::Ended ended;
    const auto status = slot_->program_status();
    if (activity_.apply(slot_->take_signals(), program_reports(status.get()), ended)) {
      dirty_ = true;
    }
    if (ended.command_ended) {
      sample_now_ = true;
      killed_end_ = ended.killed;
    }
    if (exited_now_ || closed_) slot_->program_status_store().prompt();
    if (activity_.refresh(now)) dirty_ = true;
    if (pty_.exit() && shared_.shell_pid.load() != 0) {
      shared_.shell_pid.store(0);
      shared_.foreground_pid.store(0);
    }
    if (in_.recording) settle_recording(now, closing);
    return core::ok();
  }

  // --- a managed run's recording ---

  RunRecording *recording() { return in_.recording ? &*in_.recording : nullptr; }

  // Once the program has ended, the recording ends with the terminal's output, or without the
  // rest of it after a short wait. A program that ended while its terminal was being stopped or
  // closed was stopped.
  void settle_recording(Instant now, bool closing) {
    if (!pty_.exit()) return;
    if (!recording_exit_at_) {
      recording_exit_at_ = now;
      ended_by_close_ = closing;
    }
    const bool complete = pty_.output_ended();
    if (!complete && !closed_ && now - *recording_exit_at_ < kRecordingDrain) return;
    const core::workspace::TerminalCompletion state{
        ended_by_close_ ? core::workspace::TerminalCompletionKind::Stopped
                        : core::workspace::TerminalCompletionKind::Finished,
        pty_.exit()->code, pty_.exit()->signal};
    in_.recording->recorder().finish(complete, state);
    in_.recording.reset();
  }

  // --- attention ---

  // Bells and requests wait in the engine until the terminal is in the published catalog.
  void observe_attention(Instant now, const core::terminal::program_status::Status *status) {
    if (!shared_.events_enabled.load()) return;
    const bool bell = slot_->take_bell();
    attention_.observe(now, bell, slot_->take_program_attention(), status);
  }

  void deliver_attention(Instant now, const core::terminal::program_status::Status *status) {
    auto ready = attention_.take_ready(now, status);
    if (!ready) return;
    if (ready->attention && in_.links.refresh_catalog) {
      in_.links.refresh_catalog();
      metadata_retry_.reset();
    }
    if (in_.links.attention) in_.links.attention(in_.id, std::move(ready->attention), ready->at);
  }

  void announce_exit() {
    if (!pty_.exit() || exit_reported_ || pty_.closing_since() || !shared_.events_enabled.load()) {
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

  asio::awaitable<core::Status> publish(bool viewed) {
    if (dirty_) ++in_.revision;
    slot_->record_selection_frame(in_.revision);
    const bool exited = pty_.exit().has_value();
    const bool with_checkpoint = viewed || exited;
    // Checkpoints follow one another while someone views: unchanged pages are kept formatted.
    if (with_checkpoint) slot_->set_page_cache(true);
    const Instant started = Clock::now();
    auto built = slot_->snapshot_inner(with_checkpoint, false, keep_reading_);
    // What the program printed never ends its terminal: a screen whose checkpoint cannot be
    // made goes out without one, and the next publication, spaced by what this one cost, tries
    // again. Viewers keep what they were sent last meanwhile.
    const bool without_checkpoint = !built.ok() && with_checkpoint;
    if (!built.ok()) note_unpublished(built.error());
    if (without_checkpoint) built = slot_->snapshot_inner(false, false);
    publish_cost_ = Clock::now() - started;
    if (!built.ok()) {
      note_unpublished(built.error());
      last_publish_ = Clock::now();
      co_return core::ok();
    }
    if (!without_checkpoint) publish_failing_ = false;
    TerminalSnapshot snapshot = std::move(*built);
    // A viewer who finds no checkpoint is not served again until something changes.
    stripped_ = !with_checkpoint && !without_checkpoint;
    snapshot.session_id = in_.id;
    snapshot.revision = in_.revision;
    snapshot.exited = exited;
    snapshot.exit_code = exited ? pty_.exit()->code : std::nullopt;
    snapshot.program = exited ? std::nullopt : in_.program;
    snapshot.activity = exited ? TerminalActivity{} : activity_.activity();
    // The final screen reaches the watchers only once the completion is saved.
    if (completion_wanted() && completion_due(Clock::now())) co_await retain_completion(snapshot);

    bool summary = false;
    bool metadata_changed = false;
    in_.replica.borrow([&](const PublishedRef &current) {
      const TerminalSnapshot *old = current ? current->snapshot.get() : nullptr;
      summary = !old || old->exited != snapshot.exited || old->exit_code != snapshot.exit_code;
      metadata_changed = !old || old->title != snapshot.title || old->program != snapshot.program ||
                         old->size != snapshot.size ||
                         summary_changed(old->program_status.get(), snapshot.program_status.get());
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

    if (summary) {
      if (in_.links.refresh_catalog) in_.links.refresh_catalog();
    } else if (metadata_changed && !metadata_retry_) {
      metadata_retry_ = last_publish_;
    }
    co_return core::ok();
  }

  // Logged once until a publication succeeds again.
  void note_unpublished(const core::Error &error) {
    if (publish_failing_) return;
    publish_failing_ = true;
    kLog.warn("could not take a terminal's checkpoint; its screen is published without it "
              "session_id={} error={}",
              in_.id, error.report());
  }

  // --- completion and finished history ---

  // The shell has exited and its completion is not saved yet; a closed terminal gets none.
  bool completion_wanted() const {
    return pty_.exit() && !completion_retained_ && !shared_.close_requested.load() &&
           shared_.events_enabled.load();
  }
  bool completion_due(Instant now) const {
    return !completion_retry_at_ || *completion_retry_at_ <= now;
  }

  core::workspace::TerminalCompletion completion() const {
    return {shared_.retained_stop.stop_requested.load()
                ? core::workspace::TerminalCompletionKind::Stopped
                : core::workspace::TerminalCompletionKind::Finished,
            pty_.exit()->code, pty_.exit()->signal};
  }

  // Saves the completion and the final screen, and waits for the outcome. A completion that did
  // not reach the workspace is not saved: it is tried again later, or else a restart would run
  // the finished startup command once more.
  asio::awaitable<void> retain_completion(const TerminalSnapshot &snapshot) {
    const auto done = completion();
    auto saved = co_await retain_completed_terminal(in_.links.state_store, in_.links.archive,
                                                    in_.id, snapshot, done)
                     .recv();
    const Instant now = Clock::now();
    if (!saved || !saved->committed) {
      const auto delay = completion_backoff_.next();
      completion_retry_at_ = now + delay;
      kLog.warn("the completion of a finished terminal was not saved; trying again session_id={} "
                "delay_ms={}",
                in_.id, std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
      co_return;
    }
    completion_retained_ = true;
    completion_retry_at_.reset();
    completion_backoff_.reset();
    history_dirty_ = !saved->archived;
    last_history_save_ = now;
  }

  // A terminal closed while its completion waits for a retry gets one more try: its record may
  // outlive this daemon (a shutdown closes every terminal).
  asio::awaitable<void> last_completion_attempt() {
    if (!pty_.exit() || completion_retained_ || !completion_retry_at_) co_return;
    PublishedRef current = in_.replica.get();
    if (!current || !current->snapshot) co_return;
    completion_retry_at_.reset();
    co_await retain_completion(*current->snapshot);
  }

  // Output after the completion changed the final screen: archive it again, at most once a
  // second and only when the published replica is current.
  asio::awaitable<void> save_history_when_due() {
    if (!history_dirty_ || dirty_ || shared_.close_requested.load()) co_return;
    if (Clock::now() < last_history_save_ + history_delay_) co_return;
    PublishedRef current = in_.replica.get();
    if (!current) co_return;
    auto saved = co_await save_history(in_.links.archive, in_.id, current->snapshot).recv();
    last_history_save_ = Clock::now();
    if (saved && *saved) {
      history_dirty_ = false;
      history_backoff_.reset();
      history_delay_ = kHistorySpacing;
    } else {
      history_delay_ = history_backoff_.next();
    }
  }

  // --- foreground sampling ---

  // A few samples of the process table after input or output, 500 ms apart, and one at once
  // after a command ended: the shell's folder is saved when it changed, the foreground program
  // when two samples in a row agree.
  asio::awaitable<void> sample_foreground() {
    const Instant now = Clock::now();
    const bool due = sample_now_ || (sample_countdown_ > 0 && now >= last_sample_ &&
                                     now - last_sample_ >= kSampleSpacing);
    if (!due) co_return;
    if (sample_countdown_ > 0) --sample_countdown_;
    if (!pty_.exit()) {
      co_await sample_folder();
      co_await sample_program();
    }
    if (sample_now_) {
      sample_now_ = false;
      if (in_.links.request_places) in_.links.request_places(in_.id);
    }
    last_sample_ = now;
  }

  asio::awaitable<void> sample_folder() {
    auto folder = process_directory(static_cast<std::uint32_t>(pty_.pid()));
    if (!folder || (known_folder_ && same_folder(*known_folder_, *folder))) co_return;
    if (in_.links.state_store) {
      co_await save_working_folder(in_.links.state_store, in_.links.folder_visits, in_.id, *folder)
          .recv();
    }
    known_folder_ = std::move(folder);
  }

  asio::awaitable<void> sample_program() {
    auto foreground = pty_.foreground_process();
    const std::optional<std::uint32_t> pid =
        foreground ? std::optional(foreground->first) : std::nullopt;
    if (pid == seen_pid_ && pid != recorded_pid_) {
      recorded_pid_ = pid;
      shared_.foreground_pid.store(pid.value_or(0));
      auto argv = pid ? process_arguments(*pid) : std::nullopt;
      // A program ended by a signal keeps its place: a restart offers it again.
      if (argv || !killed_end_) {
        if (in_.links.state_store) {
          co_await save_program(in_.links.state_store, in_.id, std::move(argv)).recv();
        }
      }
      killed_end_ = false;
    }
    seen_pid_ = pid;

    std::optional<std::string> name =
        foreground ? std::optional(std::move(foreground->second)) : std::nullopt;
    bool changed = false;
    if (!name) {
      if (!seen_name_ && in_.program) {
        in_.program.reset();
        changed = true;
      }
      seen_name_.reset();
    } else if (name == seen_name_ && in_.program != name) {
      in_.program = std::move(name);
      changed = true;
    } else {
      seen_name_ = std::move(name);
    }
    if (changed) {
      activity_.program_changed();
      dirty_ = true;
    }
  }

  // The last viewer left: the replica drops its checkpoint text, which nobody reads now.
  // Never inlined, like the other steps with large locals: a coroutine's frame keeps room for
  // whatever it holds across a suspension for as long as the terminal lives.
  [[gnu::noinline]] void publish_without_checkpoint() {
    PublishedRef current = in_.replica.get();
    if (current && current->snapshot) {
      TerminalSnapshot stripped = *current->snapshot;
      stripped.checkpoint.reset();
      stripped.history_cut.reset();
      in_.replica.send(publish_snapshot(std::move(stripped)));
    }
    stripped_ = true;
  }

  // --- hand-over in a live upgrade ---

  std::optional<terminal_handoff::HandoffRequest> take_handoff() {
    std::lock_guard lock(shared_.handoff_mutex);
    return std::exchange(shared_.handoff, std::nullopt);
  }
  void put_back(terminal_handoff::HandoffRequest request) {
    {
      std::lock_guard lock(shared_.handoff_mutex);
      shared_.handoff = std::move(request);
    }
    in_.commands.queue()->wake.notify_one();
  }
  bool handoff_waiting() {
    std::lock_guard lock(shared_.handoff_mutex);
    return shared_.handoff.has_value() || shared_.preview.has_value();
  }
  std::optional<terminal_handoff::PreviewRequest> take_preview() {
    std::lock_guard lock(shared_.handoff_mutex);
    return std::exchange(shared_.preview, std::nullopt);
  }
  // The early export; the journal it starts ends with the hand-over, or breaks by itself at its
  // limit when none follows. An answer nobody waits for any more ends it at once.
  [[gnu::noinline]] void answer_preview(terminal_handoff::PreviewRequest request) {
    if (request.give_up) {
      (void)slot_->take_journal();
      request.reply.send(core::Error("the early export was given up"));
      return;
    }
    auto state = terminal_handoff::preview_terminal(in_.id, *slot_);
    const bool answered = state.ok();
    if (!request.reply.send(std::move(state)) && answered) (void)slot_->take_journal();
  }

  // Exports the terminal and waits for the decision; true once it was released to the new
  // daemon (the shell goes on there, untouched). Otherwise the terminal carries on here.
  asio::awaitable<bool> hand_over(terminal_handoff::HandoffRequest request) {
    auto exported = terminal_handoff::export_terminal(in_.id, in_.revision, pty_, *slot_,
                                                      in_.program, activity_.activity(),
                                                      recording(), request.previewed);
    const bool failed = !exported.ok();
    if (!request.reply.send(std::move(exported)) || failed) {
      resume_after_handoff();
      co_return false;
    }
    const auto decision = co_await request.decision.recv();
    if (decision == terminal_handoff::HandoffDecision::Release) {
      pty_.set_kill_on_drop(false);
      co_return true;
    }
    resume_after_handoff();
    co_return false;
  }
  void resume_after_handoff() {
    in_.commands.queue()->resume_keys();
    dirty_ = true;
  }

  // --- kept scrollback ---

  // Whether the screen and scrollback changed since they were last kept on disk. A terminal
  // whose shell ended is kept by its archive instead.
  bool scrollback_unkept() const {
    return in_.links.scrollback && kept_revision_ != in_.revision && !pty_.exit() &&
           !pty_.closing_since();
  }
  std::optional<Instant> scrollback_keep_due() const {
    if (!scrollback_unkept()) return std::nullopt;
    return last_scrollback_keep_ + in_.scrollback_spacing;
  }
  void keep_checkpoint(std::shared_ptr<const std::string> text) {
    sessions::keep_scrollback(in_.links.scrollback, in_.id, std::move(text));
    kept_revision_ = in_.revision;
    last_scrollback_keep_ = Clock::now();
  }

  // At most every spacing while it keeps changing, once what changed is published. A viewed
  // terminal's replica holds the text already; otherwise it is made here.
  [[gnu::noinline]] void keep_scrollback_when_due(Instant now, bool viewed) {
    const auto due = scrollback_keep_due();
    if (!due || *due > now || dirty_) return;
    std::shared_ptr<const std::string> text;
    if (viewed) {
      PublishedRef current = in_.replica.get();
      if (current && current->snapshot && current->snapshot->revision == in_.revision) {
        text = current->snapshot->checkpoint;
      }
    }
    if (!text) {
      auto built = slot_->snapshot_inner(true, false, keep_reading_);
      if (!built.ok()) {
        kLog.warn("could not take a terminal's checkpoint to keep session_id={} error={}", in_.id,
                  built.error().report());
        last_scrollback_keep_ = now; // tried again after the next spacing
        return;
      }
      text = std::move(built->checkpoint);
    }
    keep_checkpoint(std::move(text));
  }

  // A terminal that went quiet is kept as it was parked, without waiting for the spacing.
  [[gnu::noinline]] void keep_parked_scrollback() {
    if (!scrollback_unkept()) return;
    auto text = parked_->checkpoint();
    if (!text.ok()) {
      kLog.warn("could not read a parked checkpoint to keep session_id={} error={}", in_.id,
                text.error().report());
      return;
    }
    keep_checkpoint(std::move(*text));
  }

  // --- parking ---

  // Whether nothing would be lost or delayed if the emulator went away now.
  bool quiet() const {
    const bool exited = pty_.exit().has_value();
    return !read_any_ && !dirty_ && shared_.viewers.load() == 0 && !sample_now_ &&
           !history_dirty_ && !metadata_retry_ && !attention_.deadline() &&
           !activity_.expires_at() && (!exited || (completion_retained_ && pty_.output_ended())) &&
           !pty_.closing_since() && !pty_.startup_pending() && pty_.queued() == 0 &&
           !pty_.has_held_output() && (exited || pty_.pidfd() >= 0);
  }

  // Keeps the checkpoint and drops the emulator; false (logged) when it could not.
  [[gnu::noinline]] bool park() {
    auto parked = parking::Parked::park(*slot_);
    if (!parked.ok()) {
      kLog.warn("could not park a quiet terminal session_id={} error={}", in_.id,
                parked.error().report());
      last_activity_ = Clock::now();
      return false;
    }
    parked_.emplace(std::move(*parked));
    slot_.reset();
    publish_without_checkpoint();
    parking::give_back_unused_stack();
    shared_.parked.store(true);
    parked_at_ = Clock::now();
    return true;
  }

  // The parked wait: watches the shell, the commands and the viewers, serves a viewer the parked
  // checkpoint, and returns when the terminal must live again. After an error the emulator is
  // rebuilt before the error is returned. With `retry_at` (a restore failed), it returns at that
  // instant or for a close, and serves nothing before: the shell's output waits in the PTY.
  asio::awaitable<core::Status> stay_parked(std::optional<Instant> retry_at = std::nullopt) {
    parking::Trim parked_trim = parking::Trim::asked();
    bool checkpoint_shown = false;
    core::Status failed = core::ok();
    if (retry_at) {
      while (Clock::now() < *retry_at && !shared_.close_requested.load()) {
        std::optional<Instant> wake = retry_at;
        earliest(wake, parked_trim.due());
        co_await in_.commands.woken_until(wake);
        parked_trim.give_back_if_due(Clock::now());
      }
      co_return core::ok();
    }
    for (;;) {
      auto waited = co_await in_.commands.wait(parked_trim.due(), pty_);
      if (!waited.ok()) {
        failed = std::move(waited).error();
        break;
      }
      parked_trim.give_back_if_due(Clock::now());
      // A stop that was carried out leaves the terminal parked on its final screen.
      if (shared_.close_requested.load() || (shared_.retained_stop.stop_requested.load() &&
                                             !shared_.retained_stop.stop_done.load())) {
        break;
      }
      if (in_.commands.holds() || handoff_waiting()) break;
      auto taken = in_.commands.take();
      if (taken.command) {
        in_.commands.hold(std::move(*taken.command)); // served first once live again
        break;
      }
      if (taken.closed) break;
      auto ready = pty_.ready_now();
      if (!ready.ok()) {
        failed = std::move(ready).error();
        break;
      }
      if (*ready) {
        adapt_park_delay();
        break;
      }
      const bool viewed = shared_.viewers.load() > 0;
      if (viewed && !checkpoint_shown) {
        // Unparked instead when it cannot be read: a restore that fails too is tried again later.
        if (!publish_parked_checkpoint()) break;
        checkpoint_shown = true;
      } else if (!viewed && checkpoint_shown) {
        publish_without_checkpoint();
        parked_trim.ask();
        checkpoint_shown = false;
      }
    }
    if (failed.ok()) co_return core::ok();
    if (auto unparked = unpark(); !unparked.ok()) co_return unparked;
    co_return failed;
  }

  // Rebuilds the emulator from the parked record, then drops the record; a failed restore leaves
  // both as they were.
  [[gnu::noinline]] core::Status unpark() {
    auto restored = parked_->restore();
    if (!restored.ok()) return std::move(restored).error();
    slot_.emplace(std::move(*restored));
    parked_.reset();
    shared_.parked.store(false);
    return core::ok();
  }

  // A viewer of the parked terminal: the replica gets the parked checkpoint text. False (logged)
  // when it could not be read.
  [[gnu::noinline]] bool publish_parked_checkpoint() {
    auto text = parked_->checkpoint();
    if (!text.ok()) {
      kLog.warn("could not read a parked checkpoint session_id={} error={}", in_.id,
                text.error().report());
      return false;
    }
    PublishedRef current = in_.replica.get();
    TerminalSnapshot shown = current && current->snapshot ? *current->snapshot : TerminalSnapshot{};
    shown.checkpoint = std::move(*text);
    shown.history_cut = parked_->history_cut();
    in_.replica.send(publish_snapshot(std::move(shown)));
    return true;
  }

  // Output or the shell's end woke the terminal: soon after its park, it waits longer next time.
  void adapt_park_delay() {
    const Instant now = Clock::now();
    const auto elapsed = now > parked_at_ ? now - parked_at_ : Clock::duration::zero();
    park_delay_ = elapsed < 4 * park_delay_
                      ? std::min<Clock::duration>(2 * park_delay_, 8 * in_.park_delay)
                      : Clock::duration(in_.park_delay);
  }

  // --- publication pace ---

  Clock::duration publish_interval() const {
    return focused_ ? kFocusedPublishInterval : kPublishInterval;
  }

  // The shortest time between two publications: the interval, or while output keeps coming, a
  // multiple of what the last publication cost.
  Clock::duration publish_gap() const {
    const Clock::duration interval = publish_interval();
    if (!read_any_) return interval;
    const Clock::duration spaced =
        std::min<Clock::duration>(kPublishCostShare * publish_cost_, kMaxFloodPublishInterval);
    return std::max(interval, spaced);
  }

  // --- the wait ---

  std::optional<Instant> deadline(std::optional<Clock::duration> maintenance) const {
    const Instant now = Clock::now();
    std::optional<Instant> at;
    if (maintenance) earliest(at, now + *maintenance);
    // Output that stops for one interval ends a spaced wait: the screen it left goes out then.
    if (dirty_) earliest(at, std::min(last_publish_ + publish_gap(), now + publish_interval()));
    earliest(at, metadata_retry_);
    earliest(at, activity_.expires_at());
    // A deadline already past that gave nothing waits for the next change of the records.
    if (auto attention = attention_.deadline(); attention && *attention > now)
      earliest(at, attention);
    if (sample_countdown_ > 0) earliest(at, last_sample_ + kSampleSpacing);
    if (completion_wanted()) earliest(at, completion_retry_at_);
    if (history_dirty_) earliest(at, last_history_save_ + history_delay_);
    if (!dirty_) earliest(at, scrollback_keep_due());
    earliest(at, trim_.due());
    if (pty_.closing_since()) earliest(at, *pty_.closing_since() + kCloseStep);
    if (pty_.prompt_text())
      earliest(at, std::min(pty_.prompt_text()->deadline, now + kPromptTextStep));
    if (!pty_.exit() && pty_.pidfd() < 0) earliest(at, now + kExitPollStep);
    if (in_.recording && recording_exit_at_) earliest(at, *recording_exit_at_ + kRecordingDrain);
    return at;
  }

  std::optional<Emulator> &slot_;
  PtyProcess &pty_;
  OwnerInputs &in_;
  SessionShared &shared_;

  ActivityTracker activity_;
  AttentionRate attention_;
  std::optional<Instant> exited_at_;
  std::optional<Instant> metadata_retry_;
  Instant last_publish_;
  // How long the last publication took to build its snapshot.
  Clock::duration publish_cost_{};
  // The last publication could not take its checkpoint (logged once).
  bool publish_failing_ = false;
  // Between the pages of a publication's checkpoint the PTY's output is read ahead, so that a
  // fast program is not stopped by a full kernel buffer while the text is made. A failed read is
  // read again, and reported, by the next output step.
  const std::function<void()> keep_reading_ = [this] { (void)pty_.read_ahead(); };
  // When this turn's time is up (kTurnTime of the thread's CPU time).
  CpuInstant turn_until_;
  std::uint64_t input_count_ = 0;
  std::uint64_t echo_mark_ = 0;
  bool exit_reported_ = false;
  // Parking.
  Clock::duration park_delay_;
  Instant last_activity_;
  Instant parked_at_;
  std::optional<parking::Parked> parked_;
  Backoff unpark_backoff_;
  parking::Trim trim_;
  // The screen and scrollback kept on disk: the revision kept last, and when.
  std::uint64_t kept_revision_ = 0;
  Instant last_scrollback_keep_;
  // Completion and finished history (saved through the writer thread).
  bool completion_retained_ = false;
  std::optional<Instant> completion_retry_at_;
  Backoff completion_backoff_;
  bool history_dirty_ = false;
  Instant last_history_save_;
  Clock::duration history_delay_ = kHistorySpacing;
  Backoff history_backoff_;
  // Foreground sampling.
  std::uint32_t sample_countdown_ = kSamplesAfterActivity;
  bool sample_now_ = false;
  bool killed_end_ = false;
  Instant last_sample_;
  std::optional<std::filesystem::path> known_folder_;
  std::optional<std::uint32_t> seen_pid_;
  std::optional<std::uint32_t> recorded_pid_;
  std::optional<std::string> seen_name_;
  bool dirty_ = false;
  bool focused_ = false;
  // A Dump taken from the queue and not yet answered.
  std::optional<SessionCommand::Dump> dump_;
  bool was_viewed_ = false;
  bool stripped_ = true; // so that a first viewer gets a publication of its own
  bool read_any_ = false;
  // Until then the PTY's output is left to gather (see output_step), unless input comes.
  std::optional<Instant> gather_until_;
  // Whether the last wait left the output to gather.
  bool gathered_ = false;
  OutputPace pace_;
  // How many inputs had been taken when output was last read.
  std::uint64_t input_read_ = 0;
  bool exited_now_ = false;
  bool closed_ = false;
  // A managed run's recording: when its end was first seen, and whether a stop or close did it.
  std::optional<Instant> recording_exit_at_;
  bool ended_by_close_ = false;
};

} // namespace

void RunRecording::feed(std::string_view chunk) {
  if (!started_) return;
  while (!gate_echo_.empty() && !chunk.empty()) {
    if (chunk.front() != gate_echo_.front()) {
      gate_echo_ = {};
      break;
    }
    chunk.remove_prefix(1);
    gate_echo_.remove_prefix(1);
  }
  recorder_->record(chunk);
}

namespace {

void feed_chunk(Emulator &emulator, RunRecording *recording, std::string_view chunk) {
  if (recording) recording->feed(chunk);
  emulator.feed(chunk);
}

} // namespace

core::Result<bool> feed_output(Emulator &emulator, PtyProcess &pty, RunRecording *recording,
                               bool *caught_up, std::size_t *bytes,
                               std::optional<CpuInstant> until) {
  return pty.read_output([&](std::string_view chunk) { feed_chunk(emulator, recording, chunk); },
                         caught_up, bytes, until);
}

void feed_held_output(Emulator &emulator, PtyProcess &pty, RunRecording *recording) {
  while (pty.has_held_output()) {
    const std::string_view chunk = pty.held_output().substr(0, kOutputChunk);
    feed_chunk(emulator, recording, chunk);
    pty.drop_held_output(chunk.size());
  }
}

asio::awaitable<core::Status> run_session(std::optional<Emulator> &emulator, PtyProcess &pty,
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
