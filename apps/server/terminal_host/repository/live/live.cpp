#include "apps/server/terminal_host/repository/live/live.h"

#include <git2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <set>
#include <utility>

#include "apps/server/terminal_host/repository/changes.h"
#include "apps/server/terminal_host/repository/library.h"
#include "apps/server/terminal_host/repository/live/start.h"
#include "apps/server/terminal_host/repository/open.h"
#include "apps/server/terminal_host/repository/worker/worker.h"
#include "core/async/notified_for.h"
#include "core/host/blocking_call.h"
#include "core/log/log.h"

namespace terminal_host::repository::live {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const core::log::Target kLog("terminal_host::worktrees::live");

// Repeated separators, a trailing separator and "." components make no different key; links and
// ".." are left as they are.
fs::path key_of(const fs::path &folder) {
  fs::path key;
  for (const auto &part : folder) {
    if (part.empty() || part == ".") continue;
    key /= part;
  }
  return key;
}

struct Table {
  std::mutex mutex;
  std::map<fs::path, std::shared_ptr<Root>> roots;
  core::async::WatchSender<std::uint64_t> changed = core::async::make_watch<std::uint64_t>(0).first;
  // The roots whose task has not ended, in the table or not (a gone folder's root has left it).
  std::set<Root *> running;
  core::async::WatchSender<std::size_t> running_count = core::async::make_watch<std::size_t>(0).first;

  void count_change() {
    changed.send_if_modified([](std::uint64_t &n) { return ++n, true; });
  }
  void count_running() { running_count.send(running.size()); }
};

Table &ROOTS() {
  static Table *table = new Table; // used by tasks until the process ends
  return *table;
}

// A root's task counted as running for as long as this lives. It is handed to the task's frame,
// so it is let go even when the frame is destroyed before it ever ran. Made under the table's
// lock.
class Running {
public:
  explicit Running(std::shared_ptr<Root> root) : root_(std::move(root)) {
    ROOTS().running.insert(root_.get());
    ROOTS().count_running();
  }
  Running(const Running &) = delete;
  ~Running() {
    Table &table = ROOTS();
    std::lock_guard lock(table.mutex);
    table.running.erase(root_.get());
    table.count_running();
  }

private:
  std::shared_ptr<Root> root_;
};

// The plain function below builds the awaitable of blocking work, so no closure that owns
// something lives in a coroutine frame.
asio::awaitable<std::optional<bool>> gone_on(asio::any_io_executor blocking, fs::path folder) {
  return core::host::blocking_call(std::move(blocking), [folder = std::move(folder)] {
    std::error_code ec;
    return !fs::is_directory(fs::status(folder, ec));
  });
}

// Ends when the root has had no viewer for its linger time (or when its wait is cancelled).
asio::awaitable<void> lingered(Root &root) {
  for (;;) {
    while (root.viewers.load() > 0) {
      if (!co_await root.viewers_left.notified()) co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, root.timing.linger);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec || root.viewers.load() == 0) co_return;
  }
}

struct Woken {
  bool change = false;   // the watch heard something
  bool refresh = false;  // a viewer asked for a fresh listing
  bool lingered = false; // nobody viewed the root for its linger time
};

