#pragma once
// The folders the host's terminals work in, ranked by frecency: every counted visit adds to a
// folder's rank, and its age when ranked scales it (4 within the hour, 2 within the day, 0.5
// within the week, 0.25 after). The list lives in memory and, when the host keeps state, in
// "recent-folders.json", rewritten whole after each counted visit.
//
// Loading never fails the host: a file that cannot be read or parsed leaves an empty list and one
// warning ("Recent folders start over: ..."), a missing file an empty list silently. Writing keeps
// the file within what the loader accepts (1 MiB) by leaving out the lowest-scored visits, so a
// list of long paths can never make the next start throw the whole list away.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/reader.h"
#include "core/json/writer.h"

namespace terminal_host::folders {

inline constexpr std::size_t kRecentFoldersMost = 500;
inline constexpr std::size_t kRecentFoldersFileMost = 1 << 20;
inline constexpr double kRecentRanksMost = 10000;
inline constexpr std::uint64_t kRecentVisitGap = 60; // seconds in which a visit counts once

struct Visit {
  std::string path; // absolute, as reported
  double rank = 0;  // positive and finite
  std::uint64_t last = 0; // seconds since the Unix epoch of the last counted visit
  bool operator==(const Visit &) const = default;
};

// The visit's score at `now` (seconds since the epoch).
double frecency(const Visit &visit, std::uint64_t now);

bool read_json(core::json::Reader &r, Visit &v);
void write_json(core::json::Writer &w, const Visit &v);

class RecentFolders {
public:
  using Clock = std::chrono::system_clock;

  // Never fails (see above). `file` none keeps the list in memory only; `home` is never recorded.
  static std::shared_ptr<RecentFolders> open(std::optional<std::filesystem::path> file,
                                             std::optional<std::filesystem::path> home);

  // Counts a visit of `folder` (bytes of an absolute path) and rewrites the file. Not counted:
  // a folder that is not UTF-8, not absolute, the home folder, or one counted under a minute ago.
  void visit_at(std::string_view folder, Clock::time_point now);
  // Every stored folder once, highest frecency at `now` first (equal scores in stored order).
  std::vector<std::filesystem::path> ranked(Clock::time_point now) const;
  // The visits in stored order.
  std::vector<Visit> visits() const;

private:
  RecentFolders(std::optional<std::filesystem::path> file,
                std::optional<std::filesystem::path> home, std::vector<Visit> visits);
  // The file's text for the current list; called with `mutex_` held.
  std::optional<std::string> text_to_save(std::uint64_t now);

  const std::optional<std::filesystem::path> file_;
  const std::optional<std::filesystem::path> home_;
  mutable std::mutex mutex_;
  std::vector<Visit> visits_;
  std::uint64_t generation_ = 0; // texts made, under mutex_
  std::mutex write_mutex_;
  std::uint64_t written_generation_ = 0; // under write_mutex_
};

} // namespace terminal_host::folders
