#pragma once
// Replicas: a client's local copies of a host's terminals, rebuilt from the host's replica
// frames (a Full checkpoint text, then Changes against the text held), with the local viewport,
// finds, view sizes and colour theme the client's windows ask for. One `Replicas` belongs to one
// replica worker thread (replica_worker.h) and is used there alone; `LimitCounts` is shared by
// all threads of one worker.
//
//   Replicas replicas(std::make_shared<LimitCounts>());
//   auto answer = replicas.process(std::move(event));   // Replica -> Snapshot, or the error
//   if (!answer.ok() && answer.error().find<NeedsSnapshot>()) ...;  // ask the host for a Full
//   auto typed = replicas.input(id, event);   // {local, snapshot}: forward unless local
//   replicas.set_view_size(id, size);  replicas.set_theme(theme);
//   auto wait = replicas.idle_maintenance();  // call again after *wait

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error/result.h"
#include "core/events/server_event.h"
#include "core/shared/replica_frame.h"
#include "core/terminal/input.h"
#include "core/terminal/snapshot.h"
#include "core/terminal/theme.h"
#include "terminal-engine/checkpoint_encoder.h"
#include "terminal-engine/emulator.h"

namespace terminal_engine {

// Counters shared by every thread of one worker: the limits hold over all of them, without a
// lock, and a refusal on one thread never waits for another.
struct LimitCounts {
  static constexpr std::size_t kMaxReplicas = 64;
  static constexpr std::size_t kMaxViewSizes = 1024;

  std::atomic<std::size_t> replicas{0};
  std::atomic<std::size_t> view_sizes{0};

  // Raises a counter unless it stands at `limit` already.
  static bool raise(std::atomic<std::size_t>& counter, std::size_t limit);
  static void lower(std::atomic<std::size_t>& counter, std::size_t by = 1);
};

struct Replica {
  Emulator emulator;
  // The metadata of the frame last applied, then of the snapshot last made: what the viewer
  // sees (its scroll offset above all).
  TerminalSnapshot snapshot;
  std::optional<core::terminal::HistoryCut> history_cut;
  // The checkpoint text held: the base of the next Change.
  std::string text;
  // The host terminal's size, at which the text is replayed.
  TerminalSize restore_size;
  bool color_origins_known = false;
  bool history_follows = false;
  // Rebuilt from the history tail only; the whole text is replayed when the scrollback is needed.
  bool history_deferred = false;

  core::Status ensure_history(const std::optional<TerminalTheme>& theme,
                              const std::optional<TerminalSize>& size);
  // Replays the whole held text at the host's size, with the colour origins and the theme.
  core::Status rebuild_whole(const std::optional<TerminalTheme>& theme);
};

class Replicas {
public:
  using Clock = std::chrono::steady_clock;
  // The scrollback a replica's emulator keeps.
  static constexpr std::size_t kScrollbackBytes = 4 * 1024 * 1024;

  explicit Replicas(std::shared_ptr<LimitCounts> limits, std::optional<TerminalTheme> theme = {},
                    std::uint64_t theme_generation = 0);
  Replicas(const Replicas&) = delete;
  Replicas& operator=(const Replicas&) = delete;
  // Gives its replicas and view sizes back to the shared limits.
  ~Replicas();

  // A host event: Replica is applied and answered with a Snapshot event (or the error);
  // Detached forgets the replica, Closed also its view size; every other event comes back as is.
  core::Result<core::shared::ServerEvent> process(core::shared::ServerEvent event);
  core::Result<TerminalSnapshot> apply(core::shared::replication::ReplicaFrame frame);
  void forget(std::uint64_t terminal_id);
  std::optional<TerminalSize> remove_view_size(std::uint64_t terminal_id);

  struct InputResult {
    // True when the replica carried the event out itself (viewport moves, finds); false for
    // events meant for the terminal's program, which the client forwards to the host.
    bool local = false;
    // The replica's new state, to be shown at once.
    std::optional<TerminalSnapshot> snapshot;
  };
  core::Result<InputResult> input(std::uint64_t terminal_id, const InputEvent& event);
  // A window's own size for the terminal; none returns to the host's size. A snapshot when a
  // replica exists and something changed.
  core::Result<std::optional<TerminalSnapshot>> set_view_size(std::uint64_t terminal_id,
                                                              std::optional<TerminalSize> size);
  // Re-renders every replica with the new theme, in ascending terminal id; nothing for the
  // theme already set.
  core::Result<std::vector<TerminalSnapshot>> set_theme(const TerminalTheme& theme);
  // One maintenance step of every replica; how long the thread may wait before the next.
  core::Result<std::optional<Clock::duration>> idle_maintenance();

  const Replica* replica(std::uint64_t terminal_id) const;
  std::uint64_t theme_generation() const { return theme_generation_; }

private:
  core::Result<TerminalSnapshot> replica_snapshot(Replica& replica, std::uint64_t terminal_id);
  std::optional<TerminalSize> view_size(std::uint64_t terminal_id) const;

  std::shared_ptr<LimitCounts> limits_;
  std::map<std::uint64_t, std::unique_ptr<Replica>> replicas_;
  std::map<std::uint64_t, TerminalSize> view_sizes_;
  std::optional<TerminalTheme> theme_;
  std::uint64_t theme_generation_;
};

} // namespace terminal_engine
