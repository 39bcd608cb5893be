#include "apps/server/terminal_host/repository/worktree_record.h"

#include <git2.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/server/terminal_host/no_follow/no_follow.h"

namespace terminal_host::repository {

namespace fs = std::filesystem;

namespace {

// A regular file of at most the limit, metadata only; `absent_ok` lets a missing one pass.
bool plain(const fs::path &file, bool absent_ok) {
  struct stat meta {};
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
  if (read.error().system_error() == std::errc::no_such_file_or_directory) return std::nullopt;
  return std::string();
}

// --- the repository's own files, checked before the library opens the repository

namespace {

// ".git" files, "commondir" and HEAD hold one short line.
constexpr std::size_t kPointerLimit = 4096;

// Read by the library in the repository's own folder (a linked worktree's record folder, or the
// main one)...
constexpr std::array kOwnFiles = {"HEAD",       "index",          "commondir",   "gitdir",
                                  "ORIG_HEAD",  "FETCH_HEAD",     "MERGE_HEAD",  "CHERRY_PICK_HEAD",
                                  "REVERT_HEAD", "config.worktree", "logs/HEAD"};
// ...and in the common folder.
constexpr std::array kCommonFiles = {"config",      "packed-refs",  "shallow",
                                     "info/grafts", "info/exclude", "info/attributes",
                                     "objects/info/alternates"};

enum class EntryKind { Missing, File, Folder, Link, Other };

// What the name is itself, never through a link. A name that cannot be looked at counts as
// missing: the library then fails on it by itself, without waiting.
EntryKind kind_of(const fs::path &path) {
  struct stat meta {};
  if (::lstat(path.c_str(), &meta) != 0) return EntryKind::Missing;
  if (S_ISREG(meta.st_mode)) return EntryKind::File;
  if (S_ISDIR(meta.st_mode)) return EntryKind::Folder;
  if (S_ISLNK(meta.st_mode)) return EntryKind::Link;
  return EntryKind::Other;
}

core::Error not_regular(const fs::path &path) {
  return core::Error(fmt::format(
      "The repository's file {} is not a regular file, so this host does not read it.",
      path.string()));
}

core::Status file_or_none(const fs::path &path) {
  const EntryKind kind = kind_of(path);
  if (kind == EntryKind::Missing || kind == EntryKind::File) return core::ok();
  return not_regular(path);
}

// The one line of a pointer file, without its line end; none when it cannot be read.
std::optional<std::string> pointer_line(const fs::path &path) {
  auto text = no_follow::read_small(path, kPointerLimit);
  if (!text) return std::nullopt;
  std::string line = std::move(*text);
  if (const auto end = line.find('\n'); end != std::string::npos) line.resize(end);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// Every entry below `refs`, folders opened as folders and nothing followed, up to the bound.
core::Status check_refs(const fs::path &refs) {
  if (kind_of(refs) != EntryKind::Folder) return core::ok();
  std::vector<fs::path> folders{refs};
  std::size_t seen = 0;
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      if (++seen > kMostRefEntries) return core::ok();
      const EntryKind kind = kind_of(it->path());
      if (kind == EntryKind::Folder) {
        folders.push_back(it->path());
      } else if (kind != EntryKind::File && kind != EntryKind::Missing) {
        return not_regular(it->path());
      }
    }
  }
  return core::ok();
}

// The repository's own folder, when `folder` is one as the library sees it: a HEAD, and either a
// "commondir" or both "objects" and "refs" folders.
bool is_repository_folder(const fs::path &folder) {
  if (kind_of(folder / "HEAD") == EntryKind::Missing) return false;
  if (kind_of(folder / "commondir") != EntryKind::Missing) return true;
  std::error_code ec;
  return fs::is_directory(folder / "objects", ec) && fs::is_directory(folder / "refs", ec);
}

} // namespace

core::Status check_repository_folder(const fs::path &git_folder) {
  for (const char *name : kOwnFiles) TRY(file_or_none(git_folder / name));
  fs::path common = git_folder;
  if (kind_of(git_folder / "commondir") == EntryKind::File) {
    if (auto named = pointer_line(git_folder / "commondir"); named && !named->empty()) {
      const fs::path pointed(*named);
      common = pointed.is_absolute() ? pointed : git_folder / pointed;
    }
  }
  for (const char *name : kCommonFiles) TRY(file_or_none(common / name));
  TRY(check_refs(common / "refs"));
  // The branch HEAD names, also when the walk above stopped at its bound.
  if (kind_of(git_folder / "HEAD") == EntryKind::File) {
    if (auto head = pointer_line(git_folder / "HEAD"); head && head->starts_with("ref: ")) {
      const fs::path branch = fs::path(head->substr(5)).lexically_normal();
      if (!branch.empty() && *branch.begin() == "refs") TRY(file_or_none(common / branch));
    }
  }
  return core::ok();
}

core::Status check_repository_files(const fs::path &start) {
  std::error_code ec;
  fs::path folder = fs::absolute(start, ec).lexically_normal();
  if (ec) return core::ok();
  for (;;) {
    if (is_repository_folder(folder)) return check_repository_folder(folder);
    const fs::path dot_git = folder / ".git";
    switch (kind_of(dot_git)) {
    case EntryKind::Folder:
      return check_repository_folder(dot_git);
    case EntryKind::File: {
      // "gitdir: <folder>", relative to the folder holding it.
      const auto line = pointer_line(dot_git);
      if (!line || !line->starts_with("gitdir: ")) return core::ok();
      const fs::path pointed(line->substr(8));
      return check_repository_folder(pointed.is_absolute() ? pointed : folder / pointed);
    }
    case EntryKind::Link:
      // A link to a repository folder is followed as the library follows it; a link to anything
      // else would be read through the link.
      if (fs::is_directory(dot_git, ec)) return check_repository_folder(dot_git);
      return not_regular(dot_git);
    case EntryKind::Other:
      return not_regular(dot_git);
    case EntryKind::Missing:
      break;
    }
    if (folder == folder.root_path() || !folder.has_relative_path()) return core::ok();
    folder = folder.parent_path();
  }
}

} // namespace terminal_host::repository
