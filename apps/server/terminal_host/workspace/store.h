#pragma once
// The host's one saved workspace. The committed version is published on a latest-value channel,
// so any thread reads it without waiting; one change at a time goes through the update lock
// (copy, apply, commit only when changed); a commit validates the document and replaces
// "workspace.json" atomically before anyone can see the new version.
//
//   auto store = TRY(WorkspaceStore::open(state_dir / "workspace.json"));
//   TRY(store->update([&](WorkspaceState& ws) { ws.insert_terminal(record); return ok(); }));
//   auto rx = store->subscribe();   // rx.get()->event_for(unknown_blocks, tabs)
//
// Blocking: update and the recording operations write and flush up to 4 MiB. From a coroutine
// on the event loop, use update_on() with the blocking pool's executor.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/watch.h"
#include "core/error/result.h"
#include "core/events/framed_once.h"
#include "core/workspace/workspace_state.h"

namespace terminal_host::workspace {

using core::workspace::WorkspaceState;

// A file is at most this large when it is read and when a commit writes it.
inline constexpr std::size_t kMaxWorkspaceBytes = 4194304;

// One committed version, never changed once built: the document that clients reading everything
// are sent, and the copies for clients of older builds, each made at most once per version.
class PublishedWorkspace {
public:
  explicit PublishedWorkspace(WorkspaceState state);

  const WorkspaceState& state() const { return *state_; }
  const std::shared_ptr<const WorkspaceState>& document() const { return state_; }
  // The document for a connection with these Hello flags: the published one, or the converted
  // copy when some tab differs for such a client.
  std::shared_ptr<const WorkspaceState> event_for(bool unknown_blocks, bool tabs) const;
  // The encoded frames of the Workspace event carrying that document: filled by the first
  // connection that sends it, then the same bytes for every other.
  const std::shared_ptr<core::shared::FramedOnce>& frames_for(bool unknown_blocks,
                                                              bool tabs) const;

private:
  struct Slot {
    std::once_flag filled;
    std::shared_ptr<const WorkspaceState> copy; // null: the published document serves
    std::shared_ptr<core::shared::FramedOnce> frames = std::make_shared<core::shared::FramedOnce>();
  };
  const Slot* slot_for(bool unknown_blocks, bool tabs) const;
  std::shared_ptr<const WorkspaceState> state_;
  std::shared_ptr<core::shared::FramedOnce> frames_ = std::make_shared<core::shared::FramedOnce>();
  mutable std::array<Slot, 3> slots_;
};

using Published = std::shared_ptr<const PublishedWorkspace>;

class WorkspaceStore {
public:
  // Opens the file (none: memory only). A missing file gives the empty workspace; an older
  // version is kept beside it as "workspace.v{N}.json" and rewritten in the current form at once.
  static core::Result<std::shared_ptr<WorkspaceStore>>
  open(std::optional<std::filesystem::path> path);

  // --- reading, never waiting for the update lock
  Published published() const;
  WorkspaceState snapshot() const { return published()->state(); }
  template <class F> decltype(auto) read(F&& f) const { return f(published()->state()); }
  // Woken at every publication; a late receiver sees only the newest version.
  core::async::WatchReceiver<Published> subscribe() const { return publication_.subscribe(); }
  const std::optional<std::filesystem::path>& path() const { return path_; }

  // --- changing
  // The update lock: held by whoever changes the workspace, up to the end of its commit.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(update_); }
  // Raises the revision, validates, writes and publishes. The caller holds lock(). A failure
  // leaves the published version as it was.
  core::Result<Published> commit(WorkspaceState state);

  // While frozen every commit is refused ("the saved workspace is frozen while the host is
  // upgraded"): a live upgrade hands the file to the next daemon, and neither may overwrite the
  // other's writes. freeze() waits for a commit under way; thaw() gives the hand-over up.
  void freeze();
  void thaw();
  bool frozen() const { return frozen_.load(); }
  // Once its host has stopped: every commit from here on is refused ("the saved workspace is
  // closed: its host has stopped"), so nothing reaches the state folder after the stop, whoever
  // still holds the store. Waits for a commit under way.
  void close();

  using Change = std::function<core::Status(WorkspaceState&)>;
  // Applies `change` to a copy of the published document under the update lock and commits it
  // when it differs. Gives the resulting document (the unchanged one when nothing changed).
  core::Result<WorkspaceState> update(const Change& change);
  // update() run on `blocking` (the blocking pool), for callers on the event loop.
  boost::asio::awaitable<core::Result<WorkspaceState>> update_on(boost::asio::any_io_executor blocking,
                                                                 Change change);

  // Records a terminal's folder, foreground program and that program's session. Nothing is
  // written when the terminal has no record or the record already holds the value. A folder that
  // is not valid UTF-8 is not recorded (the previous value stays).
  core::Status update_terminal_cwd(std::uint64_t terminal_id, std::string_view folder);
  core::Status update_terminal_program(std::uint64_t terminal_id,
                                       std::optional<std::vector<std::string>> argv);
  core::Status update_terminal_session(std::uint64_t terminal_id, std::string session);

  WorkspaceStore(std::optional<std::filesystem::path> path, WorkspaceState state);

private:
  // Checks the published record, then again under the lock, and commits `set` on a copy.
  using Holds = std::function<bool(const core::workspace::TerminalRecord&)>;
  using Set = std::function<void(core::workspace::TerminalRecord&)>;
  core::Status record(std::uint64_t terminal_id, const Holds& holds, const Set& set);
  void publish(WorkspaceState state);

  std::optional<std::filesystem::path> path_;
  core::async::WatchSender<Published> publication_;
  std::mutex update_;
  std::atomic<bool> frozen_{false};
  std::atomic<bool> closed_{false};
};

} // namespace terminal_host::workspace
