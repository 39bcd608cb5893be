/*
 * Replaces files by writing the bytes to a temporary file in the target's folder, flushing it and
 * renaming it over the target, so a reader finds either the old content or the new. atomic_write
 * handles one file, atomic_write_all shares one flush per file system across a batch, and
 * PreparedReplacement leaves the rename for a later call. The first two hold a lock per target
 * from before the temporary file is opened until they return. Once the rename has succeeded, a
 * failed folder flush is only a warning, because the new content is already in place.
 */
#include "client/storage/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>

#include "core/storage/file_io.h"
#include "core/storage/unique_fd.h"
#include "core/text/fit_text.h"

namespace storage {
namespace {

constexpr const char *kContext = "save durable workspace state";

// Writers of one target inside this process, one at a time. A target is known by its folder's
// device and inode and its file name, so two spellings of one folder share a lock.
class TargetLocks {
public:
  using Key = std::tuple<dev_t, ino_t, std::string>;

  // Owns one locked target and releases it on destruction. Copying is deleted because a second
  // copy would release the same lock twice.
  class Held {
  public:
    Held(TargetLocks &owner, Key key) : owner_(owner), key_(std::move(key)) {}
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    ~Held() { owner_.release(key_); }

  private:
    TargetLocks &owner_;
    Key key_;
  };

  std::unique_ptr<Held> acquire(const Key &key) {
    std::shared_ptr<Entry> entry;
    {
      const std::lock_guard guard(mutex_);
      std::shared_ptr<Entry> &slot = entries_[key];
      if (!slot) slot = std::make_shared<Entry>();
      // Counted before waiting, so release cannot erase an entry that someone waits on. With one
      // holder and one waiter users is 2; the holder's release brings it to 1 and the entry stays.
      ++slot->users;
      entry = slot;
    }
    // Held across the write on purpose: the lock exists to keep two writes of one temporary file
    // apart. The registry's own mutex above is never held while waiting here.
    entry->writer.lock();
    return std::make_unique<Held>(*this, key);
  }

private:
  struct Entry {
    std::mutex writer;
    std::size_t users = 0; // guarded by TargetLocks::mutex_
  };

  void release(const Key &key) {
    const std::lock_guard guard(mutex_);
    auto it = entries_.find(key);
    // Unlocking comes before the erase, which may destroy the mutex, and a mutex must not be
    // destroyed while locked. The entry is found because the holder still counts as a user.
    it->second->writer.unlock();
    if (--it->second->users == 0) entries_.erase(it);
  }

