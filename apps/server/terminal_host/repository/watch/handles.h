#pragma once
// The handles the rest of the host holds on the watcher's watches: a folder watch (Files and
// Workflows blocks) and a worktree or refs watch. Dropping a handle releases its watches. The
// calls that wait for the watcher's answer block their thread: run them on the blocking pool.
// With no watcher (inotify could not be set up, or its thread ended) handles are inert.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "apps/server/terminal_host/repository/watch/inotify/commands.h"
#include "apps/server/terminal_host/repository/watch/signals.h"

namespace terminal_host::repository::watch {

namespace inotify {
// The registration of a started worktree or refs watch: dropping it releases the watch.
class Running {
public:
  Running(Sender sender, std::uint64_t id) : sender_(std::move(sender)), id_(id) {}
  Running(Running &&other) noexcept
      : sender_(std::exchange(other.sender_, std::nullopt)), id_(other.id_) {}
  Running &operator=(Running &&other) noexcept {
    if (this != &other) {
      Running dropped(std::move(*this));
      sender_ = std::exchange(other.sender_, std::nullopt);
      id_ = other.id_;
    }
    return *this;
  }
  ~Running();
  std::uint64_t id() const { return id_; }

private:
  std::optional<Sender> sender_;
  std::uint64_t id_;
};
} // namespace inotify

class FolderWatch {
public:
  // Starts a folder watch on the host's watcher; inert when there is none.
  static FolderWatch start(std::shared_ptr<FolderSignal> signal);
  static FolderWatch start_on(std::optional<inotify::Sender> watcher,
                              std::shared_ptr<FolderSignal> signal);
  FolderWatch(FolderWatch &&other) noexcept;
  FolderWatch &operator=(FolderWatch &&other) noexcept;
  ~FolderWatch();

  bool live() const { return sender_.has_value(); }
  std::uint64_t id() const { return id_; }
  // Blocks until the watcher says whether it watches the folder for this watch.
  bool add(const std::filesystem::path &folder);
  void remove(const std::filesystem::path &folder);
  // Blocks until the watcher listens for exactly these files (or refused).
  void set_files(const std::vector<std::filesystem::path> &files);

private:
  FolderWatch(std::optional<inotify::Sender> sender, std::uint64_t id)
      : sender_(std::move(sender)), id_(id) {}
  void release();
  std::optional<inotify::Sender> sender_;
  std::uint64_t id_ = 0;
};

// The handle of a worktree or refs watch.
struct Watch {
  std::shared_ptr<Covered> covered;
  std::optional<inotify::Running> running; // none when nothing is registered

  // A refs watch of the repository whose common git folder is `folder`. Blocking.
  static Watch start_refs(const std::filesystem::path &folder, std::shared_ptr<Signal> signal);
};

// Sends a start and waits for its answer: a registration when the watcher acknowledged it; when
// the reply is dropped unanswered the id is released at once.
std::optional<inotify::Running> register_start(inotify::Sender &watcher, std::uint64_t id,
                                               inotify::Command start,
                                               core::async::OneshotReceiver<std::monostate> done);
// The same awaited on the event loop.
boost::asio::awaitable<std::optional<inotify::Running>>
register_started(inotify::Sender watcher, std::uint64_t id, inotify::Command start,
                 core::async::OneshotReceiver<std::monostate> done);

} // namespace terminal_host::repository::watch
