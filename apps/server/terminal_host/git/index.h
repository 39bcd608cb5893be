#pragma once
// The shared history index: every window of the host that looks at one repository with one scope
// of refs reads the same index. It reads the refs once, walks the commits lazily in chunks of
// 4096, lays each chunk out in graph lanes at once (a mark every 256 rows), and answers pages of
// rows from the nearest mark, finds, ref lists, its standing and the texts of commits. Nothing of
// it is stored on disk. Every read of the repository through the git library is a repository
// worker's job awaited on the event loop, counted for the window that asks it (`Asker`), and a
// read that several windows wait for (the walk, the texts, the refs) for whichever of them the
// workers serve first (worker/sharers.h): a window never waits behind the busy window that made
// the index. A repository the library cannot read costs its history an error ("The repository
// could not be read") once its worker stops making progress.
//
// Lock order: `walking` (asynchronous, held across a chunk), then the state mutex, which is held
// only for work in memory.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "apps/server/terminal_host/git/history_row.h"
#include "apps/server/terminal_host/git/lazy_walk.h"
#include "apps/server/terminal_host/repository/library.h"
#include "apps/server/terminal_host/repository/worker/sharers.h"
#include "apps/server/terminal_host/repository/worker/worker.h"
#include "apps/server/terminal_host/git/object_id.h"
#include "apps/server/terminal_host/git/refresh.h"
#include "apps/server/terminal_host/git/refs.h"
#include "core/async/notify.h"
#include "core/async/semaphore.h"
#include "core/async/watch.h"
#include "core/error/result.h"
#include "core/history/records.h"
#include "graph-lanes/commits.h"
#include "graph-lanes/layout.h"

namespace terminal_host::git::wip {
struct Tracker;
}

namespace terminal_host::git::index {

// The indexes the registry holds before it goes by windows' shares.
inline constexpr std::size_t kMaxIndexes = 32;
// The most it ever holds, however many windows share it: room past kMaxIndexes for the shares of
// 32 windows (about 66 indexes when each asks for four) and for more windows' first.
inline constexpr std::size_t kMostIndexes = 3 * kMaxIndexes;
inline constexpr std::uint64_t kChunk = 4096;
inline constexpr std::size_t kMaxFound = 1000;
inline constexpr std::size_t kMaxRefNames = 4096;
// Entries kept in a view's change log; a window further behind is told of a rebuild.
inline constexpr std::size_t kChangeLog = 64;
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

inline constexpr std::size_t kMaxWipRows = 32;

using SharedCounts = std::shared_ptr<const std::vector<core::history::WipCounts>>;
using Heads = std::map<std::filesystem::path, refresh::Head>;

// The node of a work-in-progress row: a child of its worktree's HEAD commit.
struct WipNode {
  std::filesystem::path worktree;
  std::optional<std::string> branch;
  ObjectId id; // synthetic: the same for a worktree folder as long as it exists
  ObjectId head;

  // The node of the worktree at `folder` when it has a HEAD commit and, with a scope, its branch
  // is in the scope (full names in ascending byte order).
  static std::optional<WipNode> make(const std::filesystem::path& folder, const Heads& heads,
                                     std::span<const std::string> scope);
  bool operator==(const WipNode& other) const;
};

// The id of a worktree's work-in-progress row: the blob id of a fixed text and the folder, or
// all zeros when it cannot be computed.
ObjectId wip_id(const std::filesystem::path& worktree);

// The second view of an index: the work-in-progress rows above every commit row.
struct WipView {
  std::vector<WipNode> nodes; // at most 32, node k is row k
  std::vector<std::pair<std::uint64_t, Delta>> changes;
  std::optional<graph_lanes::Layout<ObjectId>> layout; // made when first needed
  SharedCounts counts = std::make_shared<const std::vector<core::history::WipCounts>>();
  std::uint64_t generation = 0;

