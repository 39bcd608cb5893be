#pragma once
// Every change to a repository (worktrees, branches, tags, the index) is made by the git program,
// run here: in a worktree, with an argument list, optional input and a time limit, and a failure
// turned into a short text for a person.

#include <git2.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/result.h"

namespace terminal_host::repository::change {

// Each captured stream keeps at most this much: standard output its start, standard error its
// end (where git says what went wrong).
inline constexpr std::size_t kStreamLimit = 4 * 1024 * 1024;

inline constexpr std::string_view kNotInstalled =
    "Git is not installed on this host. Creating, switching and deleting worktrees, and staging, "
    "run git.";

// A commit a client named that the repository does not hold; recognised by its type in a chain.
struct MissingStart {
  std::string commit;
  std::string message() const;
};

// Runs `git -C <worktree> <args>` found on the daemon's PATH and gives its standard output.
// Failures: kNotInstalled; "run git" or "give git its input" over the system's error; "git did
// not finish within {} seconds."; or, when git fails, what_git_said of its standard error.
// At the time limit git is asked to end, so that it removes the lock files it holds, and killed
// a few seconds later; abandoning the awaiting task kills git at once.
boost::asio::awaitable<core::Result<std::string>>
git_with(std::filesystem::path worktree, std::vector<std::string> args,
         std::optional<std::string> input, std::chrono::milliseconds time_limit);
boost::asio::awaitable<core::Status> git(std::filesystem::path worktree,
                                         std::vector<std::string> args,
                                         std::chrono::milliseconds time_limit);

// git's standard error as one line: colours gone, "fatal:"/"error:" prefixes and "Preparing
// worktree" lines dropped, lines joined by a space; "git failed without saying why." when empty.
std::string what_git_said(std::string_view errors);

// Whether the repository holds a commit with this full id. Blocking.
core::Status has_commit(git_repository *repo, std::string_view id);

} // namespace terminal_host::repository::change
