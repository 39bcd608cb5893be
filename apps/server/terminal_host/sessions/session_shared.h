#pragma once
// What a terminal's owner shares with the rest of the host: the published replica, the flags and
// cells the session manager's handle (SessionTask) and the owner both touch, and the links from
// the owner to the host around it (clipboard and lifecycle broadcasts, catalog, attention, the
// close of a completed command block).
//
// Names the session manager uses for the same things: a new terminal's origin `New` is what the
// manager's creation calls `Fresh`; a handed-over terminal (`HandedOver`) is `Adopted` there.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "apps/server/terminal_host/sessions/published.h"
#include "apps/server/terminal_host/sessions/terminal_handoff/terminal_handoff.h"
#include "core/async/broadcast.h"
#include "core/async/watch.h"
#include "core/shared/catalog.h"
#include "core/terminal/clipboard.h"
#include "core/terminal/lifecycle.h"
#include "core/terminal/program_status.h"
#include "core/terminal/snapshot.h"

namespace terminal_host::sessions {

using Instant = std::chrono::steady_clock::time_point;

// One terminal's published replica state. The owner builds it from a snapshot alone; encoded
// frames and the history tail are added by its readers (replicas), never by the owner.
struct Published {
  std::shared_ptr<const core::terminal::TerminalSnapshot> snapshot;
  // Frames and the history tail its viewers share (published.h).
  published::Caches caches;
};
using PublishedRef = std::shared_ptr<const Published>;
using ReplicaSender = core::async::WatchSender<PublishedRef>;
using ReplicaReceiver = core::async::WatchReceiver<PublishedRef>;

PublishedRef publish_snapshot(core::terminal::TerminalSnapshot snapshot);

// The stop of a terminal's program: requested by the session manager, done once the owner has
// carried it out (the terminal stays, showing its end).
struct RetainedStop {
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> stop_done{false};
};

// Inputs the session manager accepted, and the last of them the owner saw echoed.
struct InputCounts {
  std::atomic<std::uint64_t> accepted{0};
  std::atomic<std::uint64_t> echoed{0};
};

struct SessionShared {
  std::atomic<bool> close_requested{false};
  // When the close was asked (steady clock ticks), set before close_requested: the process-table
  // scan of the shell's session may be one that started since then, shared with the terminals
  // closed at the same time.
  std::atomic<Instant::rep> close_asked{0};
  RetainedStop retained_stop;
  std::atomic<bool> release_startup{false};
  std::atomic<bool> parked{false};
  // Set once the terminal is in the published catalog: until then no attention, no Exited event
  // and no close of a completed block.
  std::atomic<bool> events_enabled{false};
  std::atomic<std::uint32_t> shell_pid{0};
  std::atomic<std::uint32_t> foreground_pid{0};
  InputCounts inputs;
  // Viewers of the replica; the owner keeps the checkpoint text only while there is one.
  std::atomic<std::uint32_t> viewers{0};

  std::mutex group_mutex;
  core::shared::SessionGroup group;

  // A live upgrade's request to hand the terminal over, taken by the owner at its next turn.
  std::mutex handoff_mutex;
  std::optional<terminal_handoff::HandoffRequest> handoff;
  std::optional<terminal_handoff::PreviewRequest> preview;

  void ask_close(Instant asked = std::chrono::steady_clock::now()) {
    close_asked.store(asked.time_since_epoch().count());
    close_requested.store(true);
  }
  std::optional<Instant> close_asked_at() const {
    const Instant::rep ticks = close_asked.load();
    if (!close_requested.load() || ticks == 0) return std::nullopt;
    return Instant(Instant::duration(ticks));
  }
};

class TerminalStateStore;
class FolderVisits;
class HistoryArchive;
class SavedScrollback;

using ClipboardBroadcast =
    core::async::Broadcast<std::shared_ptr<const core::terminal::ClipboardWrite>>;
using LifecycleBroadcast = core::async::Broadcast<core::terminal::TerminalLifecycle>;

// The owner's links to the host around it; each may be empty (nothing is sent).
struct OwnerLinks {
  std::shared_ptr<ClipboardBroadcast> clipboard;
  std::shared_ptr<LifecycleBroadcast> lifecycle;
  // Republishes the session catalog (the manager's refresh_catalog).
  std::function<void()> refresh_catalog;
  // Republishes the catalog for metadata changes at most once a second; the instant to retry
  // at when it was too early.
  std::function<std::optional<Instant>()> publish_catalog_metadata;
  // A bell (no attention) or a program's attention request, with the instant it was seen.
  std::function<void(std::uint64_t session_id,
                     std::optional<core::terminal::program_status::Attention>, Instant)>
      attention;
  // Asks the manager to close the terminal block once its command has completed.
  std::function<void(std::uint64_t session_id)> close_command_block;
  // Where the owner saves the terminal's folder, program, completion and final screen.
  std::shared_ptr<TerminalStateStore> state_store;
  std::shared_ptr<FolderVisits> folder_visits;
  std::shared_ptr<HistoryArchive> archive;
  // Where a live terminal's screen and scrollback are kept for the next start; none keeps nothing.
  std::shared_ptr<const SavedScrollback> scrollback;
  // Asks for the terminal's places to be sampled now (a try-send on the git-places channel).
  std::function<void(std::uint64_t session_id)> request_places;
};

} // namespace terminal_host::sessions