// Waits for the first of the three, or for the host ending every list (the caller looks at
// `stop`). Every branch's result is looked at, not only the winner's: a wake-up taken by a
// branch that lost the race still counts.
asio::awaitable<Woken> next_wake(Root &root) {
  auto executor = co_await asio::this_coro::executor;
  auto [order, change_error, change, refresh_error, refresh, linger_error, ending_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, root.signal->notify.notified(), asio::deferred),
          asio::co_spawn(executor, root.refresh.notified(), asio::deferred),
          asio::co_spawn(executor, lingered(root), asio::deferred),
          asio::co_spawn(executor, root.ending.cancelled(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  co_return Woken{!change_error && change, !refresh_error && refresh,
                  order[0] == 2 && !linger_error};
}

// Tells the viewers of a root whose folder is gone so, and takes the root out of the table.
bool left_as_gone(Root &root) {
  if (!root.signal->gone.load()) return false;
  root.publish(std::string(kGone));
  root.leave_table();
  return true;
}

// Marks a root nobody views as stale, so its next viewer asks for a listing; a viewer that joined
// meanwhile may have taken the mark before it was set, so it is asked for at once.
void left_unviewed(Root &root) {
  root.stale = true;
  if (root.viewers.load() > 0 && root.stale.exchange(false)) root.refresh.notify_one();
}

// Whether a read of the root's may start: someone views it and it is not ending. Clears
// `unviewed` first, so a viewer leaving from now on stops the read.
bool viewed_for_read(Root &root) {
  root.unviewed->store(false);
  if (root.stop->load()) {
    root.unviewed->store(true);
    return false;
  }
  if (root.viewers.load() > 0) return true;
  left_unviewed(root);
  return false;
}

// Whom a root's reads are for: its viewers, until the last of them leaves.
worker::Asker reads_of(const Root &root) {
  return worker::Asker{worker::kHost, root.unviewed.get(), root.viewing};
}

struct Last {
  Clock::time_point start;
  Clock::duration took;
};

// Lists the worktree, paced after the last listing whatever asked for it: viewers coming back to
// a list whose listing failed are shown the next listing, and however often they come, the
// worktree is listed no more often than the pace lets it.
asio::awaitable<void> list(const std::shared_ptr<Root> &root, const asio::any_io_executor &blocking,
                           std::optional<Last> &last) {
  if (last) {
    const auto pace = std::clamp<Clock::duration>(2 * last->took, root->timing.pacing_least,
                                                  root->timing.pacing_most);
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, last->start + pace);
    (void)co_await asio::experimental::make_parallel_group(
        timer.async_wait(asio::deferred),
        asio::co_spawn(executor, root->ending.cancelled(), asio::deferred))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  }
  if (root->stop->load()) co_return;
  if (left_as_gone(*root)) co_return;
  // Every ask for a listing raised before this one begins is answered by it: one left pending
  // would list the worktree again as soon as this answers.
  (void)root->refresh.take();
  if (!viewed_for_read(*root)) co_return;
  const auto start = Clock::now();
  auto op = listed(root->folder, reads_of(*root));
  auto result = co_await std::move(op);
  // A listing told to stop was cut short: nobody is shown it.
  if (root->stop->load()) co_return;
  if (root->unviewed->load()) {
    left_unviewed(*root);
    co_return;
  }
  // A folder removed while it is listed fails to open before its watch says it is gone: such a
  // failure raises the signal, so the viewer is told the folder is gone, not why it failed to
  // open. Checked before every post to the blocking executor: the host may be about to let it go.
  if (!result) {
    auto looking = gone_on(blocking, root->folder);
    if (co_await std::move(looking) == std::optional<bool>(true)) root->signal->gone = true;
    if (root->stop->load()) co_return;
  }
  if (left_as_gone(*root)) co_return;
  last = Last{start, Clock::now() - start};
  root->counted_listing();
  if (result) root->publish(std::move(*result));
  else root->publish(for_a_person(result.error()));
}

// `running` counts the task until its frame goes.
asio::awaitable<void> keep(std::shared_ptr<Root> root, asio::any_io_executor blocking,
                           std::shared_ptr<Running> running) {
  if (root->stop->load()) co_return;
  std::optional<watch::Watch> watch;
  bool watching = false; // the watch's start ran to its end, with a watch or without one
  std::optional<Last> last;
  bool dirty = true;
  for (;;) {
    if (root->stop->load()) break;
    // The watch starts before the first listing; a start whose last viewer left was stopped,
    // and the next viewer starts it again.
    if (!watching && viewed_for_read(*root)) {
      auto op = start_watch(root->folder, root->signal, reads_of(*root));
      auto started = co_await std::move(op);
      if (root->stop->load()) break;
      if (root->unviewed->load()) {
        left_unviewed(*root);
      } else if (!started) {
        watching = true;
        kLog.warn("watch a worktree root={} error=\"{}\"", root->folder.string(),
                  started.error().joined(": "));
      } else {
        watching = true;
        root->set_covered(started->covered);
        watch.emplace(std::move(*started));
      }
    }
    if (watching && std::exchange(dirty, false)) {
      co_await list(root, blocking, last);
      continue;
    }
    const Woken woken = co_await next_wake(*root);
    if (root->stop->load()) break;
    if (!woken.change && !woken.refresh) {
      if (woken.lingered && root->end_if_unwatched()) break;
      continue;
    }
    if (woken.change)
      co_await settle(root->signal->notify, root->timing.quiet, root->timing.settle_cap);
    if (root->viewers.load() > 0) dirty = true;
    else root->stale = true;
  }
  // Dropping the watch releases it on the watcher thread.
  (void)running;
}

} // namespace

