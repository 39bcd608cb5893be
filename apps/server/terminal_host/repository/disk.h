#pragma once
// A worktree's files as the change listings and file texts read them: every path is resolved
// beneath the worktree's folder without following any link, and nothing but a regular file or a
// symbolic link is ever opened, so a FIFO or a device in a worktree blocks nothing. Blocking.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/result.h"

namespace terminal_host::repository {

// What stands at a path, as git sorts versions of a path (HEAD's tree entries, commit trees and
// files on disk alike).
enum class Kind { absent, tree, link, file, executable, commit };

// A tree entry's kind from its mode.
Kind kind_of_mode(std::uint32_t mode);

// A changed path's status from the kinds of its older and newer versions: "submodule",
// "untracked", "added", "deleted", "typechange" (a link on one side only) or "modified".
std::string change_status(Kind older, Kind newer, bool untracked = false);

struct DiskEntry {
  Kind kind = Kind::absent;
  std::uint64_t size = 0;
  // A FIFO, socket or device: never opened.
  bool special = false;
};

class WorktreeFolder {
public:
  // Opens the folder for path lookups; none when it cannot be opened.
  static std::optional<WorktreeFolder> open(const std::filesystem::path &folder);
  WorktreeFolder(WorktreeFolder &&other) noexcept;
  WorktreeFolder(const WorktreeFolder &) = delete;
  ~WorktreeFolder();

  // What stands at `relative` (a folder counts as a submodule's checkout: Kind::commit).
  // Absent when it does not exist or a folder on the way is a link.
  DiskEntry look(std::string_view relative) const;
  // The bytes of a regular file, at most `limit` (more fails), opened without following links
  // and checked again on its descriptor; or the target of a symbolic link.
  core::Result<std::string> read(std::string_view relative, Kind kind, std::size_t limit) const;

private:
  explicit WorktreeFolder(int fd) : fd_(fd) {}
  int fd_ = -1;
};

} // namespace terminal_host::repository