  // Follows a change of the plain view just recorded: keeps, updates or drops the nodes by the
  // new heads, rewrites `delta` for this view and logs it.
  void follow(Delta& delta, const Heads& heads, std::span<const std::string> scope);
};

// Appends (generation, delta) to a view's change log, keeping the newest kChangeLog entries.
void log_change(std::vector<std::pair<std::uint64_t, Delta>>& log, std::uint64_t generation,
                Delta delta);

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

// A page of rows as a window asks for it: `count` rows from row `from`; with anchors (full
// commit ids, 40 lower-case hexadecimal digits; others are passed over), from `from` rows above
// the row of the first one found; with `last`, the last `count` rows of the whole history.
struct PageAsk {
  std::uint64_t from = 0;
  std::uint64_t count = 0;
  std::vector<std::string> anchors;
  bool last = false;
};

// The rows of a page as a window receives them, and the view's standing they were laid out in.
struct Page {
  std::vector<core::history::HistoryRow> rows;
  std::uint64_t generation = 0;
  std::uint64_t from = 0; // the first row returned
  Standing standing;
};

// A parsed find text: trimmed and lower-cased, never empty; `hex` holds the digit values when
// the text is at least four hexadecimal digits.
struct Query {
  std::string text;
  std::optional<std::vector<std::uint8_t>> hex;

  static std::optional<Query> parse(std::string_view find);
};

// The commits of the refs a find's text names.
using Named = std::unordered_set<ObjectId, ObjectIdHash>;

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
  // Rows before `wip` are work-in-progress rows: their id is the node's.
  std::vector<std::pair<ObjectId, graph_lanes::Row>> rows;
  std::uint64_t wip = 0;
  std::uint64_t generation = 0;
  std::uint64_t from = 0; // the first row returned
};

struct State {
  Commits commits;
  Layout layout;
  // (generation, delta) of the plain rows, oldest first.
  std::vector<std::pair<std::uint64_t, Delta>> changes;
  WipView wip;
  Texts texts;
  // The first reason the walk stopped early. While the walk is not complete it is a lost stretch's
  // (Walking::Running::lost), and goes once the walk goes on.
  std::optional<std::string> stopped;
  refresh::Refs refs;
  std::uint64_t generation = 0;
  // The most commit rows the index held before a rebuild threw them away.
  std::uint64_t deepest = 0;
  bool complete = false;

  // Rows from .. from + count - 1 of the plain history, or with `wip` of the view with the
  // work-in-progress rows on top (fewer at its end), replayed from the nearest mark.
  LaidRows lay_out(std::uint64_t from, std::uint64_t count, bool wip = false);
  // The layout of the view with work-in-progress rows, laid out as far as the plain one.
  graph_lanes::Layout<ObjectId>& wip_layout();
};

// The state of a view for a window of `folder` (its worktree's HEAD, when it is one of the
// repository's worktrees).
Standing standing(State& state, const std::filesystem::path& folder, bool wip = false);

// A work-in-progress row as a window receives it.
core::history::HistoryRow wip_row(const WipNode& node, const graph_lanes::Row& row);

// Where a walk stands between chunks. The walk runs in repository workers a stretch at a time
// (git/history_jobs.h); the chunks of a stretch wait here until the rows need them.
struct Walking {
  struct Tips {
    std::vector<ObjectId> ids;
  };
  struct Running {
    std::vector<ObjectId> tips; // distinct, in the order given
    std::uint64_t received = 0; // commits of this walk come from its stretches so far
    ObjectId last;              // the last of them
    std::deque<Commits> waiting;
    // After the waiting chunks: the walk is complete, or stopped with this text.
    bool ended = false;
    std::optional<std::string> failed;
    // After the waiting chunks: the last stretch's job failed (its worker died, stalled or held
    // too much) with this text. The walk stands stopped but not complete: the next stretch tries
    // again from the commits received.
    std::optional<std::string> lost;
    std::uint64_t stretch = kChunk; // commits the next stretch walks
  };
  struct Over {};
  std::variant<Over, Tips, Running> now;
};
// The longest stretch of a walk. Stretches double from one chunk: opening a history walks only
// its first chunk, each stretch is as long as all before it, so a whole walk passes over about as
// many commits again as it hands out, and the commits waiting are never more than the rows hold.
inline constexpr std::uint64_t kMostStretch = 256 * kChunk;

// The monotonic clock by which an index lingers after its last viewer: the host's, or one that
// tests move by hand.
class Clock {
public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  // Returns once `now()` reached `when`, or early when the wait is cancelled.
  virtual boost::asio::awaitable<void> sleep_until(time_point when) = 0;
};
std::shared_ptr<Clock> steady_clock();

// Where an index's work runs, and the window that asks for it (whose share of the registry it
// takes).
struct Loop {
  boost::asio::any_io_executor events;
  boost::asio::any_io_executor blocking;
  std::shared_ptr<Clock> clock = steady_clock();
  repository::worker::Owner owner = repository::worker::kHost;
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
  // The windows viewing the index: the work no window asks for (a refresh after the refs
  // changed, the work in progress counted for them) is counted for the one of them the workers
  // serve first, and for the host when none views it.
  const std::shared_ptr<repository::worker::Sharers> viewing = repository::worker::Sharers::make();
  repository::worker::Asker for_viewers() const {
    return {repository::worker::kHost, nullptr, viewing};
  }

