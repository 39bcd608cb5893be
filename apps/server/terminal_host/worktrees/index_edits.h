#pragma once
// The changes a window makes from a worktree's diff: a file's index text with some lines
// replaced (staging or unstaging part of it), whole files staged or unstaged, and lines of the
// file on disk put back as they were. The index is changed by the git program only; a restore
// writes the file itself, under the host's admission of file writes and the file's lock. The
// caller holds the worktree's write lock around each write. What the git library reads for a
// write (the index's text, HEAD, the file's texts, and the attributes and ignore files git will
// read of the paths) is read in a repository worker, so a repository that makes the library
// crash or wait costs that write's answer: "The repository could not be read".

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "apps/server/terminal_host/file_writes/file_writes.h"
#include "apps/server/terminal_host/repository/worker/worker.h"
#include "core/error/result.h"
#include "core/worktrees/line_splice.h"

namespace terminal_host::worktrees::diff {

inline constexpr std::string_view kStale = "The file changed since it was shown. Showing it again.";
inline constexpr std::string_view kIndexNotText = "It is not UTF-8 text, so it is staged whole.";
inline constexpr std::string_view kFolderNotText =
    "It is not UTF-8 text, so it is not restored here.";
inline constexpr std::string_view kOnlyFileText = "Only a file's text is restored here.";
inline constexpr std::string_view kConverted =
    "Git converts this file's line endings on checkout; restore it with git.";
inline constexpr std::string_view kRestarting =
    "This host is restarting. Restore again once it is back.";
inline constexpr std::string_view kInsideGit = "Git's own files are not changed here.";

// Replaces lines of the index's text of `path`; without a splice takes the path out of the index.
// `expected`: the index id the window was shown, none when it saw no entry.
struct IndexText {
  std::string path;
  std::optional<std::string> expected;
  std::optional<core::worktrees::LineSplice> splice;
};
struct Stage {
  std::vector<std::string> paths;
  bool unstage = false;
};
// Replaces lines of the file on disk; `expected`: the folder id the window was shown.
struct Restore {
  std::string path;
  std::string expected;
  core::worktrees::LineSplice splice;
};
using Write = std::variant<IndexText, Stage, Restore>;

// The jobs that read the repository for a write, for the workers' table: a path's index text,
// HEAD and the paths of a staging, the texts a restore checks.
extern const repository::worker::Job kIndexSideJob;
extern const repository::worker::Job kIndexPathsJob;
extern const repository::worker::Job kRestoreTextsJob;

// Whether a path lies inside a `.git` folder (any component, in any case).
bool inside_git(std::string_view path);

// Performs one write in the worktree `worktree` (canonical); file work on `blocking`, the
// repository read by workers in `asker`'s share.
boost::asio::awaitable<core::Status> write_one(std::filesystem::path worktree,
                                               std::shared_ptr<file_writes::FileWrites> writes,
                                               Write write, boost::asio::any_io_executor blocking,
                                               repository::worker::Asker asker);

} // namespace terminal_host::worktrees::diff
