/*
 * Keeps the tables that tie kernel watch descriptors to their owners: roots (worktree and refs
 * watches) and blocks (folder watches). Commands change the tables, and `events` turns kernel
 * records into signals to the owners of the descriptor. Several owners can share one descriptor,
 * and the kernel watch is removed when the last one lets go. A root whose folders are too many, or
 * exceed the budget, falls back to its git files. New folders are walked elsewhere and come back
 * as a `Walked` command, so the tables are touched only on the watcher's thread.
 */
#include "apps/server/terminal_host/repository/watch/inotify/watcher.h"

#include <sys/inotify.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <set>

#include "apps/server/terminal_host/no_follow/no_follow.h"
#include "apps/server/terminal_host/repository/watch/inotify/log.h"

namespace terminal_host::repository::watch::inotify {

namespace fs = std::filesystem;

namespace {


// Attribute changes are watched too but are not among these bits, so on a named entry they do not
// reach a block's signal.
constexpr std::uint32_t kChangeBits = 0x3CA; // modify, close-write, moved, create, delete
constexpr std::uint32_t kEntryBits = 0x3C0;  // moved from/to, create, delete
// Far more than any HEAD git writes ("ref: " and a ref name, or an object name).
constexpr std::size_t kHeadLimit = 4096;

// What one read leaves to do once every record is handled.
struct Next {
  // Folders moved away, with the root that watched their parent. They wait until the records are
  // done because releasing a watch would change the owner lists being iterated.
  std::vector<std::pair<std::uint64_t, fs::path>> moved;
  // Keyed by root and parent folder, so several folders made in one parent within one read cost a
  // single walk.
  std::map<std::pair<std::uint64_t, fs::path>, Names> new_folders;
  // Roots whose HEAD or refs may have changed; a set, so each is looked at once per read.
  std::set<std::uint64_t> follow;
};

// Compares whole path components: "/a/b/c" is under "/a/b" but "/a/bc" is not. A path counts as
// being under itself.
bool starts_with(const fs::path &path, const fs::path &prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

// The text of HEAD as the branch it names under "refs/heads/", when it names one.
// Read as every repository file the host meets: the watcher thread serves every live change
// list, so a FIFO, a link or a huge file named HEAD must cost it one bounded read at most.
std::optional<std::string> head_branch(const fs::path &git_dir) {
  auto read = no_follow::read_small(git_dir / "HEAD", kHeadLimit);
  if (!read.ok()) return std::nullopt;
  std::string head = std::move(*read);
  while (!head.empty() && (head.back() == ' ' || head.back() == '\n' || head.back() == '\r' ||
                           head.back() == '\t' || head.back() == '\v' || head.back() == '\f'))
    head.pop_back();
  constexpr std::string_view kPrefix = "ref: refs/heads/";
  // The prefix is 16 characters long. "ref: refs/heads/main" gives "main", while a detached HEAD
  // holding an object name gives none.
  if (head.size() < 16 || !head.starts_with(kPrefix)) return std::nullopt;
  return head.substr(kPrefix.size());
}

// The folder and name to watch for a branch's loose ref: the deepest existing folder on the way.
std::optional<std::pair<fs::path, std::string>> branch_target(const fs::path &common_dir,
                                                              const std::string &branch) {
  if (branch.empty() || branch.front() == '/' || branch.front() == '.') return std::nullopt;
  std::vector<std::string> parts;
  for (const auto &part : fs::path(branch)) {
    const std::string name = part.string();
    // A ".." would lead out of "refs/heads".
    if (name == "..") return std::nullopt;
    if (name.empty() || name == ".") continue;
    parts.push_back(name);
  }
  if (parts.empty()) return std::nullopt;
  fs::path folder = common_dir / "refs" / "heads";
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    // The missing folder's own name is listened for; once it appears, `follow_branch` runs again
    // and moves one level deeper.
    if (!fs::is_directory(folder / parts[i], ec)) return std::pair{folder, parts[i]};
    folder /= parts[i];
  }
  return std::pair{folder, parts.back()};
}

} // namespace

Watcher::Watcher(Kernel &kernel, std::uint64_t budget, Sender commands,
                 boost::asio::any_io_executor walks, boost::asio::any_io_executor events)
    : kernel_(kernel), budget_(budget), commands_(std::move(commands)), walks_(std::move(walks)),
      events_(std::move(events)) {}

// The kernel gives the same descriptor for a folder already watched, so a second owner only joins
// the list. `replace` lets a root update the recorded path, which only roots use; blocks pass
// false and keep their own paths.
int Watcher::watch(std::uint64_t owner, const fs::path &folder, bool replace) {
  const int wd = kernel_.add_watch(folder);
  if (wd < 0) return wd;
  auto [it, added] = watched_.try_emplace(wd);
  if (added || (replace && it->second.folder != folder)) it->second.folder = folder;
  auto &owners = it->second.owners;
  if (std::find(owners.begin(), owners.end(), owner) == owners.end()) owners.push_back(owner);
  return wd;
}

std::optional<std::string> Watcher::add_folders(std::uint64_t id, const FolderList &folders,
                                                Kind kind) {
  // Every folder counts as a new descriptor, also one already watched.
  if (budget_ < watched_.size() + folders.size()) return kBudgetSpent;
  for (const auto &folder : folders) {
    const int wd = watch(id, folder, true);
    if (wd >= 0) {
      // A folder listed a second time takes the later kind.
      roots_.at(id).kinds[wd] = kind;
    } else if (wd == -ENOSPC) {
      // Folders added so far stay in `kinds`; the callers answer a reason with `keep_git_files`,
      // which releases them.
      return kNoWatchesLeft;
    }
    // A folder that vanished or cannot be watched is left out.
  }
  return std::nullopt;
}

// Lets go of a descriptor only if none of the owner's tables still names it, so callers must take
// their entry out first. Calling it twice for the same descriptor does no harm.
void Watcher::release(std::uint64_t owner, int wd) {
  if (auto root = roots_.find(owner); root != roots_.end()) {
    const Root &r = root->second;
    if (r.folder_wd == wd || r.kinds.contains(wd) || r.files.contains(wd)) return;
  }
  if (auto block = blocks_.find(owner); block != blocks_.end()) {
    const Block &b = block->second;
    if (b.folders.contains(wd)) return;
    if (std::any_of(b.files.begin(), b.files.end(), [&](const auto &f) { return f.first == wd; }))
      return;
  }
  auto it = watched_.find(wd);
  if (it == watched_.end()) return;
  std::erase(it->second.owners, owner);
  if (!it->second.owners.empty()) return;
  // Events still queued for this descriptor, and the IN_IGNORED that follows its removal, find no
  // entry and are skipped.
  watched_.erase(it);
  kernel_.remove_watch(wd);
}

// Moves a worktree's ref watch to the branch HEAD names now. Returns the path of the new loose
// ref, or none when the target is unchanged or there is none.
std::optional<fs::path> Watcher::follow_branch(std::uint64_t id) {
  auto it = roots_.find(id);
  if (it == roots_.end() || it->second.refs) return std::nullopt;
  Root &root = it->second;
  std::optional<std::pair<fs::path, std::string>> target;
  if (auto branch = head_branch(root.paths.git_dir))
    target = branch_target(root.paths.common_dir, *branch);

  std::optional<std::pair<fs::path, std::string>> current;
  if (root.branch) {
    if (auto w = watched_.find(root.branch->first); w != watched_.end())
      current = std::pair{w->second.folder, root.branch->second};
  }
  // Nothing to do when both are absent or both name the same folder and file.
  if (target.has_value() == current.has_value() && (!target || *target == *current))
    return std::nullopt;

  // The new watch is made before the old one is released. Going from "main" to "dev", both in
  // "refs/heads", the descriptor stays in `files` throughout and the kernel watch is never
  // interrupted.
  auto old = std::exchange(root.branch, std::nullopt);
  if (target) {
    const int wd = watch(id, target->first, true);
    if (wd >= 0) {
      root.files[wd].push_back(target->second);
      root.branch = std::pair{wd, target->second};
    }
  }
  if (old) {
    if (auto files = root.files.find(old->first); files != root.files.end()) {
      auto &names = files->second;
      if (auto name = std::find(names.begin(), names.end(), old->second); name != names.end())
        names.erase(name);
      // An empty list left behind would make `release` believe the descriptor is still in use.
      if (names.empty()) root.files.erase(files);
    }
    release(id, old->first);
  }
  if (!target) return std::nullopt;
  return target->first / target->second;
}

// Gives up the folder watches of a root but keeps its git files and its top folder, so commits,
// branch switches and the folder's removal are still noticed.
void Watcher::keep_git_files(std::uint64_t id, std::string_view reason) {
  auto it = roots_.find(id);
  if (it == roots_.end()) return;
  Root &root = it->second;
  // Emptied before the releases below, which would otherwise find the descriptors still in use.
  const auto kinds = std::exchange(root.kinds, {});
  root.covered->set(root.files.empty() ? Coverage::nothing : Coverage::git_files);
  kLog.warn("watching only the worktree's git files worktree={} reason=\"{}\"",
            root.paths.worktree.string(), reason);
  for (const auto &[wd, kind] : kinds) release(id, wd);
}

// Watches the folder and filters by name, because git replaces files such as the index by renaming
// a lock file over them, and a watch on the file itself would stay with the old one. The root must
// already be in `roots_`. When two calls name the same folder, their names join one list.
void Watcher::watch_git_files(std::uint64_t id, const fs::path &folder,
                              std::initializer_list<const char *> names) {
  const int wd = watch(id, folder, true);
  if (wd < 0) return;
  auto &listed = roots_.at(id).files[wd];
  for (const char *name : names) listed.emplace_back(name);
}

void Watcher::command(Command command) {
  std::visit(
      [this](auto &c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Start>) start(c);
        else if constexpr (std::is_same_v<C, StartRefs>) start_refs(c);
        else if constexpr (std::is_same_v<C, Release>) stop(c.id);
        else if constexpr (std::is_same_v<C, Walked>) walked(c);
        else if constexpr (std::is_same_v<C, StartFolder>) blocks_[c.id] = Block{{}, c.signal, {}};
        else if constexpr (std::is_same_v<C, AddFolder>) add_folder(c);
        else if constexpr (std::is_same_v<C, RemoveFolder>) remove_folder(c);
        else if constexpr (std::is_same_v<C, SetFiles>) set_block_files(c);
      },
      command);
}