  // Runs `read(State&)` under the state mutex; keep it to work in memory.
  template <class F> decltype(auto) with_state(F&& read) {
    std::lock_guard lock(state_mutex_);
    return read(state_);
  }
  // The instant of `loop.clock` at which the last viewer left (the making of the index before
  // that).
  Clock::time_point left() const;
  // Takes the index out of the registry when nobody views it: true then (also when another index
  // holds its key now), false when a viewer is counted.
  bool end_if_unwatched();
  // Takes the index out of the registry, viewed or not (the host stopping).
  void unregister();

  // Reads the refs, once; every call gives the first outcome: nothing, or the error text for a
  // person. The rows are walked as pages and finds ask for them. The reading is counted for the
  // callers waiting for it; once each of them has stopped (`Asker::stop`), it ends unrecorded
  // and the next call reads again.
  boost::asio::awaitable<std::optional<std::string>> ready(repository::worker::Asker asker = {});
  // Whether the refs were read (a call of `ready` answers at once).
  bool is_ready() const;
  // Returns once at least `upto` commits are walked or the walk is complete; early when a
  // stretch of the walk was lost, by this call or while it waited (its worker died: the walk
  // stands stopped, not complete, and the next call walks on), or once the asker's stop is set
  // (seen within a tenth of a second: the stretch under way ends, unless another caller still
  // waits for it, and what it gave so far is kept).
  boost::asio::awaitable<void> walk_to(std::uint64_t upto, repository::worker::Asker asker = {});
  // Ends the walk, keeping `text` as the reason unless one is kept already.
  void stop_walk(std::string text);

  // The rows matching a find text over the whole history (walked on in steps of 4096 while
  // `wanted` holds), numbered as the asked view shows them: with `wip`, below its
  // work-in-progress rows. Nothing when the find was abandoned or its job failed. The asker's
  // stop ends the walk's stretch under way as in `walk_to`.
  boost::asio::awaitable<std::optional<Matched>> find(std::string text,
                                                      std::function<bool()> wanted,
                                                      bool wip = false,
                                                      repository::worker::Asker asker = {});
  // Matching over what is walked now, without asking the repository whether the text names a
  // commit elsewhere (`elsewhere` then stays to be asked when `ask_elsewhere`). The refs named by
  // the text lead to `named` when given, else to the commits of the refs the index names.
  // Blocking.
  Matched match_rows(const Query& query, bool wip = false, bool* ask_elsewhere = nullptr,
                     const Named* named = nullptr);
  // The rows of a page of the view (with `wip`, the one with work-in-progress rows on top),
  // walked as far as they reach. An anchor is looked for in the rows walked and in further steps
  // of 4096 down to the deepest the index ever held; when none is found the page starts at the
  // top. Once the asker's stop is set the walk goes no further (`walk_to`).
  boost::asio::awaitable<Page> page(PageAsk ask, bool wip = false,
                                    repository::worker::Asker asker = {});
  // The branch, remote branch and tag names a window may scope to.
  RefNames refs();
  Standing standing(const std::filesystem::path& worktree, bool wip = false);
  // The standing and the combined change of the view's rows since generation `seen`.
  std::pair<Standing, Delta> since(std::uint64_t seen, const std::filesystem::path& worktree,
                                   bool wip = false);

  // Hands in the worktrees with work in progress (folder, time stamp) and their counts: the
  // newest 32 of them in scope get rows. Raises the counts channel when the counts changed and
  // the change signal when the rows did.
  void set_wip(std::vector<std::pair<std::filesystem::path, std::int64_t>> worktrees,
               std::vector<core::history::WipCounts> counts);
  // The latest counts handed in.
  core::async::WatchReceiver<SharedCounts> wip_counts() const { return counts_.subscribe(); }
  // The texts of `ids`, from the cache or read in one worker's job (blank for an unreadable
  // commit; none at all when the job failed).
  boost::asio::awaitable<std::unordered_map<ObjectId, SharedText, ObjectIdHash>>
  read_texts(std::vector<ObjectId> ids, repository::worker::Asker asker = {});

