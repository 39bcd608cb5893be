/*
 * Works out which checkout a folder is in and what its HEAD says, by plain file reads. The way
 * leads from an upward search for a folder with a usable ".git", through the target of a link file
 * where ".git" is a file, to the text of HEAD. Small files are read up to a limit, cut to their
 * first line and, where the text is to be shown as a name, checked for that. An empty optional at
 * one step ends the steps after it, and no state is kept between calls.
 */
#include "apps/server/terminal_host/repository/place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "core/host/unicode_space.h"
#include "core/text/controls.h"
#include "core/text/fit_text.h"

namespace terminal_host::repository {

namespace fs = std::filesystem;

namespace {

// Follows links, unlike the lstat in `holds_repository`: a HEAD that is a link to a regular file
// passes.
bool stat_is(const fs::path &path, mode_t kind) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

// An empty text passes too, so the caller checks the length first.
bool hex_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

} // namespace

std::optional<std::string> read_small(const fs::path &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string text(kSmallFileLimit, '\0');
  std::size_t got = 0;
  bool failed = ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
  // One read may return fewer bytes than asked for, so the loop runs to the end of the file or a
  // full buffer, and a read broken by a signal is tried again.
  while (!failed && got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = n < 0;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  if (failed || !core::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = core::host::trim_unicode_space(line);
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

std::optional<std::string> name(std::string_view text) {
  if (text.empty() || text.size() > 256 || core::has_control(text)) return std::nullopt;
  return std::string(text);
}

bool holds_repository(const fs::path &folder) {
  const fs::path dot_git = folder / ".git";
  struct stat st {};
  // lstat does not follow links: a ".git" that is itself a link is neither kind below, and the
  // search goes on above this folder.
  if (::lstat(dot_git.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode)) return true;
  return S_ISDIR(st.st_mode) && stat_is(dot_git / "HEAD", S_IFREG);
}

std::optional<fs::path> holding_folder(const fs::path &path, const Reach &reach) {
  return holding_folder(path, reach, holds_repository);
}

std::optional<fs::path> holding_folder(const fs::path &path, const Reach &reach,
                                       const std::function<bool(const fs::path &)> &holds) {
  // "/a/b" is tried as "/a/b", "/a" and "/", whose parent is itself, so the last check in the loop
  // must end it. "a/b" is tried as "a/b" and "a", and then the empty parent ends it.
  for (fs::path at = path; !at.empty(); at = at.parent_path()) {
    // Compared before `holds` is asked, so a search that starts at `short_of` finds nothing.
    if (reach.short_of && at == *reach.short_of) break;
    if (holds(at)) return at;
    if (at == at.parent_path()) break;
  }
  return std::nullopt;
}

std::optional<GitDir> git_dir(const fs::path &path) {
  const auto at = holding_folder(path);
  if (!at) return std::nullopt;
  const fs::path dot_git = *at / ".git";
  if (stat_is(dot_git, S_IFDIR)) return GitDir{dot_git, std::nullopt};
  const auto text = read_small(dot_git);
  const auto line = text ? first_line(*text) : std::nullopt;
  if (!line || !line->starts_with("gitdir:")) return std::nullopt;
  const std::string_view target = core::host::trim_unicode_space(
      std::string_view(*line).substr(std::string_view("gitdir:").size()));
  if (target.empty()) return std::nullopt;
  // An absolute target replaces the left side of the join; a relative one is taken from the
  // checkout folder, not from the process's own.
  GitDir found{*at / fs::path(target), std::nullopt};
  const auto common = read_small(found.folder / "commondir");
  // A link file alone does not make a linked worktree: a submodule has one too, but no "commondir"
  // in its git folder, and so gets no worktree name.
  if (!common || !first_line(*common)) return found;
  // Not UTF-8, or with control characters: not a name to show.
  found.worktree = name(at->filename().native());
  if (!found.worktree) return std::nullopt;
  return found;
}

std::optional<fs::path> real_path(const fs::path &path) {
  char *resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

std::optional<fs::path> head_folder(const fs::path &path) {
  const auto found = git_dir(path);
  if (!found) return std::nullopt;
  return real_path(found->folder);
}

std::optional<core::shared::GitPlace> place(const fs::path &folder) {
  auto found = git_dir(folder);
  if (!found) return std::nullopt;
  const auto text = read_small(found->folder / "HEAD");
  const auto line = text ? first_line(*text) : std::nullopt;
  if (!line) return std::nullopt;
  core::shared::GitPlace out;
  out.worktree = std::move(found->worktree);
  std::string_view head = *line;
  if (head.starts_with("ref:")) {
    head = core::host::trim_unicode_space(head.substr(4));
    // "ref: refs/heads/feature/x" gives "feature/x"; a reference outside "refs/heads/" keeps its
    // full name.
    if (head.starts_with("refs/heads/")) head.remove_prefix(std::string_view("refs/heads/").size());
    auto branch = name(head);
    if (!branch) return std::nullopt;
    out.head = std::move(*branch);
  } else if ((head.size() == 40 || head.size() == 64) && hex_digits(head)) {
    // A detached HEAD, with 40 digits for SHA-1 or 64 for SHA-256: "ABCDEF01..." is shown as
    // "abcdef0".
    out.head.assign(head.substr(0, 7));
    std::transform(out.head.begin(), out.head.end(), out.head.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  } else {
    return std::nullopt;
  }
  return out;
}

} // namespace terminal_host::repository
