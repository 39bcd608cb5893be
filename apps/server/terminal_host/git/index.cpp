#include "apps/server/terminal_host/git/index.h"

#include <sys/random.h>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_set>

#include "apps/server/terminal_host/git/history_jobs.h"
#include "apps/server/terminal_host/git/keep.h"
#include "apps/server/terminal_host/repository/open.h"
#include "apps/server/terminal_host/repository/worker/shares.h"
#include "core/host/blocking_call.h"
#include "core/log/log.h"
#include "core/text/siphash.h"

namespace terminal_host::git::index {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

const core::log::Target kIndexLog("terminal_host::git::index");

// Counter hashed under keys drawn once per run: ids differ between indexes and between runs.
std::uint64_t random_id() {
  static const std::array<unsigned char, 16> key = [] {
    std::array<unsigned char, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
      const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
      if (n <= 0) break; // without randomness the ids still differ within the run
      filled += static_cast<std::size_t>(n);
    }
    return bytes;
  }();
  static std::atomic<std::uint64_t> counter{0};
  const std::uint64_t n = counter.fetch_add(1);
  char bytes[sizeof n];
  std::memcpy(bytes, &n, sizeof n);
  return core::siphash_1_3(key, std::string_view(bytes, sizeof bytes));
}

// A folder as its components: repeated and trailing separators do not count.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const fs::path& part : path) {
    if (!part.empty() && part != "/") out.push_back(part.string());
  }
  return out;
}

struct Key {
  std::vector<std::string> folder;
  std::vector<std::string> scope;
  bool operator<(const Key& o) const { return std::tie(folder, scope) < std::tie(o.folder, o.scope); }
};

// The places of the registry are shared among the windows holding them (worker/shares.h):
// below kMaxIndexes anyone is served; once it is full, idle indexes go first, then a window
// under its share is still served (a window holding none always is). Anyone else is refused at
// once.
struct Registry {
  std::mutex mutex; // guards everything below
  std::map<Key, std::shared_ptr<Index>> indexes;
  // The viewers each window holds; only windows holding some.
  std::map<repository::worker::Owner, std::size_t> owners;
};

Registry& registry() {
  static Registry* table = new Registry; // outlives every index, even at exit
  return *table;
}

std::size_t held_locked(const Registry& table, repository::worker::Owner owner) {
  const auto it = table.owners.find(owner);
  return it == table.owners.end() ? 0 : it->second;
}

// How many indexes a window may hold for a new one to be made: any number below kMaxIndexes;
// once that many are held, idle ones (without a viewer) are let go, and a window's share of
// kMaxIndexes if that leaves no room; none at all at kMostIndexes, whoever asks, so the windows'
// shares never take more than that.
std::size_t under_locked(Registry& table) {
  if (table.indexes.size() >= kMaxIndexes) {
    std::erase_if(table.indexes, [](const auto& entry) { return entry.second->viewers == 0; });
  }
  if (table.indexes.size() < kMaxIndexes) return std::numeric_limits<std::size_t>::max();
  if (table.indexes.size() >= kMostIndexes) return 0;
  return repository::worker::share_of(kMaxIndexes, table.owners.size());
}

// Removes the registry's entry of `index`'s key when it is this very index (not merely an equal
// key). The registry lock is held.
void erase_locked(Registry& table, const Index& index) {
  const auto found = table.indexes.find(Key{components(index.folder), index.scope});
  if (found != table.indexes.end() && found->second.get() == &index) table.indexes.erase(found);
}

Standing view_standing(State& state, const fs::path& folder, bool wip) {
  Standing out;
  out.error = state.stopped;
  if (!folder.empty()) {
    const auto wanted = components(folder);
    for (const auto& [path, head] : state.refs.heads) {
      if (components(path) == wanted) {
        out.worktree = head;
        break;
      }
    }
  }
  std::uint16_t width = state.layout.width;
  out.generation = state.generation;
  if (wip) {
    width = state.wip_layout().width;
    out.generation = state.wip.generation;
    out.wip = state.wip.nodes.size();
  }
  out.walked = out.wip + state.commits.count();
  out.width = std::min<std::uint16_t>(width, kSentLanes);
  out.complete = state.complete;
  return out;
}

bool reached(Index& index, std::uint64_t upto) {
  return index.with_state(
      [upto](const State& s) { return s.complete || s.commits.count() >= upto; });
}

