#pragma once
// The terminal archive: the last screen and history of finished terminals, one compact JSON
// snapshot per terminal in "terminal-archives/<workspace id>/<terminal id>.json" beside the
// workspace file, so a finished terminal can still be shown after its owner is gone or the
// daemon restarted.
//
//   TerminalArchive archive(state_dir / "workspace.json", workspace.id);
//   TRY(archive.save(snapshot));           // exited snapshots only, at most 40 MiB each
//   auto back = TRY(archive.read(7));      // checked: identity, state, history cut
//   TRY(archive.remove(7));                // when the terminal is closed
//
// The whole archive is held to a budget (512 MiB). Its size is counted once, lazily, at the first
// save; when a save would pass the budget the oldest histories are deleted (and logged) so that
// the newest history is always kept. Temporary files of interrupted writes never count.
//
// All calls block on the disk: run save and remove on the terminal writer thread, read in the
// terminal's owner, never on an event-loop thread. Safe from any thread.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/error/result.h"
#include "core/terminal/snapshot.h"

namespace terminal_host::terminal_archive {

struct ArchiveLimits {
  std::uint64_t file = 41943040;    // one terminal's JSON, inclusive
  std::uint64_t total = 536870912;  // the whole folder, inclusive
};

class TerminalArchive {
public:
  // No path, or a path without a parent folder: nothing is kept (saves and removes succeed doing
  // nothing, reads fail "terminal history was not saved"). Touches no file.
  TerminalArchive(const std::optional<std::filesystem::path> &workspace_path,
                  const std::string &workspace_id, ArchiveLimits limits = {});

  const std::optional<std::filesystem::path> &root() const { return root_; }

  core::Status save(const core::terminal::TerminalSnapshot &snapshot);
  core::Result<core::terminal::TerminalSnapshot> read(std::uint64_t id) const;
  bool exists(std::uint64_t id) const;
  core::Status remove(std::uint64_t id);

private:
  struct Entry {
    std::uint64_t size = 0;
    // Order of age: older histories have smaller stamps (file times at the count, then a
    // counter for each save of this process).
    std::int64_t stamp = 0;
  };
  // What the folder holds, counted at the first save.
  struct Retained {
    std::map<std::uint64_t, Entry> entries;
    std::uint64_t total = 0; // every counted file, stray files included
    std::int64_t next_stamp = 0;
  };

  std::filesystem::path file_of(std::uint64_t id) const;
  core::Result<Retained> count() const;
  // Deletes the oldest histories other than `keep` until `needed` more bytes fit the budget.
  core::Status make_room(Retained &retained, std::uint64_t keep, std::uint64_t needed);

  std::optional<std::filesystem::path> root_;
  ArchiveLimits limits_;
  std::mutex mutex_;
  std::optional<Retained> retained_;
};

} // namespace terminal_host::terminal_archive
