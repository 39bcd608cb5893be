#pragma once
// The folders a watch has to cover one by one (inotify reports nothing inside subfolders).
// Blocking. A walk gives none when it found more folders than its limit; anything else it meets
// (unreadable or vanished folders) only leaves folders out.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apps/server/terminal_host/repository/worker/worker.h"

namespace terminal_host::repository::watch {

using FolderList = std::vector<std::filesystem::path>;
// Names of children of the start folder that a walk is restricted to.
using Names = std::set<std::string>;

// The folders of a worktree that git cares about, each before its contents: hidden folders
// included, ignored ones (".gitignore" files here and above, "info/exclude", the global excludes,
// inside a repository only) left out and not entered, ".git" and nested repositories left out,
// symbolic links neither listed nor followed. Without `names` the start folder comes first; with
// them only the named children of the start folder and their subtrees are walked.
std::optional<FolderList> walk(const std::filesystem::path &start, const std::optional<Names> &names,
                            std::size_t limit);

// The same walk in a repository worker, where the git library reads the ignore rules, awaited
// on the event loop; none also when the worker could not answer (the watch then covers less, and
// lists are paced instead).
boost::asio::awaitable<std::optional<FolderList>> walk_apart(std::filesystem::path start,
                                                             std::optional<Names> names,
                                                             std::size_t limit,
                                                             worker::Asker asker);
// The job of that walk, for the workers' table.
extern const worker::Job kWalkJob;

// Every folder under a repository's refs folder, hidden or not, no ignore rules, no links.
std::optional<FolderList> walk_refs(const std::filesystem::path &start,
                                 const std::optional<Names> &names, std::size_t limit);

} // namespace terminal_host::repository::watch
