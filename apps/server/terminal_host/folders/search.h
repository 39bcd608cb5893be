#pragma once
// A folder search: the recent places, one folder's entries graded against a typed partial name,
// or a breadth-first walk from the places and the home folder for folders whose path matches the
// typed words. Rows leave in batches (at most one event per 30 ms, and a last one with `done`):
// `Folders` for a folder finder, `Paths` (relative to the open folder) inside a path list. Runs
// on the calling blocking thread until it ends, its connection is gone (the send answers false)
// or, for a walk, a newer search sets its stop flag, after which it sends nothing more.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/events/server_event.h"

namespace terminal_host::folders {

inline constexpr std::size_t kWalkRoots = 8;
inline constexpr std::size_t kWalkFoldersMost = 500'000;
inline constexpr std::size_t kWalkEnteredMost = 256; // subfolders of a folder still entered

// Hands one event to the connection, waiting for room; false once the connection is gone.
using Emit = std::function<bool(core::shared::ServerEvent)>;

struct SearchRequest {
  std::uint32_t request = 0;
  std::string query;
  std::uint32_t skip = 0;
  std::uint32_t limit = 0;
};

// The places of a folder finder: recent folders in rank order, and the home folder.
struct Places {
  std::vector<std::filesystem::path> places;
  std::optional<std::filesystem::path> home;
};

// The open folder of a path list, and the home folder.
struct Within {
  std::string folder;
  std::optional<std::string> home;
};

using Scope = std::variant<Places, Within>;

void search(const SearchRequest &request, const Scope &scope, const std::atomic<bool> &stop,
            const Emit &emit);

} // namespace terminal_host::folders
