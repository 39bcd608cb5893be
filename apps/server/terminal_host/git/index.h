#pragma once
// The shared history index: every window of the host that looks at one repository with one scope
// of refs reads the same index. It reads the refs once, walks the commits lazily in chunks of
// 4096 on the blocking pool, lays each chunk out in graph lanes at once (a mark every 256 rows),
// and answers pages of rows from the nearest mark, finds, ref lists, its standing and the texts
// of commits. Nothing of it is stored on disk.
//
// Lock order: `walking` (asynchronous, held across a chunk), then a permit of HISTORY_JOBS, then
// the state mutex, which is held only for work in memory.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "apps/server/terminal_host/git/history_row.h"
#include "apps/server/terminal_host/git/lazy_walk.h"
#include "apps/server/terminal_host/git/library.h"
#include "apps/server/terminal_host/git/object_id.h"
#include "apps/server/terminal_host/git/refs.h"
#include "core/async/notify.h"
#include "core/async/semaphore.h"
#include "core/async/watch.h"
#include "core/error/result.h"
#include "core/history/records.h"
#include "graph-lanes/commits.h"
#include "graph-lanes/layout.h"

namespace terminal_host::git::index {

// At most two history jobs (walk chunks and refreshes) of the whole host run at once.
inline core::async::Semaphore HISTORY_JOBS{2};

inline constexpr std::size_t kMaxIndexes = 32;
inline constexpr std::uint64_t kChunk = 4096;
inline constexpr std::size_t kMaxFound = 1000;
inline constexpr std::size_t kMaxRefNames = 4096;
inline constexpr char kTooMany[] = "Too many repositories' histories are open on this host.";
inline constexpr char kWalkLost[] = "The walk of this history stopped on the host.";

using Commits = graph_lanes::index::Commits<ObjectId>;
using Layout = graph_lanes::Layout<ObjectId>;

// A change to the rows of a view, as a window applies it to the rows it holds.
struct Delta {
  std::uint64_t dropped = 0; // rows removed from the top
  std::uint64_t added = 0;   // rows then added at the top
  bool rebuilt = false;      // rows held from before do not carry over

  bool operator==(const Delta&) const = default;
};

// The shape of the index as one window sees it.
struct Standing {
  std::optional<std::string> error; // why the walk stopped, if it did
  std::optional<refresh::Head> worktree;
  std::uint64_t generation = 0;
  std::uint64_t wip = 0;
  std::uint64_t walked = 0;
  std::uint16_t width = 0; // at most 32
  bool complete = false;

  bool operator==(const Standing&) const = default;
};

// The answer to a find.
struct Matched {
  std::vector<core::history::FoundCommit> found; // ascending rows, at most 1000
  std::uint64_t generation = 0;
  std::uint64_t walked = 0;
  std::uint16_t width = 0;
  bool more = false;      // a further row matched beyond those listed
  bool elsewhere = false; // no row matched, but the text names a commit outside this history
  bool complete = false;

  bool operator==(const Matched&) const = default;
};

// A parsed find text: trimmed and lower-cased, never empty; `hex` holds the digit values when
// the text is at least four hexadecimal digits.
struct Query {
  std::string text;
  std::optional<std::vector<std::uint8_t>> hex;

  static std::optional<Query> parse(std::string_view find);
};

// The answer of Index::refs: offered scope names in byte order and the count left out.
struct RefNames {
  std::vector<std::string> refs;
  std::uint32_t more = 0;

  bool operator==(const RefNames&) const = default;
};

using SharedText = std::shared_ptr<const Text>;

// The commit texts of an index in two generations: at most 5000 entries are added to `current`
// before it becomes `previous`, so an entry nobody asks for is gone at the second rotation,
// while one asked for in `previous` moves back into `current`.
class Texts {
public:
  static constexpr std::size_t kGeneration = 5000;

  SharedText get(const ObjectId& id);
  void insert(const ObjectId& id, SharedText text);
  std::size_t size() const { return current_.size() + previous_.size(); }

private:
  using Map = std::unordered_map<ObjectId, SharedText, ObjectIdHash>;
  Map current_;
  Map previous_;
};

// A commit's summary, author and author time as a row shows them; blank when the commit cannot
// be read, time 0 when the author's time does not parse. Blocking.
Text read_text(git_repository* repo, const ObjectId& id);

// What a page of rows is made of.
struct LaidRows {
  std::vector<std::pair<ObjectId, graph_lanes::Row>> rows;
  std::uint64_t generation = 0;
  std::uint64_t from = 0; // the first row returned
};

struct State {
  Commits commits;
  Layout layout;
  // (generation, delta) of the plain rows, oldest first.
  std::vector<std::pair<std::uint64_t, Delta>> changes;
  Texts texts;
  std::optional<std::string> stopped; // the first reason the walk stopped early
  refresh::Refs refs;
  std::uint64_t generation = 0;
  std::uint64_t deepest = 0;
  bool complete = false;