// Git files are watched before the folders, outside the budget check, so they are there to fall
// back on when the folders do not fit.
void Watcher::start(Start &s) {
  Root &root = roots_[s.id] = Root{};
  root.paths = s.paths;
  root.signal = s.signal;
  root.covered = s.covered;
  root.limit = s.limit;
  root.asker = s.asker;
  const int wd = watch(s.id, s.paths.worktree, true);
  if (wd >= 0) {
    root.folder_wd = wd;
  } else if (wd == -ENOENT) {
    root.signal->gone = true;
    root.signal->notify.notify_one();
  }
  watch_git_files(s.id, s.paths.git_dir, {"index", "HEAD"});
  watch_git_files(s.id, s.paths.common_dir, {"packed-refs"});
  follow_branch(s.id);
  std::optional<std::string> reason;
  if (!s.folders) {
    reason = kTooManyFolders;
  } else {
    reason = add_folders(s.id, s.folders->walked, Kind::Tree);
    // Tracked files' folders are `Single`: changes in them count, but folders newly made in them
    // are not walked.
    if (!reason) reason = add_folders(s.id, s.folders->tracked, Kind::Single);
  }
  if (reason) keep_git_files(s.id, *reason);
  else roots_.at(s.id).covered->set(Coverage::all);
  // Sent last, so the asker finds the coverage already settled.
  s.done.send({});
}