Root::Root(fs::path folder_, Timing timing_)
    : folder(std::move(folder_)), timing(timing_),
      listing_(core::async::make_watch<Value>(nullptr).first),
      listings_(core::async::make_watch<std::uint64_t>(0).first) {}

watch::Coverage Root::coverage() const {
  std::lock_guard lock(covered_mutex_);
  return covered_ ? covered_->get() : watch::Coverage::nothing;
}

void Root::set_covered(std::shared_ptr<watch::Covered> covered) {
  std::lock_guard lock(covered_mutex_);
  covered_ = std::move(covered);
}

bool Root::take_back_failure() {
  return listing_.send_if_modified([](Value &current) {
    if (!current || !std::holds_alternative<std::string>(*current)) return false;
    current = nullptr;
    return true;
  });
}

bool Root::publish(Published value) {
  return listing_.send_if_modified([&](Value &current) {
    if (current && *current == value) return false;
    current = std::make_shared<const Published>(std::move(value));
    return true;
  });
}

bool Root::end_if_unwatched() {
  Table &table = ROOTS();
  std::lock_guard lock(table.mutex);
  if (viewers.load() > 0) return false;
  if (auto it = table.roots.find(key_of(folder)); it != table.roots.end() && it->second.get() == this) {
    table.roots.erase(it);
    table.count_change();
  }
  stop->store(true);
  unviewed->store(true);
  return true;
}

void Root::leave_table() {
  Table &table = ROOTS();
  std::lock_guard lock(table.mutex);
  if (auto it = table.roots.find(key_of(folder)); it != table.roots.end() && it->second.get() == this) {
    table.roots.erase(it);
    table.count_change();
  }
}

Viewer::~Viewer() {
  if (!root_) return;
  if (root_->viewers.fetch_sub(1) == 1) {
    // Nobody is shown what the root reads now: the read under way ends at once.
    root_->unviewed->store(true);
    root_->viewers_left.notify_one();
  }
}

Viewer view(const Loop &loop, const fs::path &folder, Timing timing, worker::Owner owner) {
  Table &table = ROOTS();
  std::lock_guard lock(table.mutex);
  const fs::path key = key_of(folder);
  auto &root = table.roots[key];
  const bool made = !root;
  if (made) {
    table.count_change();
    root = std::make_shared<Root>(folder, timing);
  }
  root->viewers.fetch_add(1);
  const bool stale = root->stale.exchange(false);
  // A listing that failed (its worker died, say) is not kept as the answer: it is taken back, so
  // no viewer is shown it as the list's state any more, and a new viewer asks for another, which
  // comes when the pace after the failed one lets it.
  if (root->take_back_failure()) root->refresh.notify_one();
  if (stale || root->coverage() != watch::Coverage::all) root->refresh.notify_one();
  // Started once its first viewer is counted: a task that finds nobody viewing reads nothing.
  if (made)
    asio::co_spawn(loop.events, keep(root, loop.blocking, std::make_shared<Running>(root)),
                   asio::detached);
  return Viewer(root, owner);
}

