/*
 * Keeps the workspace as an immutable published state and, when the store has a path, as a file.
 * `open` reads, upgrades and names the saved state; after that `update` and `record` copy the
 * current state under `update_`, change the copy and pass it to `commit`, which validates and
 * writes it before publishing. Readers take the published pointer without that lock and keep a
 * consistent state however many commits follow. Each published state also builds, on first demand,
 * reduced copies for builds that cannot take all of it.
 */
#include "apps/server/terminal_host/workspace/store.h"

#include <limits>

#include <fmt/format.h>

#include "client/storage/atomic_write.h"
#include "core/storage/file_io.h"
#include "core/host/blocking_call.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "core/text/fit_text.h"

namespace terminal_host::workspace {
namespace {

const core::log::Target kLog("terminal_host::workspace");

using core::Error;
using core::Result;
using core::Status;
using core::workspace::RunningProgram;
using core::workspace::TerminalRecord;

WorkspaceState empty_workspace() { return WorkspaceState{}; }

// The pretty text of a document to be written, within the file's size limit.
Result<std::string> file_text(const WorkspaceState& state) {
  // The size is measured on the pretty text, the form that reaches the disk, so a file written
  // here stays within the limit that `open` applies when reading.
  std::string text = TRY(core::json::to_string(state, core::json::Layout::Pretty));
  if (text.size() > kMaxWorkspaceBytes) return Error("workspace state is too large");
  return text;
}

// Writes the text; a write that failed after the new text reached the file took effect all the
// same, so it is a success with a warning, never an error that makes a caller undo the change.
Status write_file(const std::filesystem::path& path, std::string_view text) {
  Result<storage::WriteOutcome> written = storage::atomic_write(path, text);
  if (written.ok()) {
    if (written->folder_sync_warning) {
      kLog.warn("workspace saved, but its folder was not flushed: {}",
                written->folder_sync_warning->joined());
    }
    return core::ok();
  }
  // Only a file equal to the whole new text counts as saved; an unreadable or different file
  // returns the write's own error.
  if (Result<std::string> back = storage::read_file(path); back.ok() && *back == text) {
    kLog.warn("workspace saved, but the write reported: {}", written.error().joined());
    return core::ok();
  }
  return std::move(written).error();
}

// Puts the version before the extension: "state.json" with version 3 becomes "state.v3.json".
std::filesystem::path retained_copy(std::filesystem::path path, std::uint16_t version) {
  return path.replace_extension(fmt::format("v{}.json", version));
}

} // namespace

PublishedWorkspace::PublishedWorkspace(WorkspaceState state)
    : state_(std::make_shared<const WorkspaceState>(std::move(state))) {}

// Returns null when the full state is to be used: either the build takes both features, or
// `for_builds` found no copy to be needed. Otherwise slot 0 serves builds with neither feature,
// slot 1 those with tabs alone and slot 2 those with unknown blocks alone.
const PublishedWorkspace::Slot* PublishedWorkspace::slot_for(bool unknown_blocks,
                                                             bool tabs) const {
  if (unknown_blocks && tabs) return nullptr;
  Slot& slot = slots_[unknown_blocks ? 2 : tabs ? 1 : 0];
  // Callers on several threads may ask at once; one fills the slot while the others wait, and all
  // then share the same copy. A null copy is remembered too, so the question is not asked again.
  std::call_once(slot.filled, [&] {
    if (std::optional<WorkspaceState> copy = state_->for_builds(unknown_blocks, tabs)) {
      slot.copy = std::make_shared<const WorkspaceState>(std::move(*copy));
    }
  });
  return slot.copy ? &slot : nullptr;
}

std::shared_ptr<const WorkspaceState> PublishedWorkspace::event_for(bool unknown_blocks,
                                                                    bool tabs) const {
  const Slot* slot = slot_for(unknown_blocks, tabs);
  return slot ? slot->copy : state_;
}

// Picks by the same slot as `event_for`, so frames and event belong to the same variant of the
// state. The result refers to a member, so the caller must keep this object alive while using it.
const std::shared_ptr<core::shared::FramedOnce>& PublishedWorkspace::frames_for(
    bool unknown_blocks, bool tabs) const {
  const Slot* slot = slot_for(unknown_blocks, tabs);
  return slot ? slot->frames : frames_;
}

// The given state is published at once, so `published` has a value before any commit. It is not
// validated here; `open` does that first.
WorkspaceStore::WorkspaceStore(std::optional<std::filesystem::path> path, WorkspaceState state)
    : path_(std::move(path)),
      publication_(core::async::make_watch<Published>(
                       std::make_shared<const PublishedWorkspace>(std::move(state)))
                       .first) {}

Result<std::shared_ptr<WorkspaceStore>>
WorkspaceStore::open(std::optional<std::filesystem::path> path) {
  WorkspaceState state = empty_workspace();
  bool write_now = false;
  bool file_found = false;
  if (path) {
    Result<std::string> text = storage::read_file(*path);
    // Only a missing file means a fresh workspace. Any other read error stops the opening, since
    // starting empty would let the next commit replace a file that may still hold the user's
    // state.
    if (!text.ok() && text.error().system_error() != std::errc::no_such_file_or_directory) {
      return std::move(text).error().context("read workspace state");
    }
    if (text.ok()) {
      file_found = true;
      if (text->size() > kMaxWorkspaceBytes) return Error("workspace file is too large");
      core::workspace::ReadWorkspace read = TRY(core::workspace::read_workspace(*text));
      for (const std::string& warning : read.warnings)
        kLog.warn("{}", warning);
      // The text is kept exactly as read, and before the rewrite below replaces it. If the copy
      // cannot be written the opening fails and the old file stays as it was.
      if (read.file_version < 4) {
        const std::filesystem::path copy = retained_copy(*path, read.file_version);
        Result<storage::WriteOutcome> kept = storage::atomic_write(copy, *text);
        if (!kept.ok()) {
          return std::move(kept).error().context(fmt::format(
              "retain version {} workspace at {}", read.file_version, copy.string()));
        }
        // Rewritten at once, so the identifier given below stays the same at the next start.
        write_now = true;
      }
      state = std::move(read.state);
    }
  }
  // The identifier may still be empty at this point, so validation has to accept a state without
  // one.
  TRY(state.validate());
  if (state.id.empty()) {
    state.id = TRY(core::workspace::new_workspace_id());
    write_now = write_now || file_found; // a missing file waits for the first commit
  }
  if (write_now && path) {
    // The lambda catches the early returns of TRY, so a text that is too large and a failed write
    // get the same context.
    Status named = [&]() -> Status {
      const std::string text = TRY(file_text(state));
      return write_file(*path, text);
    }();
    if (!named.ok()) return std::move(named).error().context("name the workspace");
  }
  return std::make_shared<WorkspaceStore>(std::move(path), std::move(state));
}

// Copies the pointer out of the watch, so the caller's state stays alive and unchanged after a
// later `publish`.
Published WorkspaceStore::published() const {
  return publication_.borrow([](const Published& p) { return p; });
}

void WorkspaceStore::publish(WorkspaceState state) {
  publication_.send(std::make_shared<const PublishedWorkspace>(std::move(state)));
}

// Takes the lock to wait for an update in progress: once this returns, that update has been
// written and published or has failed, and later commits are refused until `thaw`.
void WorkspaceStore::freeze() {
  const std::lock_guard hold(update_);
  frozen_.store(true);
}

void WorkspaceStore::thaw() { frozen_.store(false); }

// Waits for a running update as `freeze` does, but nothing here clears the flag again.
void WorkspaceStore::close() {
  const std::lock_guard hold(update_);
  closed_.store(true);
}

// Its callers here hold `update_`, which keeps two changes from starting at the same revision and
// losing one of them. Any failure returns before `publish`, so readers go on seeing the previous
// state.
Result<Published> WorkspaceStore::commit(WorkspaceState state) {
  if (frozen_.load()) return Error("the saved workspace is frozen while the host is upgraded");
  if (closed_.load()) return Error("the saved workspace is closed: its host has stopped");
  // Raising the largest value would wrap to 0 and make the newest state look like the oldest.
  if (state.revision == std::numeric_limits<std::uint64_t>::max()) {
    return Error("workspace revision exhausted");
  }
  ++state.revision;
  TRY(state.validate());
  if (path_) {
    const std::string text = TRY(file_text(state));
    TRY(write_file(*path_, text));
  }
  publish(std::move(state));
  return published();
}

// The change works on a private copy, so one that fails halfway leaves no trace. The lock is held
// while it runs, so it must not call back into `update` or `record`.
Result<WorkspaceState> WorkspaceStore::update(const Change& change) {
  const std::lock_guard hold(update_);
  const Published current = published();
  WorkspaceState copy = current->state();
  TRY(change(copy));
  // Compared before `commit` raises the revision; a change without effect therefore costs no write
  // and no new revision, and succeeds even while the store is frozen.
  if (copy == current->state()) return copy;
  const Published committed = TRY(commit(std::move(copy)));
  return committed->state();
}

boost::asio::awaitable<Result<WorkspaceState>>
WorkspaceStore::update_on(boost::asio::any_io_executor blocking, Change change) {
  // The job holds a plain `this`, so the store must outlive the call. An empty result means that
  // the job gave no answer, which differs from an error returned by `update`.
  std::optional<Result<WorkspaceState>> done = co_await core::host::blocking_call(
      std::move(blocking), [this, change = std::move(change)] { return update(change); });
  if (!done) co_return Error("the workspace update stopped unexpectedly");
  co_return std::move(*done);
}

// `holds` tells whether the record already has the wanted value, and `set` gives it that value. A
// terminal that is not in the workspace counts as settled, so a late report for a removed one
// succeeds without effect.
Status WorkspaceStore::record(std::uint64_t terminal_id, const Holds& holds, const Set& set) {
  const auto settled = [&](const WorkspaceState& ws) {
    const auto it = ws.terminals.find(terminal_id);
    return it == ws.terminals.end() || holds(it->second);
  };
  // The frequent reports of an unchanged value cost neither the lock nor a write.
  if (settled(published()->state())) return core::ok();
  // Another commit may have set the value or removed the terminal since the first look, so both
  // are checked again under the lock. Without the second check `at` below could throw.
  const std::lock_guard hold(update_);
  const Published current = published();
  if (settled(current->state())) return core::ok();
  WorkspaceState copy = current->state();
  set(copy.terminals.at(terminal_id));
  TRY(commit(std::move(copy)));
  return core::ok();
}

// The folder is later saved as JSON text, which must be UTF-8; a report that is not is dropped as
// a success, leaving the earlier folder in place.
Status WorkspaceStore::update_terminal_cwd(std::uint64_t terminal_id, std::string_view folder) {
  if (!core::is_valid_utf8(folder)) {
    kLog.debug("terminal {} reported a folder that is not UTF-8; keeping the recorded one",
               terminal_id);
    return core::ok();
  }
  return record(
      terminal_id, [&](const TerminalRecord& r) { return r.cwd && *r.cwd == folder; },
      [&](TerminalRecord& r) { r.cwd = std::string(folder); });
}

// Without `argv` the terminal is recorded as running nothing. A repeated report of the same
// arguments counts as settled and leaves the session recorded with them untouched; different
// arguments replace the whole running record.
Status WorkspaceStore::update_terminal_program(std::uint64_t terminal_id,
                                               std::optional<std::vector<std::string>> argv) {
  return record(
      terminal_id,
      [&](const TerminalRecord& r) {
        if (!argv) return !r.running.has_value();
        return r.running && r.running->argv == *argv;
      },
      [&](TerminalRecord& r) {
        if (argv) {
          r.running = RunningProgram{*argv, std::nullopt};
        } else {
          r.running.reset();
        }
      });
}

// A session belongs to a running program, so a report for a terminal without one is dropped as a
// success. The program must therefore be recorded first; the same test lets the setter dereference
// `running`.
Status WorkspaceStore::update_terminal_session(std::uint64_t terminal_id, std::string session) {
  return record(
      terminal_id,
      [&](const TerminalRecord& r) { return !r.running || r.running->session == session; },
      [&](TerminalRecord& r) { r.running->session = session; });
}

} // namespace terminal_host::workspace