  // Rows from .. from + count - 1 of the plain history (fewer at its end), replayed from the
  // nearest mark.
  LaidRows lay_out(std::uint64_t from, std::uint64_t count);
};

// The state of the plain view for a window of `folder` (its worktree's HEAD, when it is one of
// the repository's worktrees).
Standing standing(const State& state, const std::filesystem::path& folder);

// Where a walk stands between chunks.
struct Walking {
  struct Tips {
    std::vector<ObjectId> ids;
  };
  struct Running {
    std::unique_ptr<HistoryWalker> walker;
  };
  struct Over {};
  std::variant<Over, Tips, Running> now;
};

// Where an index's work runs.
struct Loop {
  boost::asio::any_io_executor events;
  boost::asio::any_io_executor blocking;
};

struct ReadyHandover;

class Index : public std::enable_shared_from_this<Index> {
public:
  // `git_folder` is the repository's git folder, from which every job opens its own handle.
  Index(Loop loop, std::filesystem::path folder, std::vector<std::string> scope,
        std::filesystem::path git_folder);

  const Loop loop;
  const std::filesystem::path folder;
  const std::vector<std::string> scope;
  const std::filesystem::path git_folder;
  // Tells this index from every other of this run and of other runs.
  const std::uint64_t id;

  std::atomic<std::size_t> viewers{0};
  // Wakes whoever keeps the index alive when the last viewer leaves.
  core::async::Notify idle;

  // Runs `read(State&)` under the state mutex; keep it to work in memory.
  template <class F> decltype(auto) with_state(F&& read) {
    std::lock_guard lock(state_mutex_);
    return read(state_);
  }
  // The monotonic instant at which the last viewer left (the making of the index before that).
  std::chrono::steady_clock::time_point left() const;

  // Reads the refs and walks the first 4096 commits, once; every call gives the first outcome:
  // nothing, or the error text for a person.
  boost::asio::awaitable<std::optional<std::string>> ready();
  // Returns once at least `upto` commits are walked or the walk is complete.
  boost::asio::awaitable<void> walk_to(std::uint64_t upto);
  // Ends the walk, keeping `text` as the reason unless one is kept already.
  void stop_walk(std::string text);

  // The rows matching a find text over the whole history (walked on in steps of 4096 while
  // `wanted` holds); nothing when the find was abandoned or its job failed.
  boost::asio::awaitable<std::optional<Matched>> find(std::string text,
                                                      std::function<bool()> wanted);
  // Matching over what is walked now. Blocking.
  Matched match_rows(const Query& query);
  // The branch, remote branch and tag names a window may scope to.
  RefNames refs();
  Standing standing(const std::filesystem::path& worktree);
  // The standing and the combined change of the rows since generation `seen`.
  std::pair<Standing, Delta> since(std::uint64_t seen, const std::filesystem::path& worktree);
  // The texts of `ids`, from the cache or read in one blocking job (blank for an unreadable
  // commit; none at all when the job failed).
  boost::asio::awaitable<std::unordered_map<ObjectId, SharedText, ObjectIdHash>>
  read_texts(std::vector<ObjectId> ids);

  // One chunk of the walk, on a blocking thread.
  Walking walk_chunk(Walking walking);

private:
  friend class Viewer;
  friend struct ReadyHandover;
  void count_out();
  boost::asio::awaitable<std::optional<std::string>> get_ready();

  mutable std::mutex state_mutex_;
  State state_;
  core::async::Mutex walking_lock_;
  Walking walking_; // touched only while `walking_lock_` is held
  core::async::Mutex text_reading_;
  std::atomic<bool> readying_{false};
  // Unset until the first `ready` finished; then its outcome.
  core::async::WatchSender<std::optional<std::optional<std::string>>> readiness_;
  mutable std::mutex left_mutex_;
  std::chrono::steady_clock::time_point left_;
};

// One viewer's hold on an index; dropping it counts the viewer out.
class Viewer {
public:
  explicit Viewer(std::shared_ptr<Index> index);
  Viewer(Viewer&& other) noexcept = default;
  Viewer& operator=(Viewer&&) = delete;
  ~Viewer();
  Index& index() const { return *index_; }
  const std::shared_ptr<Index>& shared() const { return index_; }

private:
  std::shared_ptr<Index> index_;
};

// Joins the index of (`folder`, `scope`) or makes it from `repo` (the repository that holds
// `folder`, opened by the caller). `scope` is full ref names in ascending order. Fails with
// kTooMany when 32 indexes have viewers.
core::Result<Viewer> view(const Loop& loop, const std::filesystem::path& folder,
                          std::vector<std::string> scope, Repository repo);

// The indexes in the registry now (for diagnostics and tests).
std::size_t registered();

} // namespace terminal_host::git::index