std::shared_ptr<Root> find(const fs::path &folder) {
  Table &table = ROOTS();
  std::lock_guard lock(table.mutex);
  auto it = table.roots.find(key_of(folder));
  return it == table.roots.end() ? nullptr : it->second;
}

core::async::WatchReceiver<std::uint64_t> roots_changed() { return ROOTS().changed.subscribe(); }

void end_all() {
  Table &table = ROOTS();
  std::lock_guard lock(table.mutex);
  for (Root *root : table.running) {
    root->stop->store(true);
    root->unviewed->store(true);
    root->ending.cancel();
  }
  if (!table.roots.empty()) {
    table.roots.clear();
    table.count_change();
  }
}

asio::awaitable<void> all_ended() {
  auto running = ROOTS().running_count.subscribe();
  while (running.get_and_update() > 0) {
    if (!co_await running.changed()) co_return;
  }
}

asio::awaitable<void> settle(core::async::Notify &notify, std::chrono::milliseconds quiet,
                             std::chrono::milliseconds cap) {
  const auto start = Clock::now();
  while (Clock::now() - start < cap) {
    if (!co_await core::async::notified_for(notify, quiet)) co_return;
  }
}

namespace {

core::Result<Listed> list_here(const fs::path &folder, const std::atomic<bool> &stop) {
  auto repo = open(folder);
  if (!repo) return std::move(repo).error();
  auto changes = changes::file_changes(repo->get(), stop);
  if (!changes) return std::move(changes).error();
  Listed out;
  out.partial = changes->partial;
  git_reference *raw = nullptr;
  if (git_repository_head(&raw, repo->get()) == 0) {
    const repository::Reference head(raw);
    const char *shorthand = git_reference_shorthand(head.get());
    const char *name = git_reference_name(head.get());
    if (!git_repository_head_detached(repo->get()) && shorthand != nullptr && name != nullptr &&
        std::string_view(name) != shorthand)
      out.branch = std::string(shorthand);
    git_object *peeled = nullptr;
    if (git_reference_peel(&peeled, head.get(), GIT_OBJECT_ANY) == 0) {
      const repository::Object object(peeled);
      out.commit = repository::hex(*git_object_id(object.get()));
    }
  }
  out.files.reserve(changes->files.size());
  for (const auto &change : changes->files) out.files.push_back(changes::to_row(change));
  return out;
}

void listed_job(std::string_view request, const std::atomic<bool> &stop, const worker::Send &send) {
  const auto folder = worker::request_of<worker::Bytes>(request, send);
  if (!folder) return;
  auto listed = list_here(fs::path(folder->value), stop);
  if (listed) worker::send_done(send, *listed);
  else worker::send_failed(send, listed.error());
}

} // namespace

bool read_json(core::json::Reader &r, Listed &out) {
  std::optional<worker::Bytes> branch;
  if (!r.read_struct("Listed", {core::json::field("files", out.files),
                                core::json::field("branch", branch),
                                core::json::field("commit", out.commit),
                                core::json::field("partial", out.partial).defaulted()}))
    return false;
  if (branch) out.branch = std::move(branch->value);
  return true;
}

void write_json(core::json::Writer &w, const Listed &v) {
  w.begin_object();
  w.field("files", v.files);
  if (v.branch) w.field("branch", worker::Bytes{*v.branch});
  w.field_if_some("commit", v.commit);
  w.field_if_true("partial", v.partial);
  w.end_object();
}

const worker::Job kListedJob{"live-listed", listed_job};

asio::awaitable<core::Result<Listed>> listed(fs::path folder, worker::Asker asker) {
  return worker::call<Listed>(kListedJob, worker::Bytes{folder.string()}, asker);
}

} // namespace terminal_host::repository::live
