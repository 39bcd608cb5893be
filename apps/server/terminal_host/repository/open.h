#pragma once
// Opening the repository that holds a folder for reading through the git library, and the
// texts a person reads when that fails. Blocking.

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

// The error's whole chain, outermost first, joined by ": " and fitted to 1024 bytes.
std::string for_a_person(const core::Error &error);

} // namespace terminal_host::repository
