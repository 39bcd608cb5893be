#pragma once
// Where a history's folder lies: in no repository, or in a worktree of one, with what a window
// opening the history is told of that repository (its common git folder, its forges, its main
// checkout). The library opens the repository, so a repository worker finds it.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "apps/server/terminal_host/repository/worker/worker.h"
#include "core/error/result.h"
#include "core/forge/repository.h"

namespace terminal_host::repository {

inline constexpr char kBareHistory[] = "a bare repository has no worktree to show the history of";

struct HistoryOutside {
  std::filesystem::path folder;
};
struct HistoryRepository {
  std::filesystem::path worktree;
  std::filesystem::path repository; // the common git folder, canonical
  std::vector<core::forge::ForgeRepository> forges;
  std::string checkout;             // the main worktree's folder, empty when there is none
  std::filesystem::path git_folder; // the repository's git folder as the library names it
};
using HistoryPlace = std::variant<HistoryOutside, HistoryRepository>;

// The place of `folder`, found by a repository worker; fails with kBareHistory for a bare
// repository.
boost::asio::awaitable<core::Result<HistoryPlace>> history_place(std::filesystem::path folder,
                                                                 worker::Asker asker);

// The job that finds it, for the workers' table.
extern const worker::Job kHistoryPlaceJob;

} // namespace terminal_host::repository
