#pragma once
// The list of every entry below one folder, built once per open path list on its own thread
// ("insert-path-walk") and shared by everything that reads it: the sender of the whole list to a
// window, and the fuzzy searches that rank it while it grows.
//
// The walk is breadth first and stays on the root's file system; it skips ".git", names with
// control characters, "node_modules" and "__pycache__" folders, cache folders and what a
// repository's ".gitignore" ignores; outside repositories it lists dot folders but does not enter
// them. It stops full at 200,000 entries (the list is then `cut`). Readers are woken at most
// every 100 ms while it runs, and at its end.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "apps/server/terminal_host/folders/search.h"

namespace terminal_host::folders {

inline constexpr std::size_t kFileListMost = 200'000;
inline constexpr std::size_t kSharedListMost = 20'000; // larger lists are searched on the host
inline constexpr std::size_t kPathListRows = 5'000;
inline constexpr std::size_t kScoringThreadsMost = 4;
inline constexpr std::size_t kCandidatesPerThread = 20'000;

struct Entry {
  std::string path; // relative to the root, "/" between components
  bool file = true; // false for a folder or a link to one
};

// The positions that matched the last query ranked on the finished list.
struct Narrowing {
  std::string query;
  std::shared_ptr<const std::vector<std::uint32_t>> indexes;
};

struct FileList {
  FileList(std::string root_in, std::size_t capacity_in, bool files_only_in)
      : root(std::move(root_in)), capacity(capacity_in), files_only(files_only_in) {}

  const std::string root;
  const std::size_t capacity;
  const bool files_only; // folders are walked but not listed

  std::shared_mutex entries_mutex;
  std::vector<Entry> entries;
  std::atomic<std::size_t> count{0}; // entries published so far

  std::mutex state_mutex;
  std::condition_variable changed;
  bool finished = false;
  bool cut = false; // ended because the list was full

  std::mutex narrowing_mutex;
  std::optional<Narrowing> narrowing;

  std::atomic<bool> stopped{false};

  // Sets `stopped` and wakes every waiter.
  void stop();
};

// The owner's handle of a list: dropping it stops the listing and wakes its readers.
class FileSession {
public:
  // None when the root is not UTF-8 or the listing thread cannot start. `home` is where the
  // search for a repository above the root stops. Given `shared`, the listing thread goes on to
  // `share` the list through it once the walk ends, so that nothing else waits for the walk.
  static std::optional<FileSession> start(const std::filesystem::path &root,
                                          const std::optional<std::filesystem::path> &home,
                                          bool files_only, std::size_t capacity = kFileListMost,
                                          Emit shared = {});
  FileSession(FileSession &&) = default;
  FileSession &operator=(FileSession &&) = default;
  ~FileSession();

  const std::shared_ptr<FileList> &list() const { return list_; }

private:
  explicit FileSession(std::shared_ptr<FileList> list) : list_(std::move(list)) {}
  std::shared_ptr<FileList> list_;
};

// Once the walk is done (waiting for it): a complete list of at most 20,000 entries goes out as `PathList` events
// of 5,000 rows, the last (shorter, perhaps empty) one `done`; a cut or larger list sends nothing.
void share(const std::shared_ptr<FileList> &list, const Emit &emit);

// A fuzzy search of the list: `Paths` events, each the whole ranked answer so far, again while
// the list grows (at most every 100 ms), the last one `done` when the walk has ended.
void answer(const std::shared_ptr<FileList> &list, const SearchRequest &request,
            const std::atomic<bool> &stop, const Emit &emit);

} // namespace terminal_host::folders