void Watcher::start_refs(StartRefs &s) {
  Root &root = roots_[s.id] = Root{};
  // A refs watch has no worktree of its own, so all three paths are the common folder.
  root.paths = {s.common_dir, s.common_dir, s.common_dir};
  root.signal = s.signal;
  root.covered = s.covered;
  root.limit = s.limit;
  // Keeps `follow_branch` away: the refs folders are watched as a whole and no single branch needs
  // following.
  root.refs = true;
  const int wd = watch(s.id, s.common_dir, true);
  if (wd >= 0) {
    root.folder_wd = wd;
  } else if (wd == -ENOENT) {
    root.signal->gone = true;
    root.signal->notify.notify_one();
  }
  watch_git_files(s.id, s.common_dir, {"HEAD", "packed-refs", "FETCH_HEAD", "ORIG_HEAD", "index"});
  for (const auto &git_dir : s.git_dirs) watch_git_files(s.id, git_dir, {"index", "HEAD"});
  std::optional<std::string> reason;
  if (!s.folders) {
    reason = kTooManyRefs;
  } else {
    reason = add_folders(s.id, *s.folders, Kind::Refs);
    std::error_code ec;
    // Watched without its subfolders, to notice linked worktrees being added or removed.
    const fs::path worktrees = s.common_dir / "worktrees";
    if (!reason && fs::is_directory(worktrees, ec))
      reason = add_folders(s.id, {worktrees}, Kind::Single);
  }
  if (reason) keep_git_files(s.id, *reason);
  else roots_.at(s.id).covered->set(Coverage::all);
  s.done.send({});
}