using Compared = std::pair<refresh::Refs, refresh::Change>;

// Built in plain functions, so no owning closure sits in a coroutine frame.
asio::awaitable<std::optional<Walking>> chunk_on(asio::any_io_executor blocking,
                                                 std::shared_ptr<Index> index, Walking walking) {
  return core::host::blocking_call(
      std::move(blocking),
      [index = std::move(index), walking = std::make_shared<Walking>(std::move(walking))] {
        return index->walk_chunk(std::move(*walking));
      });
}

} // namespace

// --- Laying out ------------------------------------------------------------------------------

namespace {

// The sequence of the view with work-in-progress rows: the nodes, then every commit.
struct WipSequence {
  const std::vector<WipNode>& nodes;
  const Commits& commits;
  std::uint64_t count() const { return nodes.size() + commits.count(); }
  graph_lanes::Node<ObjectId> node(std::uint64_t i) const {
    // The edge from a work-in-progress row down to its HEAD commit is dashed.
    if (i < nodes.size()) return {nodes[i].id, std::span<const ObjectId>(&nodes[i].head, 1), true};
    return commits.node(i - nodes.size());
  }
};

} // namespace

Layout& State::wip_layout() {
  if (!wip.layout) {
    // The old marks become unproven and are adopted as soon as the lanes agree again.
    wip.layout = layout;
    wip.layout->put_on_top(wip.nodes.size());
  }
  wip.layout->extend(WipSequence{wip.nodes, commits}, layout.done + wip.nodes.size());
  return *wip.layout;
}

namespace {

// Rows from .. from + count - 1 of `rows` (fewer at its end), `laid` extended over them first.
template <class Rows>
LaidRows replay_page(Layout& laid, const Rows& rows, std::uint64_t from, std::uint64_t count) {
  LaidRows out;
  const std::uint64_t total = rows.count();
  const std::uint64_t first = std::min(from, total);
  const std::uint64_t end = first + std::min(count, total - first);
  out.from = first;
  laid.extend(rows, end);
  if (first >= end) return out;
  out.rows.reserve(end - first);
  graph_lanes::replay(laid, rows, first, end, [&](std::uint64_t i, const graph_lanes::Row& row) {
    out.rows.emplace_back(rows.node(i).id, row);
  });
  return out;
}

} // namespace

LaidRows State::lay_out(std::uint64_t from, std::uint64_t count, bool with_wip) {
  if (!with_wip) {
    LaidRows out = replay_page(layout, commits, from, count);
    out.generation = generation;
    return out;
  }
  // The commits under the page are laid out in the plain view first, whose marks the view with
  // work-in-progress rows adopts.
  layout.extend(commits, from + count);
  LaidRows out = replay_page(wip_layout(), WipSequence{wip.nodes, commits}, from, count);
  out.generation = wip.generation;
  out.wip = wip.nodes.size();
  return out;
}

Standing standing(State& state, const fs::path& folder, bool wip) {
  return view_standing(state, folder, wip);
}

// --- The index -------------------------------------------------------------------------------

Index::Index(Loop loop, fs::path folder, std::vector<std::string> scope, fs::path git_folder)
    : loop(std::move(loop)), folder(std::move(folder)), scope(std::move(scope)),
      git_folder(std::move(git_folder)), id(random_id()),
      changed_(core::async::make_watch<std::uint64_t>(0).first),
      heard_(core::async::make_watch<std::uint64_t>(0).first),
      counts_(core::async::make_watch<SharedCounts>(state_.wip.counts).first),
      readiness_(core::async::make_watch<std::optional<std::optional<std::string>>>(std::nullopt)
                     .first),
      left_(this->loop.clock->now()) {}

Clock::time_point Index::left() const {
  std::lock_guard lock(left_mutex_);
  return left_;
}

void Index::count_out() {
  if (viewers.fetch_sub(1) != 1) return;
  {
    std::lock_guard lock(left_mutex_);
    left_ = loop.clock->now();
  }
  idle.notify_one();
}

struct ReadyHandover {
  Index& index;
  bool done = false;
  ~ReadyHandover() {
    if (done) return;
    index.readying_ = false;
    index.readiness_.send_if_modified([](auto&) { return true; });
  }
};

