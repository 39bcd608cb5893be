/*
 * Turns calls on watch handles into commands on the watcher thread's queue and ties each
 * registration to the life of its handle. A handle works as long as it holds a sender: moving it
 * away or releasing it empties the sender, so one Release goes out per registration. Calls that
 * need an answer send a oneshot reply along and block until it is used or dropped. Worktree and
 * refs starts share the last step, where an acknowledged start becomes a `Running` and an
 * unanswered one is released at once.
 */
#include "apps/server/terminal_host/repository/watch/handles.h"

#include "apps/server/terminal_host/repository/watch/inotify/host.h"
#include "apps/server/terminal_host/repository/watch/walk.h"

namespace terminal_host::repository::watch {

namespace fs = std::filesystem;

// A moved-from `Running` has no sender left and so releases nothing.
inotify::Running::~Running() {
  if (sender_) sender_->try_send(Command(Release{id_}));
}

FolderWatch FolderWatch::start(std::shared_ptr<FolderSignal> signal) {
  return start_on(inotify::host(), std::move(signal));
}

FolderWatch FolderWatch::start_on(std::optional<inotify::Sender> watcher,
                                  std::shared_ptr<FolderSignal> signal) {
  // Ids count from 1, so 0 never names a watch.
  if (!watcher) return FolderWatch(std::nullopt, 0);
  const std::uint64_t id = inotify::next_id();
  if (watcher->try_send(inotify::Command(inotify::StartFolder{id, std::move(signal)})) !=
      core::async::SendStatus::Sent)
    return FolderWatch(std::nullopt, id);
  return FolderWatch(std::move(watcher), id);
}

// `std::exchange` is needed: a plain move leaves the other optional engaged, and its destructor
// would then release the watch this handle took over.
FolderWatch::FolderWatch(FolderWatch &&other) noexcept
    : sender_(std::exchange(other.sender_, std::nullopt)), id_(other.id_) {}

FolderWatch &FolderWatch::operator=(FolderWatch &&other) noexcept {
  if (this != &other) {
    // The old watch goes before its id is overwritten; without the check above, assigning a handle
    // to itself would release its own watch.
    release();
    sender_ = std::exchange(other.sender_, std::nullopt);
    id_ = other.id_;
  }
  return *this;
}

FolderWatch::~FolderWatch() { release(); }

void FolderWatch::release() {
  if (auto sender = std::exchange(sender_, std::nullopt))
    sender->try_send(inotify::Command(inotify::Release{id_}));
}

bool FolderWatch::add(const fs::path &folder) {
  if (!sender_) return false;
  auto [reply, answer] = core::async::make_oneshot<bool>();
  if (sender_->try_send(inotify::Command(inotify::AddFolder{id_, folder, std::move(reply)})) !=
      core::async::SendStatus::Sent)
    return false;
  // A reply dropped unanswered, as when the watcher ends, counts as not watched.
  return answer.blocking_recv().value_or(false);
}

void FolderWatch::remove(const fs::path &folder) {
  if (sender_) sender_->try_send(inotify::Command(inotify::RemoveFolder{id_, folder}));
}

void FolderWatch::set_files(const std::vector<fs::path> &files) {
  if (!sender_) return;
  auto [done, answer] = core::async::make_oneshot<std::monostate>();
  if (sender_->try_send(inotify::Command(inotify::SetFiles{id_, files, std::move(done)})) !=
      core::async::SendStatus::Sent)
    return;
  // Returns on the answer and also when the reply is dropped, so a watcher that ends does not
  // leave the caller waiting.
  answer.blocking_recv();
}

namespace {

// The registration of a start the watcher acknowledged (`acked`), or none.
std::optional<inotify::Running> registered(inotify::Sender &watcher, std::uint64_t id, bool acked) {
  if (acked) return inotify::Running(watcher, id);
  // Unanswered: whatever the watcher made of it goes.
  { inotify::Running dropped(watcher, id); }
  return std::nullopt;
}

} // namespace

std::optional<inotify::Running> register_start(inotify::Sender &watcher, std::uint64_t id,
                                               inotify::Command start,
                                               core::async::OneshotReceiver<std::monostate> done) {
  // A start that never reached the queue registered nothing, so no Release is due.
  if (watcher.try_send(std::move(start)) != core::async::SendStatus::Sent) return std::nullopt;
  return registered(watcher, id, done.blocking_recv().has_value());
}

// The sender is taken by value because the coroutine still uses it after the suspension, when a
// reference of the caller's could be gone.
boost::asio::awaitable<std::optional<inotify::Running>>
register_started(inotify::Sender watcher, std::uint64_t id, inotify::Command start,
                 core::async::OneshotReceiver<std::monostate> done) {
  if (watcher.try_send(std::move(start)) != core::async::SendStatus::Sent) co_return std::nullopt;
  const bool acked = (co_await done.recv()).has_value();
  co_return registered(watcher, id, acked);
}

Watch Watch::start_refs(const fs::path &folder, std::shared_ptr<Signal> signal) {
  Watch handle{std::make_shared<Covered>(), std::nullopt};
  std::error_code ec;
  fs::path common_dir = fs::canonical(folder, ec);
  if (ec) common_dir = folder;
  std::vector<fs::path> git_dirs;
  for (fs::directory_iterator it(common_dir / "worktrees", ec), end; !ec && it != end;
       it.increment(ec)) {
    // `symlink_status` does not follow links, so a link to a folder is not taken for a linked
    // worktree's git folder.
    std::error_code type_error;
    if (it->symlink_status(type_error).type() == fs::file_type::directory)
      git_dirs.push_back(it->path());
  }
  std::error_code meta;
  if (!fs::is_directory(fs::symlink_status(common_dir, meta)) || meta) {
    // Set before the wake-up, so that whoever wakes finds it already true.
    signal->gone = true;
    signal->notify.notify_one();
    return handle;
  }
  auto watcher = inotify::host();
  if (!watcher) return handle;
  const std::uint64_t id = inotify::next_id();
  auto [done, answer] = core::async::make_oneshot<std::monostate>();
  // The refs are walked here on the calling thread, which keeps that work off the watcher thread.
  // `covered` is shared: the watcher writes it and the handle's holder reads it.
  inotify::StartRefs start{std::move(done), common_dir, std::move(git_dirs),
                           walk_refs(common_dir / "refs", std::nullopt, kRefsLimit),
                           std::move(signal), handle.covered, id, kRefsLimit};
  handle.running = register_start(*watcher, id, inotify::Command(std::move(start)),
                                  std::move(answer));
  return handle;
}

} // namespace terminal_host::repository::watch