void Watcher::stop(std::uint64_t id) {
  if (auto it = blocks_.find(id); it != blocks_.end()) {
    Block block = std::move(it->second);
    // Taken out of the table first, so that `release` no longer finds the descriptors in use; the
    // same holds for roots below.
    blocks_.erase(it);
    for (const auto &[wd, paths] : block.folders) release(id, wd);
    for (const auto &[wd, name] : block.files) release(id, wd);
    return;
  }
  if (auto it = roots_.find(id); it != roots_.end()) {
    Root root = std::move(it->second);
    roots_.erase(it);
    if (root.folder_wd) release(id, *root.folder_wd);
    for (const auto &[wd, kind] : root.kinds) release(id, wd);
    for (const auto &[wd, names] : root.files) release(id, wd);
  }
}

// Takes in the folders a walk found. The root may have been released or cut down to its git files
// in the meantime, and then the result is dropped.
void Watcher::walked(Walked &w) {
  auto it = roots_.find(w.id);
  if (it == roots_.end() || it->second.covered->get() != Coverage::all) return;
  Root &root = it->second;
  // Stands when the walk gave no list or when the list does not fit.
  std::optional<std::string> reason = kTooManyFolders;
  if (w.folders) {
    // Worked out again because other walks may have filled the root since this one began. With a
    // limit of 10000 and 9990 folders held, a list of 11 is too long.
    const std::size_t room = root.limit > root.kinds.size() ? root.limit - root.kinds.size() : 0;
    if (room >= w.folders->size()) {
      if (w.folders->empty()) return;
      reason = add_folders(w.id, *w.folders, root.refs ? Kind::Refs : Kind::Tree);
      if (!reason) {
        // Files may have changed in the new folders before their watches existed, so the owner has
        // to look again.
        root.signal->notify.notify_one();
        return;
      }
    }
  }
  keep_git_files(w.id, *reason);
  root.signal->notify.notify_one();
}

void Watcher::add_folder(AddFolder &add) {
  auto it = blocks_.find(add.id);
  if (it == blocks_.end()) {
    add.reply.send(false);
    return;
  }
  // A path the block already holds is confirmed without a second entry, so one removal is enough
  // to undo repeated adds.
  for (const auto &[wd, paths] : it->second.folders) {
    if (std::find(paths.begin(), paths.end(), add.folder) != paths.end()) {
      add.reply.send(true);
      return;
    }
  }
  if (watched_.size() >= budget_) {
    add.reply.send(false);
    return;
  }
  const int wd = watch(add.id, add.folder, false);
  if (wd < 0) {
    add.reply.send(false);
    return;
  }
  // Two paths can lead to the same folder and so to one descriptor, hence a list of paths.
  it->second.folders[wd].push_back(add.folder);
  add.reply.send(true);
}

void Watcher::remove_folder(const RemoveFolder &remove) {
  auto it = blocks_.find(remove.id);
  if (it == blocks_.end()) return;
  auto &folders = it->second.folders;
  for (auto entry = folders.begin(); entry != folders.end(); ++entry) {
    auto &paths = entry->second;
    if (std::find(paths.begin(), paths.end(), remove.folder) == paths.end()) continue;
    std::erase(paths, remove.folder);
    // Copied before the entry is erased, and the entry is erased before `release`, which would
    // otherwise keep the watch.
    const int wd = entry->first;
    if (paths.empty()) folders.erase(entry);
    release(remove.id, wd);
    return;
  }
}

void Watcher::set_block_files(SetFiles &set) {
  if (auto it = blocks_.find(set.id); it != blocks_.end()) {
    std::vector<std::pair<int, std::string>> files;
    for (const auto &file : set.files) {
      if (!file.has_parent_path() || !file.has_filename()) continue;
      // New folders are watched before the old ones are released, so a folder in both lists is
      // never left unwatched.
      const int wd = watch(set.id, file.parent_path(), false);
      if (wd >= 0) files.emplace_back(wd, file.filename().string());
    }
    auto old = std::exchange(it->second.files, std::move(files));
    for (const auto &[wd, name] : old) release(set.id, wd);
  }
  // Answered for an unknown id as well, so the asker does not wait in vain.
  set.done.send({});
}