asio::awaitable<std::optional<std::string>> Index::ready(repository::worker::Asker asker) {
  const auto self = shared_from_this();
  // Counted among those the reading is for while this waits.
  const auto waiting = readying_askers_->join(asker.owner, asker.stop);
  for (;;) {
    auto heard = readiness_.subscribe();
    if (const auto outcome = heard.get()) co_return *outcome;
    if (repository::worker::stopped(asker)) co_return std::string(kWalkLost);
    if (!readying_.exchange(true)) {
      // A first caller that goes away, or whose reading nobody wanted any more, hands the work
      // to the next one.
      ReadyHandover handover{*this};
      std::optional<std::optional<std::string>> outcome = co_await get_ready(asker);
      if (!outcome) co_return std::string(kWalkLost);
      handover.done = true;
      readiness_.send(*outcome);
      co_return *outcome;
    }
    while (!heard.get() && readying_) {
      if (!co_await heard.changed()) co_return std::string(kWalkLost);
    }
  }
}

bool Index::is_ready() const {
  return readiness_.borrow([](const auto& outcome) { return outcome.has_value(); });
}

asio::awaitable<std::optional<std::optional<std::string>>>
Index::get_ready(repository::worker::Asker asker) {
  auto reading = jobs::read_refs(git_folder, scope,
                                 repository::worker::Asker{asker.owner, nullptr, readying_askers_});
  core::Result<refresh::Refs> refs = co_await std::move(reading);
  // Stopped only once every caller stopped, this one too (a stop is never taken back).
  if (!refs.ok() && repository::worker::stopped(asker)) co_return std::nullopt;
  if (!refs.ok()) co_return repository::for_a_person(refs.error());
  std::vector<ObjectId> tips = refs->tip_ids();
  {
    auto guard = co_await walking_lock_.lock();
    if (!guard) co_return std::string(kWalkLost);
    walking_.now = Walking::Tips{std::move(tips)};
  }
  with_state([&](State& s) { s.refs = std::move(*refs); });
  co_return std::optional<std::string>();
}

asio::awaitable<void> Index::walk_to(std::uint64_t upto, repository::worker::Asker asker) {
  const auto self = shared_from_this();
  const auto stopped = [&asker] { return repository::worker::stopped(asker); };
  // Whoever holds the walk walks for every caller waiting for it.
  const auto waiting = walking_askers_->join(asker.owner, asker.stop);
  const repository::worker::Asker walker{asker.owner, nullptr, walking_askers_};
  const std::uint64_t lost_before = stretches_lost_.load();
  for (;;) {
    if (stopped() || reached(*this, upto)) co_return;
    auto guard = co_await walking_lock_.lock();
    if (!guard || stopped() || reached(*this, upto)) co_return;
    // A stretch lost while this call waited for it answers this call too.
    if (stretches_lost_.load() != lost_before) co_return;
    // Nothing left to walk though not complete (never made ready): there is nothing to wait for.
    if (std::holds_alternative<Walking::Over>(walking_.now)) co_return;
    Walking taken = std::exchange(walking_, Walking{});
    const bool lost = co_await next_stretch(taken, walker);
    if (lost) ++stretches_lost_;
    const auto before = with_state([](const State& s) { return s.stopped; });
    auto chunk = chunk_on(loop.blocking, self, std::move(taken));
    std::optional<Walking> next = co_await std::move(chunk);
    if (next) {
      walking_ = std::move(*next);
    } else {
      stop_walk(kWalkLost);
    }
    guard.reset();
    // The windows viewing the index hear that the walk stopped, or went on after all.
    if (with_state([&](const State& s) { return s.stopped != before; })) {
      changed_.send_if_modified([](std::uint64_t& n) { return ++n, true; });
    }
    // A lost stretch is tried again by the next walk asked for, not at once.
    if (lost) co_return;
  }
}

void Index::stop_walk(std::string text) {
  with_state([&](State& s) {
    s.complete = true;
    if (!s.stopped) s.stopped = std::move(text);
  });
}

