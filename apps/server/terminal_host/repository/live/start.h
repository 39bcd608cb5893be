#pragma once
// Starting the watch of one worktree for its live change list: the worktree's folders found by the
// walk, the folders of tracked files the walk skipped, and the git files. What the git library
// reads is read by a repository worker, and the watcher's answer is awaited on the event loop.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>

#include "apps/server/terminal_host/repository/watch/handles.h"
#include "apps/server/terminal_host/repository/watch/inotify/commands.h"
#include "apps/server/terminal_host/repository/worker/worker.h"
#include "core/error/result.h"

namespace terminal_host::repository::live {

// Fails only when no repository holds the folder or a repository worker could not read it;
// everything else degrades to a handle without a registration (the signal raised with `gone`
// when the folder is not a folder). The repository and its ignore rules are read by a worker
// for `asker`, as later walks of the worktree's new folders are.
boost::asio::awaitable<core::Result<watch::Watch>>
start_watch(std::filesystem::path folder, std::shared_ptr<watch::Signal> signal,
            worker::Asker asker);

// The job that reads what a watch needs, for the workers' table.
extern const worker::Job kWatchedJob;

// The folders the watch covers one by one; none when there are more than `limit`. Reads the
// ignore rules and the index in this process.
std::optional<watch::Folders> folders_to_watch(const std::filesystem::path &worktree,
                                               std::size_t limit = watch::kWorktreeLimit);

} // namespace terminal_host::repository::live