namespace {

// A worktree's new folders walked by a repository worker, answered through the watcher's queue.
boost::asio::awaitable<void> walk_worktree(Sender sender, std::uint64_t id, fs::path folder,
                                           Names names, std::size_t limit, worker::Asker asker) {
  auto walking = walk_apart(std::move(folder), std::move(names), limit, std::move(asker));
  auto found = co_await std::move(walking);
  sender.try_send(Command(Walked{id, std::move(found)}));
}

} // namespace

// Starts a walk without waiting for it: worktrees go to a repository worker awaited on the event
// loop, refs to the walks thread. Both report back through the queue.
void Watcher::walk_new(std::uint64_t id, const fs::path &folder, Names names, std::size_t limit,
                       bool refs) {
  if (!refs) {
    const auto root = roots_.find(id);
    // Copied, because the root can be released while the walk is still running.
    const worker::Asker asker = root != roots_.end() ? root->second.asker : worker::Asker{};
    boost::asio::co_spawn(events_,
                          walk_worktree(commands_, id, folder, std::move(names), limit, asker),
                          boost::asio::detached);
    return;
  }
  // The job captures copies and not `this`, since it can outlive the watcher.
  boost::asio::post(walks_,
                    [sender = commands_, id, folder, names = std::move(names), limit]() mutable {
                      auto found = walk_refs(folder, names, limit);
                      sender.try_send(Command(Walked{id, std::move(found)}));
                    });
}