asio::awaitable<bool> Index::next_stretch(Walking& walking, repository::worker::Asker asker) {
  if (std::holds_alternative<Walking::Over>(walking.now)) co_return false;
  if (auto* tips = std::get_if<Walking::Tips>(&walking.now)) {
    // Repeated tips are walked once, the first occurrence in its place; a set, not a search of
    // those kept, as a repository may name 10,000 tips.
    std::vector<ObjectId> unique;
    std::unordered_set<ObjectId, ObjectIdHash> seen;
    for (const ObjectId& tip : tips->ids) {
      if (seen.insert(tip).second) unique.push_back(tip);
    }
    Walking::Running running;
    running.tips = std::move(unique);
    walking.now = std::move(running);
  }
  Walking::Running& running = std::get<Walking::Running>(walking.now);
  if (!running.waiting.empty() || running.ended || running.failed) co_return false;
  running.lost.reset();
  std::optional<ObjectId> after;
  if (running.received > 0) after = running.last;
  std::function<void(Commits)> each = [&running](Commits chunk) {
    if (chunk.count() > 0) {
      running.received += chunk.count();
      running.last = chunk.node(chunk.count() - 1).id;
    }
    running.waiting.push_back(std::move(chunk));
  };
  auto stretching = jobs::walk(git_folder, running.tips, running.received, after, kChunk,
                               running.stretch, each, asker);
  auto stretch = co_await std::move(stretching);
  if (!stretch.ok()) {
    // Stopped by its askers, the stretch failed nothing: the walk goes on from what it gave when
    // next asked. Otherwise the job was lost, and is tried again when next asked.
    if (repository::worker::stopped(asker)) co_return false;
    running.lost = fmt::format("{} {}", kWalkLost, repository::for_a_person(stretch.error()));
    co_return true;
  }
  running.stretch = std::min(running.stretch * 2, kMostStretch);
  running.ended = stretch->ended;
  running.failed = std::move(stretch->failed);
  // A stretch always gives a chunk or ends the walk; asking again would get nothing either.
  if (running.waiting.empty() && !running.ended && !running.failed) {
    running.failed = repository::for_a_person(
        core::Error("the walk gave no commits").context(repository::worker::kUnreadable));
  }
  co_return false;
}

Walking Index::walk_chunk(Walking walking) {
  // Only a running walk comes here (`next_stretch` made it one).
  if (!std::holds_alternative<Walking::Running>(walking.now)) return walking;
  Walking::Running& running = std::get<Walking::Running>(walking.now);

  Commits chunk;
  if (!running.waiting.empty()) {
    chunk = std::move(running.waiting.front());
    running.waiting.pop_front();
  }
  // The walk ends with the last chunk it gave, or at once when it gave none. A lost stretch
  // stands stopped, not complete, until the stretch after it gives a chunk.
  const bool ended = running.waiting.empty() && (running.ended || running.failed);
  const bool done = with_state([&](State& s) {
    for (std::uint64_t i = 0; i < chunk.count(); ++i) {
      const graph_lanes::Node<ObjectId> node = chunk.node(i);
      s.commits.push(node.id, node.parents);
    }
    s.layout.extend(s.commits, s.commits.count());
    // The walk went on after a lost stretch: it no longer stands stopped.
    if (chunk.count() > 0 && !s.complete) s.stopped.reset();
    if (ended) s.complete = true;
    if (ended && running.failed && !s.stopped) s.stopped = *running.failed;
    if (running.lost && !s.complete) s.stopped = *running.lost;
    return s.complete;
  });
  if (done) return {};
  return walking;
}

// --- Refreshing ------------------------------------------------------------------------------

