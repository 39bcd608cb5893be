/*
 * Works out which folders of a worktree need watching and registers them with the inotify host.
 * The work is split in two: watched_job opens the repository and gathers paths and folder lists
 * into a Watched, which travels as JSON to start_watch, a coroutine that turns it back into paths
 * and hands them to the watcher. The caller's signal and the handle's covered object go along in
 * the same start command, so both sides share them. A missing watcher or too many folders is not
 * an error here; only a failed read is.
 */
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
  // An empty list also stands for a repository or index that could not be read, so the watch then
  // goes ahead with the walked folders alone.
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
    // These entries stand for folders, such as a submodule's commit, not for files with a parent
    // to watch.
    if (entry == nullptr || entry->mode == GIT_FILEMODE_TREE || entry->mode == GIT_FILEMODE_COMMIT)
      continue;
    const std::string_view path(entry->path);
    const auto slash = path.rfind('/');
    const std::string_view parent = slash == std::string_view::npos ? "" : path.substr(0, slash);
    // The index is sorted by path, so files of one folder mostly follow each other and this skips
    // the lookups below. It does not catch every repeat: a/b, a/c/d, a/e give the parents a, a/c,
    // a, and the second a is stopped by `added`. An unset `previous` differs from an empty parent,
    // so a first file at the top level still counts.
    if (previous == parent) continue;
    previous = parent;
    // Joining an empty path would add a trailing slash, and the result would no longer equal the
    // worktree's entry in `seen_walked`.
    const fs::path folder = parent.empty() ? worktree : worktree / fs::path(parent);
    if (seen_walked.contains(folder) || added.contains(folder)) continue;
    std::error_code ec;
    // The index can still name files whose folder was deleted from disk; there is nothing to watch
    // there.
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
  // The limit holds for both lists together, which share no folder: with a limit of 100, 60 walked
  // and 40 tracked pass, 60 and 41 give none.
  if (walked->size() + tracked.size() > limit) return std::nullopt;
  return watch::Folders{std::move(*walked), std::move(tracked)};
}

namespace {

// What the watch of a worktree needs to know, read by a repository worker.
struct Watched {
  worker::Bytes worktree;
  worker::Bytes git_dir;
  worker::Bytes common_dir;
  bool folder = false; // the worktree is a folder
  // None, unlike an empty list, means the folders were not listed: there were too many, the walk
  // gave none, or `folder` is false.
  std::optional<std::vector<worker::Bytes>> walked;
  std::vector<worker::Bytes> tracked;
};

bool read_json(core::json::Reader &r, Watched &out) {
  return r.read_struct("Watched", {core::json::field("worktree", out.worktree),
                                   core::json::field("git_dir", out.git_dir),
                                   core::json::field("common_dir", out.common_dir),
                                   core::json::field("folder", out.folder).defaulted(),
                                   core::json::field("walked", out.walked),
                                   core::json::field("tracked", out.tracked).defaulted()});
}

void write_json(core::json::Writer &w, const Watched &v) {
  w.begin_object();
  w.field("worktree", v.worktree);
  w.field("git_dir", v.git_dir);
  w.field("common_dir", v.common_dir);
  // Left out when false, which is why read_json gives this field a default.
  w.field_if_true("folder", v.folder);
  w.field_if_some("walked", v.walked);
  w.field("tracked", v.tracked);
  w.end_object();
}

std::vector<worker::Bytes> to_bytes(const watch::FolderList &folders) {
  std::vector<worker::Bytes> out;
  out.reserve(folders.size());
  for (const auto &folder : folders) out.push_back(worker::Bytes{folder.string()});
  return out;
}

watch::FolderList to_folders(std::vector<worker::Bytes> &&bytes) {
  watch::FolderList out;
  out.reserve(bytes.size());
  for (auto &folder : bytes) out.emplace_back(std::move(folder.value));
  return out;
}

core::Result<Watched> watched_here(const fs::path &folder) {
  auto repo = open(folder);
  if (!repo) return std::move(repo).error();
  const char *git_dir = git_repository_path(repo->get());
  const char *common_dir = git_repository_commondir(repo->get());
  Watched out;
  const fs::path worktree = repository::canonical(folder);
  out.worktree.value = worktree.string();
  out.git_dir.value = repository::canonical(git_dir).string();
  out.common_dir.value = repository::canonical(common_dir != nullptr ? common_dir : git_dir).string();
  // The library's path strings belong to the repository, so they are copied above before it is
  // closed. folders_to_watch opens its own handle.
  repo->reset();
  std::error_code ec;
  out.folder = fs::is_directory(fs::status(worktree, ec)) && !ec;
  if (!out.folder) return out;
  if (auto folders = folders_to_watch(worktree)) {
    out.walked = to_bytes(folders->walked);
    out.tracked = to_bytes(folders->tracked);
  }
  return out;
}

void watched_job(std::string_view request, const std::atomic<bool> &, const worker::Send &send) {
  const auto folder = worker::request_of<worker::Bytes>(request, send);
  if (!folder) return;
  auto watched = watched_here(fs::path(folder->value));
  if (watched) worker::send_done(send, *watched);
  else worker::send_failed(send, watched.error());
}

} // namespace

const worker::Job kWatchedJob{"live-watched", watched_job};

boost::asio::awaitable<core::Result<watch::Watch>>
start_watch(fs::path folder, std::shared_ptr<watch::Signal> signal, worker::Asker asker) {
  auto reading = worker::call<Watched>(kWatchedJob, worker::Bytes{folder.string()}, asker);
  auto watched = co_await std::move(reading);
  if (!watched) co_return std::move(watched).error();
  watch::Worktree paths{fs::path(std::move(watched->worktree.value)),
                        fs::path(std::move(watched->git_dir.value)),
                        fs::path(std::move(watched->common_dir.value))};

  watch::Watch handle{std::make_shared<watch::Covered>(), std::nullopt};
  if (!watched->folder) {
    // Set before the notify, so a task woken by it already sees the folder as gone.
    signal->gone = true;
    signal->notify.notify_one();
    co_return handle;
  }
  auto watcher = watch::inotify::host();
  if (!watcher) co_return handle;
  std::optional<watch::Folders> folders;
  if (watched->walked) {
    folders.emplace(watch::Folders{to_folders(std::move(*watched->walked)),
                                   to_folders(std::move(watched->tracked))});
  }
  const std::uint64_t id = watch::inotify::next_id();
  // The two halves of one answer: `done` travels inside the start command, `answer` is what
  // register_started waits on.
  auto [done, answer] = core::async::make_oneshot<std::monostate>();
  // `signal`, `paths` and `folders` are moved away here and must not be used below; `covered` is
  // copied, so the returned handle sees what the watcher's side records in it.
  watch::inotify::Start start{std::move(done),       std::move(paths), std::move(folders),
                              std::move(signal),     handle.covered,   id,
                              watch::kWorktreeLimit,
                              // The walks outlive this start: its stop is not theirs.
                              worker::Asker{asker.owner, nullptr, asker.sharers}};
  auto registering = watch::register_started(
      *watcher, id, watch::inotify::Command(std::move(start)), std::move(answer));
  handle.running = co_await std::move(registering);
  co_return handle;
}

} // namespace terminal_host::repository::live
