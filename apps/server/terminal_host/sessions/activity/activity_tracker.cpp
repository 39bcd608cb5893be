/*
 * Folds typing, output and shell signals into one activity value. Typing and output leave only
 * timestamps, and the output flag follows them at the next refresh(), so a caller has to run that
 * after output() or program_changed() to see the effect. The free functions judge program-status
 * snapshots.
 */
#include "apps/server/terminal_host/sessions/activity/activity_tracker.h"

namespace terminal_host::sessions {

namespace signals = terminal_engine::signals;

// The output flag is not carried: with output_at_ empty, refresh() would find no time to support
// it.
ActivityTracker::ActivityTracker(const core::terminal::TerminalActivity &carried) {
  activity_.progress = carried.progress;
  activity_.command_failed = carried.command_failed;
}

void ActivityTracker::output(Instant now, bool has_program, bool primary_screen) {
  if (!has_program || !primary_screen) return;
  // After typing at 1000 ms, output at 1250 ms is still echo and output at 1251 ms counts.
  if (typed_at_ && (now < *typed_at_ || now - *typed_at_ <= kEchoWindow)) return;
  output_at_ = now;
}

bool ActivityTracker::apply(const std::vector<signals::Signal> &turn, bool reports, Ended &ended) {
  // Comparing with the state before the whole turn means that a failure followed by a new
  // command's start in one turn reports no change if the mark was clear before.
  const core::terminal::TerminalActivity before = activity_;
  for (const signals::Signal &signal : turn) {
    if (const auto *end = std::get_if<signals::CommandEnded>(&signal)) {
      activity_.command_failed = end->exit_code && *end->exit_code != 0;
      ended.command_ended = true;
      // The shell's statuses for an end by SIGHUP, SIGKILL and SIGTERM.
      ended.killed = end->exit_code &&
                     (*end->exit_code == 129 || *end->exit_code == 137 || *end->exit_code == 143);
    } else if (std::holds_alternative<signals::CommandStarted>(signal)) {
      activity_.command_failed = false;
    } else if (!reports) {
      activity_.progress = std::get<signals::Progress>(signal).progress;
    }
  }
  if (reports) activity_.progress.reset();
  return activity_.command_failed != before.command_failed || activity_.progress != before.progress;
}

bool ActivityTracker::refresh(Instant now) {
  // The strict bound makes a refresh at exactly expires_at() clear the flag: output at 2000 ms
  // holds until 3500 ms.
  const bool output = output_at_ && (now < *output_at_ || now - *output_at_ < kWindow);
  if (output == activity_.output) return false;
  activity_.output = output;
  return true;
}

std::optional<ActivityTracker::Instant> ActivityTracker::expires_at() const {
  if (!activity_.output || !output_at_) return std::nullopt;
  return *output_at_ + kWindow;
}

void ActivityTracker::program_changed() {
  activity_.progress.reset();
  output_at_.reset();
}

bool summary_changed(const core::terminal::program_status::Status *before,
                     const core::terminal::program_status::Status *after) {
  if (!before || !after) return (before == nullptr) != (after == nullptr);
  // Equal revisions settle it without building either summary.
  if (before->revision == after->revision) return false;
  return before->summary() != after->summary();
}

bool program_reports(const core::terminal::program_status::Status *status) {
  return status && !status->reset;
}

} // namespace terminal_host::sessions
