#pragma once
// What other threads ask of the host's watcher thread, one command at a time on its unbounded
// queue. Commands that need an answer carry a one-answer reply; the asker blocks on it, so they
// are sent only from blocking work. A watcher that ends drops queued replies unanswered.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "apps/server/terminal_host/repository/watch/signals.h"
#include "apps/server/terminal_host/repository/watch/walk.h"
#include "apps/server/terminal_host/repository/worker/worker.h"
#include "core/async/oneshot.h"
#include "core/async/queue.h"

namespace terminal_host::repository::watch {

// The three folders of a worktree watch: the worktree, its own git folder (HEAD, index) and the
// common git folder (refs, packed-refs).
struct Worktree {
  std::filesystem::path worktree;
  std::filesystem::path git_dir;
  std::filesystem::path common_dir;
};

// The folders a worktree watch covers one by one: those of the walk, and those holding tracked
// files that the walk skipped (an ignored folder with a tracked file).
struct Folders {
  FolderList walked;
  FolderList tracked;
};

inline constexpr std::size_t kWorktreeLimit = 10000;
inline constexpr std::size_t kRefsLimit = 1024;

} // namespace terminal_host::repository::watch

namespace terminal_host::repository::watch::inotify {

using Ack = core::async::OneshotSender<std::monostate>;

// Start a worktree watch.
struct Start {
  Ack done;
  Worktree paths;
  std::optional<Folders> folders; // none: more folders than one watch covers
  std::shared_ptr<Signal> signal;
  std::shared_ptr<Covered> covered;
  std::uint64_t id = 0;
  std::size_t limit = kWorktreeLimit;
  // Whom the walks of its new folders are counted for in the repository workers.
  worker::Asker asker;
};

// Start a refs watch of a repository.
struct StartRefs {
  Ack done;
  std::filesystem::path common_dir;
  std::vector<std::filesystem::path> git_dirs; // of the linked worktrees
  std::optional<FolderList> folders;           // under "refs"; none: too many
  std::shared_ptr<Signal> signal;
  std::shared_ptr<Covered> covered;
  std::uint64_t id = 0;
  std::size_t limit = kRefsLimit;
};

struct Release {
  std::uint64_t id;
};
// The result of a walk of new folders, sent back by the walk's job.
struct Walked {
  std::uint64_t id;
  std::optional<FolderList> folders;
};
struct StartFolder {
  std::uint64_t id;
  std::shared_ptr<FolderSignal> signal;
};
struct AddFolder {
  std::uint64_t id;
  std::filesystem::path folder;
  core::async::OneshotSender<bool> reply;
};
struct RemoveFolder {
  std::uint64_t id;
  std::filesystem::path folder;
};
struct SetFiles {
  std::uint64_t id;
  std::vector<std::filesystem::path> files;
  Ack done;
};

using Command =
    std::variant<Start, StartRefs, Release, Walked, StartFolder, AddFolder, RemoveFolder, SetFiles>;
using Sender = core::async::QueueSender<Command>;
using Receiver = core::async::QueueReceiver<Command>;

} // namespace terminal_host::repository::watch::inotify
