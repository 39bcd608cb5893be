#pragma once
// ActivityTracker: a terminal's TerminalActivity as its owner keeps it turn by turn: whether a
// program is writing output now (true for 1.5 s after output that was not the echo of typing),
// the progress the shell or a program reported, and whether the last command failed.

#include <chrono>
#include <optional>
#include <vector>

#include "core/terminal/activity.h"
#include "core/terminal/program_status.h"
#include "terminal-engine/signals.h"

namespace terminal_host::sessions {

class ActivityTracker {
public:
  using Instant = std::chrono::steady_clock::time_point;

  // Output counts as activity for this long.
  static constexpr std::chrono::milliseconds kWindow{1500};
  // Output this soon after a keystroke is its echo, not activity.
  static constexpr std::chrono::milliseconds kEchoWindow{250};

  // Progress and the failed mark carried over from a handed-over terminal.
  explicit ActivityTracker(const core::terminal::TerminalActivity &carried = {});

  // A key, text or paste input was accepted.
  void typed(Instant now) { typed_at_ = now; }
  // Output was read this turn: it counts only for a current program on the primary screen and
  // when not right after typing.
  void output(Instant now, bool has_program, bool primary_screen);

  // What the shell's signals of one turn mean for foreground sampling.
  struct Ended {
    bool command_ended = false;
    bool killed = false; // the last command ended by SIGHUP, SIGKILL or SIGTERM
  };
  // Folds the turn's signals in. While a program reports its own status (`program_reports`)
  // progress signals are skipped and any progress is cleared. True when the activity changed.
  bool apply(const std::vector<terminal_engine::signals::Signal> &signals, bool program_reports,
             Ended &ended);
  // Updates the output flag for `now`; true when it changed.
  bool refresh(Instant now);
  // When the output flag drops; none while it is clear.
  std::optional<Instant> expires_at() const;
  // The foreground program changed: its progress and output no longer stand.
  void program_changed();

  const core::terminal::TerminalActivity &activity() const { return activity_; }

private:
  std::optional<Instant> typed_at_;
  std::optional<Instant> output_at_;
  core::terminal::TerminalActivity activity_;
};

// Whether two program-status snapshots differ in what the catalog's summary shows.
bool summary_changed(const core::terminal::program_status::Status *before,
                     const core::terminal::program_status::Status *after);

// Whether a program's own status reports supersede the shell's progress: a report arrived and
// no full reset came after it.
bool program_reports(const core::terminal::program_status::Status *status);

} // namespace terminal_host::sessions
