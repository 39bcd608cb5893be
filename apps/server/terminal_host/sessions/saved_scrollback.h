#pragma once
// The screens and scrollback of live terminals kept across an orderly stop of the host: at
// shutdown each live terminal's checkpoint text goes to "terminal-scrollback/<workspace id>/<id>.vt"
// beside the workspace file, and the terminal restored after the restart shows it above its new
// shell. Finished terminals keep theirs in the terminal archive instead. The file stays until the
// terminal is closed or the next shutdown replaces it, so a later crash still brings it back.
//
// Blocking file I/O: call it on the blocking pool or the terminal writer thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/result.h"

namespace terminal_host::sessions {

// Larger checkpoints are not kept (the engine's own checkpoint cap).
inline constexpr std::size_t kMaxSavedScrollback = 16777216;

class SavedScrollback {
public:
  // No path, or one without a parent folder: nothing is kept.
  SavedScrollback(const std::optional<std::filesystem::path> &workspace_path,
                  const std::string &workspace_id);

  // Whether anything is kept on disk.
  bool keeps() const { return root_.has_value(); }
  core::Status save(std::uint64_t id, std::string_view checkpoint) const;
  // Many terminals' checkpoints at once, with one flush to disk for all of them (the stop keeps
  // every live terminal's); one status per terminal, in order.
  using Kept = std::pair<std::uint64_t, std::shared_ptr<const std::string>>;
  std::vector<core::Status> save_all(std::span<const Kept> checkpoints) const;
  // The kept checkpoint text; none when there is none. A file that is too large or is not a
  // checkpoint fails.
  core::Result<std::optional<std::string>> read(std::uint64_t id) const;
  core::Status remove(std::uint64_t id) const;

private:
  std::filesystem::path file_of(std::uint64_t id) const;
  std::optional<std::filesystem::path> root_;
};

} // namespace terminal_host::sessions
