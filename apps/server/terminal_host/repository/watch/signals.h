#pragma once
// What the host's watcher thread shares with the owners of watches: the wake-up and the gone flag
// of a worktree or refs watch, how much of it is covered, and what a folder watch heard.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>

#include "core/async/notify.h"

namespace terminal_host::repository::watch {

// The wake-up of a worktree or refs watch: raised by the watcher thread for every change heard;
// `gone` is set (before the raise) once the watched folder proves not to exist, and stays set.
struct Signal {
  core::async::Notify notify;
  std::atomic<bool> gone{false};
};

enum class Coverage : std::uint8_t { all = 0, git_files = 1, nothing = 2 };

// How much of its worktree or repository a watch covers; `nothing` until the watcher has started
// it, and once it is not `all` it never becomes `all` again.
struct Covered {
  std::atomic<Coverage> value{Coverage::nothing};
  Coverage get() const { return value.load(std::memory_order_acquire); }
  void set(Coverage c) { value.store(c, std::memory_order_release); }
};

// What a folder watch heard since its owner last took it.
struct Heard {
  // Folders in which entries were created, deleted or moved, or that themselves went away.
  std::set<std::filesystem::path> folders;
  // Folders in which an entry named ".gitignore" or ".git" changed.
  std::set<std::filesystem::path> ignore_changed;
  bool files_changed = false; // a listened-for file changed, appeared or went away
  bool overflowed = false;    // events were lost: anything may have changed
  bool empty() const {
    return folders.empty() && ignore_changed.empty() && !files_changed && !overflowed;
  }
  bool operator==(const Heard&) const = default;
};

// Shared by a folder watch's owner and the watcher thread. The watcher records, the owner waits
// on `notify` and then takes the record; a burst in one folder wakes the owner once.
class FolderSignal {
public:
  static std::shared_ptr<FolderSignal> make() { return std::make_shared<FolderSignal>(); }

  core::async::Notify notify;

  // Moves the record out, leaving an empty one; may be empty after a wake-up already taken.
  Heard take();

  // Watcher side: each raises `notify` only when the record changed.
  void folder(const std::filesystem::path& path);
  void ignore_changed(const std::filesystem::path& path);
  void files_changed();
  void overflowed();

private:
  std::mutex mutex_;
  Heard heard_;
};

} // namespace terminal_host::repository::watch