asio::awaitable<void> Index::refresh(repository::worker::Asker asker) {
  const auto self = shared_from_this();
  if (readiness_.borrow([](const auto& outcome) { return !outcome || *outcome; })) co_return;
  // A refresh holds the walk: a window waiting to walk waits for it too. One for several windows
  // (`asker.sharers`) is counted as it is.
  std::optional<repository::worker::Sharers::Part> waiting;
  if (!asker.sharers) {
    waiting.emplace(walking_askers_->join(asker.owner, asker.stop));
    asker = repository::worker::Asker{asker.owner, nullptr, walking_askers_};
  }
  auto walk_guard = co_await walking_lock_.lock();
  if (!walk_guard) co_return;
  refresh::Refs held = with_state([](const State& s) { return s.refs; });
  auto job = jobs::compare(git_folder, scope, std::move(held), refresh_limits, asker);
  core::Result<Compared> compared = co_await std::move(job);
  if (!compared.ok()) {
    kIndexLog.debug("refresh a history repository={} error=\"{}\"", folder.string(),
                    compared.error().joined());
    co_return;
  }
  auto& fresh = compared->first;
  auto& change = compared->second;
  if (std::holds_alternative<refresh::Change::Unchanged>(change.now)) co_return;
  Delta delta;
  if (auto* add = std::get_if<refresh::Change::Add>(&change.now)) {
    delta.added = add->commits.size();
  } else if (std::holds_alternative<refresh::Change::Rebuild>(change.now)) {
    delta.rebuilt = true;
  }
  const bool not_started = std::holds_alternative<Walking::Tips>(walking_.now);
  if (delta.rebuilt || (delta.added > 0 && not_started)) {
    // The walk from the new tips returns the new commits itself.
    walking_.now = Walking::Tips{fresh.tip_ids()};
  }
  with_state([&](State& s) {
    if (auto* add = std::get_if<refresh::Change::Add>(&change.now); add && !not_started) {
      s.commits.put_on_top(std::move(add->commits));
      s.layout.put_on_top(delta.added);
    } else if (delta.rebuilt) {
      s.deepest = std::max(s.deepest, s.commits.count());
      s.commits = Commits();
      s.layout = Layout();
      s.complete = false;
      s.stopped.reset();
    }
    s.refs = std::move(fresh);
    ++s.generation;
    log_change(s.changes, s.generation, delta);
    Delta shown = delta;
    s.wip.follow(shown, s.refs.heads, scope);
  });
  walk_guard.reset();
  changed_.send_if_modified([](std::uint64_t& n) {
    ++n;
    return true;
  });
}

void Index::hear() {
  heard_.send_if_modified([](std::uint64_t& n) {
    ++n;
    return true;
  });
}

// --- Registry and viewers --------------------------------------------------------------------

Viewer::Viewer(std::shared_ptr<Index> index, repository::worker::Owner owner)
    : index_(std::move(index)), owner_(owner), viewing_(index_->viewing->join(owner)) {
  ++index_->viewers;
}

Viewer::~Viewer() {
  if (!index_) return;
  Registry& table = registry();
  {
    std::lock_guard lock(table.mutex);
    if (const auto it = table.owners.find(owner_); it != table.owners.end() && --it->second == 0) {
      table.owners.erase(it);
    }
  }
  index_->count_out();
}

namespace {

Viewer viewer_locked(Registry& table, std::shared_ptr<Index> index,
                     repository::worker::Owner owner) {
  ++table.owners[owner];
  return Viewer(std::move(index), owner);
}

std::shared_ptr<Index> make_locked(Registry& table, const Loop& loop, Key key,
                                   const fs::path& folder, std::vector<std::string> scope,
                                   fs::path git_folder) {
  auto index = std::make_shared<Index>(loop, folder, std::move(scope), std::move(git_folder));
  asio::co_spawn(loop.events, history::keep(index), asio::detached);
  table.indexes.emplace(std::move(key), index);
  return index;
}

} // namespace

core::Result<Viewer> view(const Loop& loop, const fs::path& folder, std::vector<std::string> scope,
                          repository::Repository repo) {
  return view(loop, folder, std::move(scope), fs::path(git_repository_path(repo.get())));
}

core::Result<Viewer> view(const Loop& loop, const fs::path& folder, std::vector<std::string> scope,
                          fs::path git_folder) {
  Registry& table = registry();
  Key key{components(folder), scope};
  std::lock_guard lock(table.mutex);
  if (const auto found = table.indexes.find(key); found != table.indexes.end()) {
    return viewer_locked(table, found->second, loop.owner);
  }
  if (held_locked(table, loop.owner) >= under_locked(table)) return core::Error(kTooMany);
  return viewer_locked(
      table, make_locked(table, loop, std::move(key), folder, std::move(scope), std::move(git_folder)),
      loop.owner);
}

bool Index::end_if_unwatched() {
  Registry& table = registry();
  std::lock_guard lock(table.mutex);
  // Viewers are counted in under the registry lock: none can come between the check and the
  // removal.
  if (viewers != 0) return false;
  erase_locked(table, *this);
  return true;
}

void Index::unregister() {
  Registry& table = registry();
  std::lock_guard lock(table.mutex);
  erase_locked(table, *this);
}

namespace {

class SteadyClock final : public Clock {
public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep_until(time_point when) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, when);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
};

} // namespace

std::shared_ptr<Clock> steady_clock() {
  static const auto clock = std::make_shared<SteadyClock>();
  return clock;
}

std::size_t registered() {
  Registry& table = registry();
  std::lock_guard lock(table.mutex);
  return table.indexes.size();
}

} // namespace terminal_host::git::index
