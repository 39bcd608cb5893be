#pragma once
// A terminal handed from this daemon to its replacement in a live upgrade, as its owner sees it.
// The old owner, asked through its handle's hand-over slot, pauses its key input, exports the
// terminal (its state, and duplicates of its PTY master and process descriptor), replies, and
// waits for the decision: Release ends the owner without touching the shell, Resume carries on
// where it stopped. The new daemon's task rebuilds the emulator from the state, adopts the shell
// and waits on the adoption gate before it writes the input that was still pending.
//
// The session manager's names for the same things: a handed-over terminal is `Adopted` there.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "apps/server/terminal_host/executions/adoption.h"
#include "apps/server/terminal_host/sessions/pty_process.h"
#include "core/async/oneshot.h"
#include "core/async/watch.h"
#include "core/executions/stream_availability.h"
#include "core/error/result.h"
#include "core/storage/unique_fd.h"
#include "core/terminal/activity.h"
#include "core/terminal/program_status.h"
#include "core/terminal/snapshot.h"
#include "terminal-engine/emulator.h"

namespace terminal_host::sessions {
class RunRecording;
}

namespace terminal_host::sessions::terminal_handoff {

// What a new daemon accepts of one handed-over terminal.
inline constexpr std::size_t kMaxCheckpoint = 16777216;
// A title's limit is the emulator's own: a terminal's title never exceeds it.
inline constexpr std::size_t kMaxTitle = core::terminal::TerminalSnapshot::kMaxTitle;
// The most output a terminal may write between its early export and the hand-over and still
// travel as those bytes alone; a terminal that wrote more is exported whole.
inline constexpr std::size_t kMaxJournal = 1048576;

// The fields in their hand-over order; the serialized form is the session manager's.
struct TerminalHandoffState {
  std::uint64_t id = 0;
  std::uint32_t pid = 0;
  std::uint64_t revision = 0;
  core::terminal::TerminalSize size;
  std::string checkpoint;
  std::string title;
  std::optional<core::terminal::ColorOrigins> color_origins;
  std::optional<std::string> program;
  std::optional<ShellExit> exited;
  std::string pending_input;
  bool startup_pending = false;
  bool root_is_command = false;
  std::optional<std::string> managed_run;
  std::optional<core::execution::StreamAvailability> managed_output;
  std::optional<std::uint64_t> managed_timeout_at_ms;
  std::optional<std::string> managed_collection_cwd;
  core::terminal::TerminalActivity activity;
  std::shared_ptr<const core::terminal::program_status::Status> program_status;
  std::string continuation;
  bool marks_default_cursor = true;
  // The unfinished sequence was too long for `continuation` (then empty): the new emulator
  // resumes inside one of this kind and drops its rest.
  std::optional<vt::DroppedSequence> dropped_sequence;
  // Present when the terminal was exported early (preview_terminal) and its emulator changed
  // since only by this output: the state is then the early one's checkpoint, which the new
  // daemon already rebuilt, plus these bytes; `checkpoint` and the fields derived from the
  // emulator are left empty.
  std::optional<std::string> journal;

  // The managed run it carries, as the runner adopts it.
  operator executions::TerminalRunHandoff() const {
    return {id, managed_run, managed_output, managed_timeout_at_ms, managed_collection_cwd};
  }
};

// The state with duplicates of the PTY master and of the shell's process descriptor (none when
// the shell has none); dropping it closes both. The receiving daemon may rebuild the emulator as
// soon as the state arrives (rebuild_emulator), while further terminals are still on their way.
struct TerminalHandoff {
  TerminalHandoffState state;
  storage::UniqueFd master;
  storage::UniqueFd pidfd;
  std::optional<terminal_engine::Emulator> rebuilt;
};

enum class HandoffDecision : std::uint8_t { Resume = 0, Release = 1 };

// What the session manager leaves in a terminal's hand-over slot. A decision channel closed
// without a value counts as Resume.
struct HandoffRequest {
  core::async::OneshotSender<core::Result<TerminalHandoff>> reply;
  core::async::OneshotReceiver<HandoffDecision> decision;
  // The new daemon holds this terminal's early export: the hand-over may carry the output since.
  bool previewed = false;
};

// What the session manager leaves in a terminal's preview slot while it still serves: the
// owner answers with its early export and keeps a journal of its output from then on.
// With `give_up`, the live upgrade that took the early export was given up instead: the owner
// ends the journal it keeps and answers with an error.
struct PreviewRequest {
  core::async::OneshotSender<core::Result<TerminalHandoffState>> reply;
  bool give_up = false;
};

// The new daemon's one decision for every adopted terminal and run: undecided, then yes or no;
// the first decision wins.
class GateInner final : public executions::AdoptionDecision {
public:
  GateInner();
  void decide(bool adopt) const;
  // Waits for the decision; a decision already taken returns at once.
  boost::asio::awaitable<bool> decided() const override;

private:
  core::async::WatchSender<std::optional<bool>> cell_;
};

// The new daemon's deciding handle on the shared gate: commit() adopts; dropping it uncommitted
// refuses, so a start that fails half-way lets go of every adopted terminal.
class AdoptionGate {
public:
  explicit AdoptionGate(std::shared_ptr<const GateInner> gate) : gate_(std::move(gate)) {}
  AdoptionGate(AdoptionGate &&) = default;
  AdoptionGate &operator=(AdoptionGate &&other) noexcept {
    if (this != &other) {
      refuse();
      gate_ = std::move(other.gate_);
    }
    return *this;
  }
  ~AdoptionGate() { refuse(); }