  // The walk's next stretch read by a worker when no chunk of it waits (the tips made a running
  // walk first), on the event loop, for `asker`; the stretch ends once it stopped. True when its
  // job was lost this time.
  boost::asio::awaitable<bool> next_stretch(Walking& walking, repository::worker::Asker asker);
  // One chunk of the walk laid out, from the chunks waiting, on a blocking thread.
  Walking walk_chunk(Walking walking);

  // Brings the rows up to date with the repository's refs: nothing changes, labels change, new
  // commits go on top, or the rows are rebuilt. Failures are only logged; the index then stays
  // as it was. Does nothing before the index is ready. Counted for `asker` (the host's own by
  // default), or for a window waiting to walk meanwhile.
  boost::asio::awaitable<void> refresh(repository::worker::Asker asker = {});
  // How far a refresh goes before it rebuilds instead (smaller in tests).
  refresh::Limits refresh_limits;

  // Changes each time a refresh or the work in progress changed the rows; closed when the index
  // is gone.
  core::async::WatchReceiver<std::uint64_t> changes() const { return changed_.subscribe(); }
  // Counts the settled changes of the refs on disk heard by whoever keeps the index.
  core::async::WatchReceiver<std::uint64_t> heard() const { return heard_.subscribe(); }
  void hear();

  // The work-in-progress tracking while some window shows it (wip::Tracking); guarded by
  // `tracker_mutex`.
  std::mutex tracker_mutex;
  std::shared_ptr<wip::Tracker> tracker;

private:
  friend class Viewer;
  friend struct ReadyHandover;
  void count_out();
  // The refs read for `owner` and whoever else waits; none when every one of them stopped.
  boost::asio::awaitable<std::optional<std::optional<std::string>>>
  get_ready(repository::worker::Asker asker);

  mutable std::mutex state_mutex_;
  State state_;
  core::async::Mutex walking_lock_;
  Walking walking_; // touched only while `walking_lock_` is held
  // Stretches of the walk lost so far (written while `walking_lock_` is held).
  std::atomic<std::uint64_t> stretches_lost_{0};
  // Those waiting for the refs, for the walk (or a refresh, which holds it too), for the texts.
  const std::shared_ptr<repository::worker::Sharers> readying_askers_ =
      repository::worker::Sharers::make();
  const std::shared_ptr<repository::worker::Sharers> walking_askers_ =
      repository::worker::Sharers::make();
  const std::shared_ptr<repository::worker::Sharers> text_askers_ =
      repository::worker::Sharers::make();
  core::async::Mutex text_reading_;
  core::async::WatchSender<std::uint64_t> changed_;
  core::async::WatchSender<std::uint64_t> heard_;
  core::async::WatchSender<SharedCounts> counts_;
  std::atomic<bool> readying_{false};
  // Unset until the first `ready` finished; then its outcome.
  core::async::WatchSender<std::optional<std::optional<std::string>>> readiness_;
  mutable std::mutex left_mutex_;
  Clock::time_point left_;
};

// One window's hold on an index; dropping it counts the viewer out.
class Viewer {
public:
  Viewer(std::shared_ptr<Index> index, repository::worker::Owner owner);
  Viewer(Viewer&& other) noexcept = default;
  Viewer& operator=(Viewer&&) = delete;
  ~Viewer();
  Index& index() const { return *index_; }
  const std::shared_ptr<Index>& shared() const { return index_; }

private:
  std::shared_ptr<Index> index_;
  repository::worker::Owner owner_;
  repository::worker::Sharers::Part viewing_;
};

// The registry holds kMaxIndexes indexes, shared among the windows (`Loop::owner`): when it is
// full, idle indexes (no viewer) are let go, and a window holding fewer than its share of
// kMaxIndexes is served all the same (at least one each, so past kMaxIndexes the registry grows
// only by the windows' shares), up to kMostIndexes in all. A window that cannot be served is
// refused at once, never kept waiting: it asks again later.

// Joins the index of (`folder`, `scope`) or makes it from `repo` (the repository that holds
// `folder`, opened by the caller) without waiting. `scope` is full ref names in ascending order.
// Fails with kTooMany when the registry is full, no index is idle and the window holds its share.
core::Result<Viewer> view(const Loop& loop, const std::filesystem::path& folder,
                          std::vector<std::string> scope, repository::Repository repo);
// The same with the repository's git folder, as `git_repository_path` gives it.
core::Result<Viewer> view(const Loop& loop, const std::filesystem::path& folder,
                          std::vector<std::string> scope, std::filesystem::path git_folder);

// The indexes in the registry now (for diagnostics and tests).
std::size_t registered();

} // namespace terminal_host::git::index
