/*
 * Builds the path of a linked worktree's record, vets the record's files by metadata alone and
 * reads its lock text. Nothing is shared between the calls but the path, which worktree_record
 * makes and the other two take.
 */
#include "apps/server/terminal_host/repository/worktree_record.h"

#include <git2.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include "apps/server/terminal_host/no_follow/no_follow.h"

namespace terminal_host::repository {

namespace fs = std::filesystem;

namespace {

// A regular file of at most the limit, metadata only; `absent_ok` lets a missing one pass.
bool plain(const fs::path &file, bool absent_ok) {
  struct stat meta {};
  // lstat looks at a link itself, so a link fails the S_ISREG test below even when its target is a
  // regular file. With absent_ok, ENOENT is the one error that passes.
  if (::lstat(file.c_str(), &meta) != 0) return absent_ok && errno == ENOENT;
  return S_ISREG(meta.st_mode) && static_cast<std::size_t>(meta.st_size) <= kWorktreeRecordLimit;
}

} // namespace

fs::path worktree_record(git_repository *repo, std::string_view name) {
  const char *common = git_repository_commondir(repo);
  return fs::path(common ? common : "") / "worktrees" / fs::path(std::string(name));
}

bool plain_worktree_record(const fs::path &record) {
  return plain(record / "gitdir", false) && plain(record / "commondir", false) &&
         plain(record / "HEAD", false) && plain(record / "locked", true);
}

std::optional<std::string> worktree_lock(const fs::path &record) {
  auto read = no_follow::read_small(record / "locked", kWorktreeRecordLimit);
  if (read.ok()) return std::move(*read);
  // Just this error means unlocked; others, such as denied permission, fall through to the empty
  // text and count as locked.
  if (read.error().system_error() == std::errc::no_such_file_or_directory) return std::nullopt;
  return std::string();
}

} // namespace terminal_host::repository
