#pragma once
// Opening the repository that holds a folder for reading through the git library, once the
// repository's own files it opens are found safe to open, and the texts a person reads when that
// fails. Blocking.

#include <cstddef>
#include <filesystem>
#include <string>

#include "apps/server/terminal_host/repository/library.h"
#include "core/error/result.h"

namespace terminal_host::repository {

// The repository holding `path`, searched upward as git does. The handle belongs to one job; the
// repository's filter and diff settings are hidden from it (only in memory), so reading files
// for status, diffs and texts never starts a configured program.
core::Result<repository::Repository> open(const std::filesystem::path &path);
// The folder of the repository's checkout, without the trailing separator git names it with;
// empty for a bare repository.
std::filesystem::path work_folder(git_repository *repo);

// The path with its links resolved, or as given when that fails.
std::filesystem::path canonical(const std::filesystem::path &path);

// The files of a repository that the git library opens with plain blocking opens when it opens
// the repository and reads its HEAD, configuration, index and references. A FIFO there would hold
// the opening thread for ever, a device could be read without end: before the library opens a
// repository, each of these files that exists must be a regular file (not a link, FIFO, socket
// or device), found the way the library finds the repository.
//
//   TRY(repository::check_repository_files(folder));  // then git_repository_open_ext(...)
//
// What is looked at: from the start folder upwards, the first folder that is a repository's own
// folder or holds ".git" (a folder, or a regular file naming one); in that folder "HEAD", "index",
// "commondir", "gitdir", "config.worktree", the other heads and "logs/HEAD"; in the common folder
// (the same, or the one "commondir" names) "config", "packed-refs", "shallow", "info/grafts",
// "objects/info/alternates", the branch HEAD names and every entry below "refs" (at most
// `kMostRefEntries` of them). Nothing found is no error: the library then says why it cannot
// open.
inline constexpr std::size_t kMostRefEntries = 65536;

// Error: "The repository's file {path} is not a regular file, so this host does not read it."
// (or a folder where one is expected, or the same for ".git" itself).
core::Status check_repository_files(const std::filesystem::path &start);

// The same for one repository folder already known (a linked worktree's record folder).
core::Status check_repository_folder(const std::filesystem::path &git_folder);

// The error's whole chain, outermost first, joined by ": " and fitted to 1024 bytes.
std::string for_a_person(const core::Error &error);

} // namespace terminal_host::repository
