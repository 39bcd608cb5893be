#include "apps/server/terminal_host/repository/live/start.h"

#include <git2.h>

#include <set>
#include <string_view>

#include "apps/server/terminal_host/repository/open.h"
#include "apps/server/terminal_host/repository/watch/inotify/host.h"
#include "apps/server/terminal_host/repository/watch/walk.h"

namespace terminal_host::repository::live {

namespace fs = std::filesystem;

namespace {

// Folders holding files the index tracks that are not among `walked`.
watch::FolderList tracked_folders(const fs::path &worktree, const watch::FolderList &walked) {
  watch::FolderList tracked;
  auto repo = open(worktree);
  if (!repo) return tracked;
  git_index *raw = nullptr;
  if (git_repository_index(&raw, repo->get()) != 0) return tracked;
  const repository::Index index(raw);
  const std::set<fs::path> seen_walked(walked.begin(), walked.end());
  std::set<fs::path> added;
  std::optional<std::string_view> previous;
  const std::size_t count = git_index_entrycount(index.get());
  for (std::size_t i = 0; i < count; ++i) {
    const git_index_entry *entry = git_index_get_byindex(index.get(), i);
    if (entry == nullptr || entry->mode == GIT_FILEMODE_TREE || entry->mode == GIT_FILEMODE_COMMIT)
      continue;
    const std::string_view path(entry->path);
    const auto slash = path.rfind('/');
    const std::string_view parent = slash == std::string_view::npos ? "" : path.substr(0, slash);
    if (previous == parent) continue;
    previous = parent;
    const fs::path folder = parent.empty() ? worktree : worktree / fs::path(parent);
    if (seen_walked.contains(folder) || added.contains(folder)) continue;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) continue;
    added.insert(folder);
    tracked.push_back(folder);
  }
  return tracked;
}

} // namespace

std::optional<watch::Folders> folders_to_watch(const fs::path &worktree, std::size_t limit) {
  auto walked = watch::walk(worktree, std::nullopt, limit);
  if (!walked) return std::nullopt;
  auto tracked = tracked_folders(worktree, *walked);
  if (walked->size() + tracked.size() > limit) return std::nullopt;
  return watch::Folders{std::move(*walked), std::move(tracked)};
}

core::Result<watch::Watch> start_watch(const fs::path &folder,
                                       std::shared_ptr<watch::Signal> signal) {
  auto repo = open(folder);
  if (!repo) return std::move(repo).error();
  const char *git_dir = git_repository_path(repo->get());
  const char *common_dir = git_repository_commondir(repo->get());
  watch::Worktree paths{repository::canonical(folder), repository::canonical(git_dir),
                        repository::canonical(common_dir != nullptr ? common_dir : git_dir)};
  repo->reset();

  watch::Watch handle{std::make_shared<watch::Covered>(), std::nullopt};
  std::error_code ec;
  if (!fs::is_directory(fs::status(paths.worktree, ec)) || ec) {
    signal->gone = true;
    signal->notify.notify_one();
    return handle;
  }
  auto watcher = watch::inotify::host();
  if (!watcher) return handle;
  auto folders = folders_to_watch(paths.worktree);
  const std::uint64_t id = watch::inotify::next_id();
  auto [done, answer] = core::async::make_oneshot<std::monostate>();
  watch::inotify::Start start{std::move(done), std::move(paths), std::move(folders),
                              std::move(signal), handle.covered, id, watch::kWorktreeLimit};
  handle.running = watch::register_start(*watcher, id, watch::inotify::Command(std::move(start)),
                                         std::move(answer));
  return handle;
}

} // namespace terminal_host::repository::live
