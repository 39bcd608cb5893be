/*
 * Collects what a folder watch heard under a mutex until the owner takes it all in one exchange,
 * so nothing recorded between two takes is lost.
 */
#include "apps/server/terminal_host/repository/watch/signals.h"

namespace terminal_host::repository::watch {

Heard FolderSignal::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(heard_, Heard{});
}

void FolderSignal::folder(const std::filesystem::path& path) {
  bool added;
  {
    std::lock_guard lock(mutex_);
    added = heard_.folders.insert(path).second;
  }
  // Raised after the lock is released, so the woken owner does not run into a held mutex in
  // `take`.
  if (added) notify.notify_one();
}

void FolderSignal::ignore_changed(const std::filesystem::path& path) {
  bool added;
  {
    std::lock_guard lock(mutex_);
    added = heard_.ignore_changed.insert(path).second;
  }
  if (added) notify.notify_one();
}

void FolderSignal::files_changed() {
  {
    std::lock_guard lock(mutex_);
    heard_.files_changed = true;
  }
  notify.notify_one();
}

void FolderSignal::overflowed() {
  {
    std::lock_guard lock(mutex_);
    heard_.overflowed = true;
  }
  notify.notify_one();
}

} // namespace terminal_host::repository::watch
