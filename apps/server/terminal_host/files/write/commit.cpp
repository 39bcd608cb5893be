/*
 * Replaces a file's text by renaming a finished temporary file over it, provided the file still
 * has the revision the window read. The path is resolved afresh and its folder opened name by
 * name; later steps use that open folder and a bare name, so a path moved meanwhile cannot
 * redirect them. The revision is checked before the temporary file is made and again just before
 * the rename. commit_locked runs this on the blocking executor while holding the file's lock.
 */
#include "apps/server/terminal_host/files/write/commit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "apps/server/terminal_host/file_writes/temporary_file.h"
#include "apps/server/terminal_host/files/write/revision.h"
#include "apps/server/terminal_host/no_follow/no_follow.h"
#include "core/host/blocking_call.h"

namespace terminal_host::files::write {
namespace {

// The temporary file goes away with every refusal after it was made.
struct Temporary {
  // Borrowed: commit declares the open parent folder before this object, so it is closed only
  // after the destructor has run.
  int dir;
  file_writes::Created created;
  bool kept = false;
  ~Temporary() {
    if (!kept) ::unlinkat(dir, created.name.c_str(), 0);
  }
};

bool same_file(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

Outcome<Written> commit(const Target &target, std::string_view text, std::string_view expected) {
  if (text.find('\0') != std::string_view::npos) return Refused::because(kNulText);
  if (text.size() > kSaveLimit) return Refused::because(kTooLarge);

  auto again = resolve(target.folder, target.path);
  if (auto *refused = std::get_if<Refused>(&again)) return std::move(*refused);
  if (std::get<Target>(again).real != target.real) return Refused::because(kMoved);
  std::error_code error;
  // The folder's own path may have been moved or turned into a link since, and the open below
  // would then start elsewhere.
  if (std::filesystem::canonical(target.folder, error) != target.folder || error) {
    return Refused::because(kMoved);
  }
  if (!within(target.folder, target.real)) return Refused::because(kMoved);
  std::vector<std::string> components;
  // With the folder /a/b and the file /a/b/c/d.txt this gives "c" and "d.txt": the last becomes
  // `name`, the rest are the folders to walk.
  for (const auto &part : target.real.lexically_relative(target.folder)) {
    components.push_back(part.native());
  }
  if (components.empty() || components.front() == "..") return Refused::because(kMoved);
  const std::string name = std::move(components.back());
  components.pop_back();

  // From the folder to the file's own folder one name at a time: a link put on the way since
  // the save began is refused, never followed.
  storage::UniqueFd top(::open(target.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) return Refused::because(errno == ENOENT ? kGone : kMoved);
  auto parent = no_follow::open_within(std::move(top), components, true);
  if (!parent) {
    return Refused::because(parent.error().system_error() == std::errc::no_such_file_or_directory
                                ? kGone
                                : kMoved);
  }
  const int dir = parent->get();
  if (name.find('\0') != std::string::npos) return Refused::because(kMoved);

  auto first = disk::read_current(dir, name);
  if (auto *refused = std::get_if<Refused>(&first)) return std::move(*refused);
  auto &current = std::get<disk::Current>(first);
  if (revision(current.bytes, current.meta) != expected) return Refused::conflicted();
  // A rename needs rights on the folder alone, so without this check a save would replace a file
  // this user may not write.
  if (::faccessat(dir, name.c_str(), W_OK, 0) != 0) return Refused::because(kCannotWriteFile);
  if (::faccessat(dir, ".", W_OK | X_OK, 0) != 0) return Refused::because(kCannotWriteFolder);

  auto created = file_writes::create_beside(dir, name);
  if (!created) return Refused::failed(created.error());
  Temporary temporary{dir, std::move(*created)};
  const int fd = temporary.created.fd.get();
  auto filled = disk::fill(fd, text, current);
  if (auto *refused = std::get_if<Refused>(&filled)) return std::move(*refused);

  // Another program may have changed the file while the new one was written.
  auto second = disk::read_current(dir, name);
  if (auto *refused = std::get_if<Refused>(&second)) return std::move(*refused);
  const auto &now = std::get<disk::Current>(second);
  // The inode counts too, as another program may have renamed a different file into place.
  // `current` still holds its descriptor, so the old inode number cannot have been reused.
  if (!same_file(now.meta, current.meta) || revision(now.bytes, now.meta) != expected) {
    return Refused::conflicted();
  }
  if (::renameat(dir, temporary.created.name.c_str(), dir, name.c_str()) != 0) {
    return Refused::failed(std::error_code(errno, std::system_category()));
  }
  // The rename has used up the temporary name, so the destructor must not unlink it.
  temporary.kept = true;

  Written written;
  written.received = text.size();
  int synced;
  do synced = ::fsync(dir);
  while (synced != 0 && errno == EINTR);
  // The new text is already in place, so a failed flush is reported as uncertain and not as a
  // refusal.
  written.uncertain = synced != 0;
  struct stat meta {};
  if (::fstat(fd, &meta) == 0) written.revision = revision(text, meta);
  return written;
}

boost::asio::awaitable<LockedCommit> commit_locked(std::shared_ptr<file_writes::FileWrites> writes,
                                                   Target target, std::string text,
                                                   std::string expected,
                                                   boost::asio::any_io_executor blocking) {
  LockedCommit out;
  out.lock = co_await writes->lock(target.real);
  // Without the file's lock another save of the file may be writing: nothing is written then.
  if (!out.lock) co_return out;
  // The lambda refers to this coroutine's by-value parameters, which stay in its frame while it is
  // suspended.
  out.done = co_await core::host::blocking_call(
      std::move(blocking), [&] { return commit(target, text, expected); });
  co_return out;
}

} // namespace terminal_host::files::write
