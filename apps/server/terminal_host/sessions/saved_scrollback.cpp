/*
 * Keeps one checkpoint file per terminal in a folder derived from the workspace path. Every public
 * operation first checks root_ and succeeds without touching the disk when it is unset. Writing
 * and reading apply the same two conditions, a size limit and the reset sequence at the start, so
 * a file that save() accepted passes read() again. Saving many terminals reports each outcome
 * separately, so one bad checkpoint does not stop the rest.
 */
#include "apps/server/terminal_host/sessions/saved_scrollback.h"

#include <sys/stat.h>

#include <cerrno>

#include "client/storage/atomic_write.h"
#include "core/storage/file_io.h"

namespace terminal_host::sessions {

namespace fs = std::filesystem;

namespace {
// A checkpoint text starts by resetting the terminal.
constexpr std::string_view kCheckpointStart = "\x1b" "c";
} // namespace

SavedScrollback::SavedScrollback(const std::optional<fs::path> &workspace_path,
                                 const std::string &workspace_id) {
  if (!workspace_path || !workspace_path->has_parent_path()) return;
  root_ = workspace_path->parent_path() / "terminal-scrollback" / workspace_id;
}

// Dereferences root_, so callers must have checked that it is set.
fs::path SavedScrollback::file_of(std::uint64_t id) const {
  return *root_ / (std::to_string(id) + ".vt");
}

namespace {
core::Status keepable(std::uint64_t id, std::string_view checkpoint) {
  if (checkpoint.size() > kMaxSavedScrollback || !checkpoint.starts_with(kCheckpointStart)) {
    return core::make_error("terminal {} has no checkpoint that can be kept", id);
  }
  return core::ok();
}
} // namespace

core::Status SavedScrollback::save(std::uint64_t id, std::string_view checkpoint) const {
  if (!root_) return core::ok();
  TRY(keepable(id, checkpoint));
  auto written = storage::atomic_write(file_of(id), checkpoint);
  if (!written.ok()) return std::move(written).error().context("keep a terminal's scrollback");
  return core::ok();
}

std::vector<core::Status> SavedScrollback::save_all(std::span<const Kept> checkpoints) const {
  std::vector<core::Status> statuses(checkpoints.size(), core::ok());
  if (!root_) return statuses;
  std::vector<storage::FileContent> files;
  std::vector<std::size_t> written_of; // the entry each file is for
  for (std::size_t i = 0; i < checkpoints.size(); ++i) {
    const auto &[id, text] = checkpoints[i];
    // A null text is checked as an empty one, which lacks the reset sequence and fails, so the
    // dereference below is reached only with a real text.
    statuses[i] = text ? keepable(id, *text) : keepable(id, {});
    if (!statuses[i].ok()) continue;
    files.push_back({file_of(id), *text});
    written_of.push_back(i);
  }
  auto written = storage::atomic_write_all(files);
  // Results are numbered by file, not by entry. If entry 1 of three was refused, written_of is {0,
  // 2}, and a failure of file 1 belongs to status 2.
  for (std::size_t k = 0; k < written.size(); ++k) {
    if (!written[k].ok()) {
      statuses[written_of[k]] =
          std::move(written[k]).error().context("keep a terminal's scrollback");
    }
  }
  return statuses;
}

core::Result<std::optional<std::string>> SavedScrollback::read(std::uint64_t id) const {
  if (!root_) return std::optional<std::string>();
  struct stat st {};
  if (::stat(file_of(id).c_str(), &st) != 0) {
    // A missing file is the normal case of a terminal with nothing kept, not an error.
    if (errno == ENOENT) return std::optional<std::string>();
    return core::Error::from_errno(errno).context("read a terminal's kept scrollback");
  }
  // Checked before reading, so that an oversized file is not loaded and something like a pipe is
  // not opened.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxSavedScrollback) {
    return core::make_error("the kept scrollback of terminal {} is not a checkpoint", id);
  }
  auto text = storage::read_file(file_of(id));
  if (!text.ok()) return std::move(text).error().context("read a terminal's kept scrollback");
  // The size is checked again because the file may have changed since the stat.
  if (text->size() > kMaxSavedScrollback || !text->starts_with(kCheckpointStart)) {
    return core::make_error("the kept scrollback of terminal {} is not a checkpoint", id);
  }
  return std::optional<std::string>(std::move(*text));
}

core::Status SavedScrollback::remove(std::uint64_t id) const {
  if (!root_) return core::ok();
  std::error_code ec;
  // Removing a file that does not exist sets no error, so this also succeeds for a terminal that
  // was never kept.
  fs::remove(file_of(id), ec);
  if (ec) return core::Error(ec.message()).context("remove a terminal's kept scrollback");
  return core::ok();
}

} // namespace terminal_host::sessions