  void commit() && {
    if (gate_) gate_->decide(true);
    gate_.reset();
  }
  const std::shared_ptr<const GateInner> &gate() const { return gate_; }

private:
  void refuse() {
    if (gate_) gate_->decide(false);
    gate_.reset();
  }
  std::shared_ptr<const GateInner> gate_;
};

// The old owner's export: drains the output the PTY offers now (into the managed run's
// `recording` too, so its journal ends where the successor goes on), queues the emulator's
// replies as pending input (discarded when the shell has exited) and describes the terminal;
// with a recording, `managed_output` is its journal's end.
// With `previewed` and the emulator's journal unbroken since preview_terminal, the state carries
// that journal instead of a checkpoint; any journal is ended either way.
core::Result<TerminalHandoff> export_terminal(std::uint64_t id, std::uint64_t revision,
                                              PtyProcess &pty, terminal_engine::Emulator &emulator,
                                              const std::optional<std::string> &program,
                                              const core::terminal::TerminalActivity &activity,
                                              RunRecording *recording = nullptr,
                                              bool previewed = false);

// The early export, taken while the terminal still runs: the emulator's state as a hand-over
// describes it (id, size, checkpoint, title, colour origins, program status, continuation; no
// descriptors), and the emulator's journal started at that very state.
core::Result<TerminalHandoffState> preview_terminal(std::uint64_t id,
                                                   terminal_engine::Emulator &emulator);

// The new daemon's side of an early export: `emulator` (rebuilt from the early state) brought to
// the handed-over state by its journal, whose replies, clipboard writes, bells, signals and
// program attention were dealt with by the old daemon and are dropped here. With an empty
// journal the early checkpoint still describes the screen and becomes the state's checkpoint.
// Errors: "handed-over terminal exceeds its limits"; "terminal {} carried no journal".
core::Status catch_up(terminal_engine::Emulator &emulator, TerminalHandoffState &state,
                      std::string preview_checkpoint);

// The emulator a handed-over terminal's state describes. Errors: "handed-over terminal exceeds
// its limits" (checkpoint or title); the emulator's.
core::Result<terminal_engine::Emulator> rebuild_emulator(const TerminalHandoffState &state);

// The new daemon's side: the handed-over terminal checked, its emulator rebuilt into `emulator`
// (unless `rebuilt`: `emulator` is the one rebuild_emulator made of this state) and its shell
// adopted. The descriptors are closed on a failure, the shell never signalled.
struct AdoptedTerminal {
  std::unique_ptr<PtyProcess> pty;
  std::optional<std::string> program;
  std::uint64_t first_revision = 0;
  core::terminal::TerminalActivity activity;
  std::string pending_input;
  // The checkpoint the emulator was rebuilt from, when it describes the screen as it stands (a
  // text that predates cursor marks does not: the emulator presumed a cursor of its own), so the
  // first snapshot shows it rather than formatting the whole history once more.
  std::optional<std::string> checkpoint;
};
core::Result<AdoptedTerminal> adopt_terminal(terminal_engine::Emulator &emulator,
                                             TerminalHandoff handoff, std::uint64_t id,
                                             std::uint64_t pending_input_limit, bool watch_exit,
                                             bool rebuilt = false);

} // namespace terminal_host::sessions::terminal_handoff