  std::mutex mutex_;
  std::map<Key, std::shared_ptr<Entry>> entries_;
};

TargetLocks &target_locks() {
  static TargetLocks locks;
  return locks;
}

// Reads errno, so it has to be called before anything else can change it.
core::Error os_error() { return core::Error::from_errno(errno); }

// Steps from opening the temporary file to the rename; the caller cleans up on failure.
core::Status write_and_replace(const std::filesystem::path &temporary,
                               const std::filesystem::path &target, std::string_view bytes,
                               UniqueFd &file) {
  // A leftover temporary of the same name is emptied and reused, while a symbolic link in its
  // place makes the open fail. The target takes over this file's permissions with the rename, 0600
  // for a newly created one.
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return os_error();
  file.reset(fd);
  TRY(write_all(fd, bytes));
  // The content is flushed before the rename; otherwise a crash could leave the target's name on
  // incomplete data.
  TRY(sync(fd));
  if (::rename(temporary.c_str(), target.c_str()) != 0) return os_error();
  return core::ok();
}

// The target's folder (made when missing) and its file name, checked as atomic_write checks them.
core::Result<std::pair<std::filesystem::path, std::filesystem::path>>
target_parts(const std::filesystem::path &path) {
  if (!path.has_relative_path()) return core::Error("state file needs a parent directory");
  const std::filesystem::path name = path.filename();
  // A path that ends in a slash, such as "a/b/", has an empty file name and is refused here.
  if (name.empty() || name == "." || name == "..") {
    return core::Error("state file needs a file name");
  }
  std::filesystem::path folder = path.parent_path();
  // A bare name such as "state.json" has no parent path and belongs to the current folder.
  if (folder.empty()) folder = ".";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return core::Error::from_error_code(ec);
  return std::pair{folder, name};
}

// A rename changes the folder's entries, so the folder needs a flush of its own for the new entry
// to survive a crash.
core::Status sync_folder(const std::filesystem::path &folder) {
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return os_error();
  return sync(fd.get());
}

} // namespace

core::Result<WriteOutcome> atomic_write(const std::filesystem::path &path, std::string_view bytes) {
  const auto [folder, name] = TRY(target_parts(path));
  struct stat folder_stat {};
  if (::stat(folder.c_str(), &folder_stat) != 0) return os_error();

  const std::unique_ptr<TargetLocks::Held> held =
      target_locks().acquire({folder_stat.st_dev, folder_stat.st_ino, name.native()});
  // For "state.json" in process 4242 this is ".state.json-4242.tmp". Being in the same folder lets
  // the rename replace the target in one step; the process id keeps processes apart and the lock
  // keeps threads apart.
  const std::filesystem::path temporary =
      folder / fmt::format(".{}-{}.tmp", core::lossy_utf8(name.native()), ::getpid());

  UniqueFd file;
  core::Status replaced = write_and_replace(temporary, path, bytes, file);
  if (!replaced.ok()) {
    file.reset();
    ::unlink(temporary.c_str());
    return std::move(replaced).error().context(kContext);
  }
  WriteOutcome outcome;
  core::Status synced = sync_folder(folder);
  if (!synced.ok()) {
    outcome.folder_sync_warning = std::move(synced).error().context(
        fmt::format("flush folder {} after replacing {}", folder.native(), name.native()));
  }
  return outcome;
}

// Results line up with files by index. Each file succeeds or fails on its own, so a batch can end
// with only some targets replaced.
std::vector<core::Result<WriteOutcome>> atomic_write_all(std::span<const FileContent> files) {
  struct Pending {
    std::filesystem::path folder;
    std::filesystem::path temporary;
    dev_t device = 0;
    UniqueFd file;
    // Once set, the later passes skip this file and the error becomes its result.
    std::optional<core::Error> failed;
  };
  std::vector<Pending> pending(files.size());
  std::set<TargetLocks::Key> keys;
  for (std::size_t i = 0; i < files.size(); ++i) {
    Pending &p = pending[i];
    auto parts = target_parts(files[i].path);
    if (!parts.ok()) {
      p.failed = std::move(parts).error();
      continue;
    }
    struct stat folder_stat {};
    if (::stat(parts->first.c_str(), &folder_stat) != 0) {
      p.failed = os_error();
      continue;
    }
    p.folder = parts->first;
    p.device = folder_stat.st_dev;
    // The index keeps two contents of one target in a batch apart; the last one wins.
    p.temporary = p.folder / fmt::format(".{}-{}-{}.tmp", core::lossy_utf8(parts->second.native()),
                                         ::getpid(), i);
    // The set holds a target once even if the batch names it twice. Acquiring the same lock a
    // second time on this thread would never return.
    keys.insert({folder_stat.st_dev, folder_stat.st_ino, parts->second.native()});
  }
  // Taken in one order (the set's), so batches and single writes never wait on each other in a
  // circle.
  std::vector<std::unique_ptr<TargetLocks::Held>> held;
  for (const TargetLocks::Key &key : keys)
    held.push_back(target_locks().acquire(key));

  auto fail = [](Pending &p, core::Error error) {
    p.file.reset();
    ::unlink(p.temporary.c_str());
    p.failed = std::move(error).context(kContext);
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    Pending &p = pending[i];
    if (p.failed) continue;
    const int fd =
        ::open(p.temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      p.failed = os_error().context(kContext);
      continue;
    }
    p.file.reset(fd);
    if (core::Status written = write_all(fd, files[i].bytes); !written.ok()) {
      fail(p, std::move(written).error());
    }
  }
  // One flush per file system: it reports a write-back error of any file on it since that file
  // was opened, so a failure there fails every file of the batch on it.
  std::map<dev_t, std::optional<core::Error>> flushed;
  // Starts only after every temporary file is written, so one syncfs through any file's descriptor
  // covers all of the batch on that device.
  for (Pending &p : pending) {
    if (p.failed || flushed.contains(p.device)) continue;
    std::optional<core::Error> &outcome = flushed[p.device];
    while (::syncfs(p.file.get()) != 0) {
      if (errno == EINTR) continue;
      outcome = os_error();
      break;
    }
  }
  // Renames go in the order of the input, so for a target given twice the later content lands
  // last.
  for (std::size_t i = 0; i < files.size(); ++i) {
    Pending &p = pending[i];
    if (p.failed) continue;
    if (const auto &outcome = flushed[p.device]) {
      // The error is copied because other files on the same device may need it too.
      fail(p, *outcome);
    } else if (::rename(p.temporary.c_str(), files[i].path.c_str()) != 0) {
      fail(p, os_error());
    }
  }
  std::vector<core::Result<WriteOutcome>> results;
  std::map<std::filesystem::path, WriteOutcome> folders;
  for (std::size_t i = 0; i < files.size(); ++i) {
    Pending &p = pending[i];
    if (p.failed) {
      results.emplace_back(std::move(*p.failed));
      continue;
    }
    p.file.reset();
    // Each folder path is flushed once, after all renames. Three files in one folder cause one
    // flush and share its outcome, so a warning names the first of them replaced.
    auto [folder, fresh] = folders.try_emplace(p.folder);
    if (fresh) {
      if (core::Status synced = sync_folder(p.folder); !synced.ok()) {
        folder->second.folder_sync_warning = std::move(synced).error().context(
            fmt::format("flush folder {} after replacing {}", p.folder.native(),
                        files[i].path.filename().native()));
      }
    }
    results.emplace_back(folder->second);
  }
  return results;
}

core::Result<PreparedReplacement> PreparedReplacement::prepare(const std::filesystem::path &path,
                                                               std::string_view bytes) {
  const auto [folder, name] = TRY(target_parts(path));
  std::filesystem::path temporary =
      folder / fmt::format(".{}-{}.prepared.tmp", core::lossy_utf8(name.native()), ::getpid());
  UniqueFd file(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return os_error().context(kContext);
  core::Status written = write_all(file.get(), bytes);
  // Flushing already here leaves only the rename for replace.
  if (written.ok()) written = sync(file.get());
  if (!written.ok()) {
    file.reset();
    ::unlink(temporary.c_str());
    return std::move(written).error().context(kContext);
  }
  return PreparedReplacement(path, std::move(temporary));
}

// A non-empty temporary_ means this object must remove that file. A moved-from path has no
// guaranteed value, so it is emptied explicitly to keep the source's destructor from deleting the
// file.
PreparedReplacement::PreparedReplacement(PreparedReplacement &&other) noexcept
    : target_(std::move(other.target_)), temporary_(std::exchange(other.temporary_, {})) {}

PreparedReplacement &PreparedReplacement::operator=(PreparedReplacement &&other) noexcept {
  if (this != &other) {
    // Removes the temporary file held so far, which nothing would refer to after the assignment.
    discard();
    target_ = std::move(other.target_);
    temporary_ = std::exchange(other.temporary_, {});
  }
  return *this;
}

PreparedReplacement::~PreparedReplacement() { discard(); }

void PreparedReplacement::discard() {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

core::Status PreparedReplacement::replace() {
  if (temporary_.empty())
    return core::Error("the prepared replacement was used up").context(kContext);
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
    // The error is taken before discard, whose unlink may overwrite errno.
    core::Error failed = os_error().context(kContext);
    discard();
    return failed;
  }
  // The temporary name no longer exists after the rename. Clearing it leaves the destructor
  // nothing to remove and makes a second replace return an error.
  temporary_.clear();
  return core::ok();
}

// Meant to follow a successful replace, which leaves target_ set for this purpose. A failed flush
// comes back as a warning in the outcome.
WriteOutcome PreparedReplacement::flush_folder() const {
  std::filesystem::path folder = target_.parent_path();
  if (folder.empty()) folder = ".";
  WriteOutcome outcome;
  core::Status synced = sync_folder(folder);
  if (!synced.ok()) {
    outcome.folder_sync_warning = std::move(synced).error().context(fmt::format(
        "flush folder {} after replacing {}", folder.native(), target_.filename().native()));
  }
  return outcome;
}

} // namespace storage
