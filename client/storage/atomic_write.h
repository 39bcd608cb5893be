#pragma once
// The one way a whole state file is replaced: a reader, or a daemon restarted after a crash or
// a power loss, finds either the complete old content or the complete new content.
//
// The content goes to ".{name}-{pid}.tmp" beside the target (opened without following a link,
// mode 0600 when new), is flushed to disk, renamed over the target, and then the folder is
// flushed. Missing folders on the way are created (0777 before the umask). Writes of one target
// from this process are serialised here, since they share the temporary name; writes from other
// processes use their own temporary names and the later rename wins.

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error/result.h"

namespace storage {

struct WriteOutcome {
  // Set when the new content is in place but the folder could not be flushed afterwards, so a
  // power loss soon after may still bring the old content back. The write took effect: callers
  // keep their new state (never roll back) and log this as a warning.
  std::optional<core::Error> folder_sync_warning;
};

// Blocks on disk I/O. Errors: "state file needs a parent directory" for a path that is only a
// root folder; the operating system's error alone when a missing folder cannot be made (nothing
// else touched); otherwise "save durable workspace state" over the cause, the temporary file
// removed and the target unchanged.
core::Result<WriteOutcome> atomic_write(const std::filesystem::path &path, std::string_view bytes);

// One file of a batch: where it goes and its whole new content.
struct FileContent {
  std::filesystem::path path;
  std::string_view bytes;
};

// Replaces several files, each as atomic_write replaces one, with the flushes shared: every
// content goes to its temporary file first, then each file system they are on is flushed once,
// then each is renamed over its target and each folder flushed once. A flush per file costs a
// journal commit (and a disk cache flush) each, one after another: tens of milliseconds apiece
// on a busy disk. One result per file, in order; a file that fails leaves its target unchanged
// and the others go on. Blocks on disk I/O.
std::vector<core::Result<WriteOutcome>> atomic_write_all(std::span<const FileContent> files);

// The same write in two steps, for a replacement that must take effect within a short wait:
// prepare() writes and flushes the content under ".{name}-{pid}.prepared.tmp" ahead of time, so
// that replace() only renames it over the target; flush_folder() makes the rename durable and
// may come later. Dropped before replace(), the temporary file is removed and the target never
// touched. One prepared replacement of a target at a time per process.
class PreparedReplacement {
public:
  // Errors: those of atomic_write.
  static core::Result<PreparedReplacement> prepare(const std::filesystem::path &path,
                                                   std::string_view bytes);
  PreparedReplacement(PreparedReplacement &&other) noexcept;
  PreparedReplacement &operator=(PreparedReplacement &&other) noexcept;
  PreparedReplacement(const PreparedReplacement &) = delete;
  PreparedReplacement &operator=(const PreparedReplacement &) = delete;
  ~PreparedReplacement();

  // Renames the prepared content over the target. Error: "save durable workspace state" over
  // the system's, the temporary file removed and the target unchanged.
  core::Status replace();
  // After replace(): the folder flushed; a failure is the warning atomic_write reports.
  WriteOutcome flush_folder() const;

private:
  PreparedReplacement(std::filesystem::path target, std::filesystem::path temporary)
      : target_(std::move(target)), temporary_(std::move(temporary)) {}
  void discard();

  std::filesystem::path target_;
  std::filesystem::path temporary_; // empty once renamed or discarded
};

} // namespace storage