// Handles one read's records in order, signalling owners as it goes, and leaves changes to the
// watches themselves to the steps after the loop.
void Watcher::events(std::span<const std::byte> bytes) {
  Next next;
  std::size_t at = 0;
  while (bytes.size() - at >= sizeof(inotify_event)) {
    inotify_event header;
    // Copied out because the byte buffer promises no alignment for the struct.
    std::memcpy(&header, bytes.data() + at, sizeof header);
    // A record whose name does not fit in the remaining bytes ends the loop.
    if (bytes.size() - at < sizeof header + header.len) break;
    const char *raw = reinterpret_cast<const char *>(bytes.data() + at + sizeof header);
    // The kernel pads names with NULs, so `len` can be larger than the name: "a" may come with a
    // `len` of 16.
    const std::string name(raw, strnlen(raw, header.len));
    at += sizeof header + header.len;
    const int wd = header.wd;
    const std::uint32_t mask = header.mask;

    // The kernel's queue was full and events were lost, so nobody can tell what changed and all
    // owners are told to look again.
    if (mask & IN_Q_OVERFLOW) {
      for (auto &[id, root] : roots_) root.signal->notify.notify_one();
      for (auto &[id, block] : blocks_) block.signal->overflowed();
      continue;
    }
    // The kernel has dropped this watch, for example because the folder was deleted. The
    // descriptor must leave all tables without another `remove_watch`.
    if (mask & IN_IGNORED) {
      auto gone = watched_.find(wd);
      if (gone == watched_.end()) continue;
      Watched entry = std::move(gone->second);
      watched_.erase(gone);
      for (const std::uint64_t owner : entry.owners) {
        if (auto b = blocks_.find(owner); b != blocks_.end()) {
          Block &block = b->second;
          if (auto f = block.folders.find(wd); f != block.folders.end()) {
            const auto paths = std::move(f->second);
            block.folders.erase(f);
            for (const auto &path : paths) block.signal->folder(path);
          }
          if (std::erase_if(block.files, [&](const auto &f) { return f.first == wd; }) > 0)
            block.signal->files_changed();
        } else if (auto r = roots_.find(owner); r != roots_.end()) {
          Root &root = r->second;
          root.kinds.erase(wd);
          root.files.erase(wd);
          if (root.folder_wd == wd) root.folder_wd.reset();
          // The branch's folder is gone; following again finds the deepest one that still exists.
          if (root.branch && root.branch->first == wd) {
            root.branch.reset();
            next.follow.insert(owner);
          }
        }
      }
      continue;
    }
    // Late records of a watch already released end here.
    auto w = watched_.find(wd);
    if (w == watched_.end()) continue;
    const fs::path &folder = w->second.folder;
    for (const std::uint64_t owner : w->second.owners) {
      if (auto r = roots_.find(owner); r != roots_.end()) {
        Root &root = r->second;
        if (root.folder_wd == wd && (mask & (IN_DELETE_SELF | IN_MOVE_SELF))) {
          root.signal->gone = true;
          root.signal->notify.notify_one();
          continue;
        }
        // Without a name the event is about the folder itself, not an entry in it.
        if (name.empty()) continue;
        if (auto kind = root.kinds.find(wd); kind != root.kinds.end() && name != ".git") {
          root.signal->notify.notify_one();
          if (mask & IN_ISDIR) {
            if ((mask & (IN_CREATE | IN_MOVED_TO)) && kind->second != Kind::Single)
              next.new_folders[{owner, folder}].insert(name);
            // Watches stay with a folder when it moves, so those beneath it would go on reporting
            // under the old path.
            if (mask & IN_MOVED_FROM) next.moved.emplace_back(owner, folder / name);
          }
        }
        if (auto files = root.files.find(wd); files != root.files.end() &&
            std::find(files->second.begin(), files->second.end(), name) != files->second.end()) {
          root.signal->notify.notify_one();
          // A listed name may be HEAD or the branch's ref, either of which can change which file
          // to follow.
          next.follow.insert(owner);
        }
      } else if (auto b = blocks_.find(owner); b != blocks_.end()) {
        Block &block = b->second;
        static const std::vector<fs::path> kNone;
        auto paths_of = block.folders.find(wd);
        const auto &paths = paths_of == block.folders.end() ? kNone : paths_of->second;
        const bool listened = std::any_of(block.files.begin(), block.files.end(), [&](const auto &f) {
          // An event without a name concerns the whole folder, so it counts for each file listened
          // for in it.
          return f.first == wd && (name.empty() || f.second == name);
        });
        if (!name.empty()) {
          if (mask & kChangeBits) {
            for (const auto &path : paths) {
              // Writing to an existing file does not change the folder's listing, so only entries
              // coming or going are reported here.
              if (mask & kEntryBits) block.signal->folder(path);
              if (name == ".gitignore" || name == ".git") block.signal->ignore_changed(path);
            }
            if (listened) block.signal->files_changed();
          }
        } else if (mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
          for (const auto &path : paths) block.signal->folder(path);
          if (listened) block.signal->files_changed();
        }
      }
    }
  }

  // Moves come before the walks for new folders: a folder renamed within the tree loses its old
  // watches first and then comes back under its new path.
  for (const auto &[id, moved] : next.moved) {
    auto r = roots_.find(id);
    if (r == roots_.end() || r->second.kinds.empty()) continue;
    std::vector<int> under;
    for (const auto &[wd, kind] : r->second.kinds) {
      if (auto w = watched_.find(wd); w != watched_.end() && starts_with(w->second.folder, moved))
        under.push_back(wd);
    }
    // All entries leave `kinds` before the releases, and outside the loop above, whose iterator an
    // erase would invalidate.
    for (const int wd : under) r->second.kinds.erase(wd);
    for (const int wd : under) release(id, wd);
  }
  for (const std::uint64_t id : next.follow) {
    if (follow_branch(id)) {
      // The branch now has a different ref file, which may have changed before it was watched.
      if (auto r = roots_.find(id); r != roots_.end()) r->second.signal->notify.notify_one();
    }
  }
  for (auto &[key, names] : next.new_folders) {
    auto r = roots_.find(key.first);
    // A root down to its git files takes no new folders.
    if (r == roots_.end() || r->second.covered->get() != Coverage::all) continue;
    const Root &root = r->second;
    const std::size_t room = root.limit > root.kinds.size() ? root.limit - root.kinds.size() : 0;
    walk_new(key.first, key.second, std::move(names), room, root.refs);
  }
}

// Tells all owners that nothing is watched any more. Coverage is set before the wake-up, so a
// woken holder reads the new value.
void Watcher::ended() {
  for (auto &[id, root] : roots_) {
    root.covered->set(Coverage::nothing);
    root.signal->notify.notify_one();
  }
  for (auto &[id, block] : blocks_) block.signal->overflowed();
}

} // namespace terminal_host::repository::watch::inotify
