#pragma once
// A repository's remotes as the host uses them: their names, and the forge repositories they
// point at. Blocking; reads only, with a repository handle of the caller's job.

#include <git2.h>

#include <string>
#include <vector>

#include "core/forge/repository.h"

namespace terminal_host::repository {

// The names of the repository's remotes that the host uses, in byte order.
std::vector<std::string> remote_names(git_repository *repo);

// The forge repositories the remotes point at: "upstream" first, "origin" second, one per
// repository.
std::vector<core::forge::ForgeRepository> forges(git_repository *repo);

} // namespace terminal_host::repository
