#include "apps/server/terminal_host/shared_server/views/histories.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>
#include <variant>

#include "apps/server/terminal_host/git/commit_detail.h"
#include "apps/server/terminal_host/git/tracking.h"
#include "apps/server/terminal_host/repository/open.h"
#include "apps/server/terminal_host/worktrees/listing.h"
#include "core/async/fair.h"
#include "core/async/oneshot.h"
#include "core/async/until_cancelled.h"
#include "core/events/history_events.h"
#include "core/host/blocking_call.h"
#include "core/text/fit_text.h"

namespace terminal_host::shared_server {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace command = core::shared::command;
namespace event = core::shared::event;
namespace hx = git::index;

constexpr auto kFirstCounts = std::chrono::seconds(1);

using repository::HistoryOutside;
using repository::HistoryPlace;
using repository::HistoryRepository;

// The terminal's folder now, read from /proc on the blocking pool; none when it has none.
asio::awaitable<std::optional<std::optional<fs::path>>>
terminal_folder_on(asio::any_io_executor blocking, std::shared_ptr<SessionHost> host,
                   std::uint64_t terminal) {
  return core::host::blocking_call(std::move(blocking), [host = std::move(host), terminal] {
    return host->terminal_folder(terminal);
  });
}

asio::awaitable<core::Result<HistoryPlace>>
history_find(const ViewStart &start, asio::any_io_executor blocking, command::OpenHistory open) {
  fs::path folder(open.worktree);
  if (open.terminal) {
    auto looking = terminal_folder_on(std::move(blocking), start.host, *open.terminal);
    auto looked = co_await std::move(looking);
    if (!looked) co_return core::Error("find the repository");
    if (!*looked) co_return core::Error(worktrees::kNoFolder);
    folder = std::move(**looked);
  }
  auto finding = repository::history_place(std::move(folder), start.asker());
  co_return co_await std::move(finding);
}

event::HistoryOpened refused(std::uint32_t history, std::string error) {
  event::HistoryOpened out;
  out.history = history;
  out.complete = true;
  out.error = std::move(error);
  return out;
}

void set_head(const hx::Standing& standing, std::optional<std::string>& branch,
              std::optional<std::string>& head) {
  if (!standing.worktree) return;
  branch = standing.worktree->branch;
  if (standing.worktree->id) head = standing.worktree->id->hex();
}

std::uint32_t narrow(std::uint64_t n) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

using FoundQueue = std::pair<core::async::QueueSender<std::pair<std::uint32_t, hx::Matched>>,
                             core::async::QueueReceiver<std::pair<std::uint32_t, hx::Matched>>>;

// A find runs beside the history: it stops between its walk steps once it is no longer the
// window's newest find, once the history closed, or once the host's view tasks were ended.
asio::awaitable<void> run_find(std::shared_ptr<hx::Index> index, std::string query,
                               bool wip, std::uint32_t request, StopFlag stop,
                               repository::worker::Owner owner, NewestCell newest,
                               core::async::QueueSender<std::pair<std::uint32_t, hx::Matched>> answers,
                               core::async::TaskGroup::Member member) {
  std::function<bool()> wanted = [stop, newest, request, member] {
    return !stop->load() && !member.ending() && newest->newest_find() == request;
  };
  const repository::worker::Asker asker{owner, stop.get()};
  auto finding = index->find(std::move(query), std::move(wanted), wip, asker);
  std::optional<hx::Matched> matched = co_await std::move(finding);
  if (matched) (void)answers.try_send({request, std::move(*matched)});
}

// The first rows of an index walked for a history opening on it, the index brought up to date
// first when its refs were read before this open. The history's stop ends the walk; `member`
// keeps its place among the host's view tasks, so a stopping host waits for it; `walked` goes
// once it is done.
asio::awaitable<void> walk_first(std::shared_ptr<hx::Index> index, bool refresh, StopFlag stop,
                                 repository::worker::Owner owner,
                                 core::async::TaskGroup::Member member,
                                 core::async::OneshotSender<bool> walked) {
  const repository::worker::Asker asker{owner, stop.get()};
  if (refresh) co_await index->refresh(asker);
  co_await index->walk_to(hx::kChunk, asker);
  (void)member;
  (void)walked.send(true);
}

// Walks the first rows of `index` for the history of `start` and waits for them, at most `bound`
// (a walk held back longer goes on without the open) or until the host's view tasks end.
asio::awaitable<void> first_rows_within(const ViewStart& start, std::shared_ptr<hx::Index> index,
                                        bool refresh, std::chrono::milliseconds bound) {
  const auto executor = co_await asio::this_coro::executor;
  auto [walked, walking] = core::async::make_oneshot<bool>();
  asio::co_spawn(executor,
                 walk_first(std::move(index), refresh, start.stop, start.owner,
                            start.member.share(), std::move(walked)),
                 asio::detached);
  asio::steady_timer timer(executor, bound);
  co_await asio::experimental::make_parallel_group(
      asio::co_spawn(executor, walking.ready(), asio::deferred), timer.async_wait(asio::deferred),
      asio::co_spawn(executor, start.member.ended(), asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

// Every event of a history goes through here: dropped once the history is closed, else sent
// when the window's queue has room (a closed queue drops it too).
asio::awaitable<void> history_send(const ViewStart& start, ServerEvent e) {
  if (start.ending()) co_return;
  co_await start.events.send(std::move(e));
}

// The counts' next change for a history that shows them; for another one a wait that ends only
// when cancelled.
asio::awaitable<bool> counts_changed(bool wip, core::async::WatchReceiver<hx::SharedCounts>& counts) {
  if (wip) {
    const bool changed = co_await counts.changed();
    co_return changed;
  }
  co_await core::async::until_cancelled();
  co_return false;
}

// One open history while it serves.
class Serving {
public:
  Serving(ViewStart& start, hx::Viewer viewer, fs::path worktree, bool wip)
      : start_(start), viewer_(std::move(viewer)), index_(viewer_.shared()),
        worktree_(std::move(worktree)), wip_(wip), changes_(index_->changes()),
        counts_(index_->wip_counts()) {}

  asio::awaitable<void> send(ServerEvent e) { return history_send(start_, std::move(e)); }

  // Opened: the first events, then the loop until the history closes or its index goes.
  asio::awaitable<void> serve(const HistoryRepository& found, std::optional<git::wip::Tracking> tracking) {
    (void)changes_.get_and_update();
    const hx::Standing standing = index_->standing(worktree_, wip_);
    announced_ = standing.generation;
    told_stop_ = standing.error;
    event::HistoryOpened opened;
    opened.history = start_.id;
    opened.index = index_->id;
    opened.generation = standing.generation;
    opened.walked = standing.walked;
    opened.complete = standing.complete;
    opened.width = standing.width;
    opened.worktree = core::lossy_utf8(worktree_.native());
    set_head(standing, opened.branch, opened.head);
    opened.forges = found.forges;
    opened.error = standing.error;
    opened.wip = narrow(standing.wip);
    if (wip_) opened.checkout = found.checkout;
    co_await send(std::move(opened));
    if (wip_) co_await send_counts();

    const auto executor = co_await asio::this_coro::executor;
    auto [found_in, found_out] = core::async::make_unbounded<std::pair<std::uint32_t, hx::Matched>>();
    for (;;) {
      auto [order, e0, request, e1, changed, e2, answer, e3, counted] =
          co_await asio::experimental::make_parallel_group(
              asio::co_spawn(executor, start_.work.recv(), asio::deferred),
              asio::co_spawn(executor, changes_.changed(), asio::deferred),
              asio::co_spawn(executor, found_out.recv(), asio::deferred),
              asio::co_spawn(executor, counts_changed(wip_, counts_), asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      // Whatever came is handled, starting at a source drawn at random; a request is always
      // carried out, also when another source won the race.
      const bool request_done = !e0 && order[0] == 0;
      const std::size_t first = core::async::random_start(4);
      for (std::size_t k = 0; k < 4; ++k) {
        switch ((first + k) % 4) {
        case 0:
          if (!e0 && request) {
            if (start_.ending()) co_return;
            co_await handle(std::move(*request), found_in);
          } else if (request_done) {
            co_return; // the history was closed
          }
          break;
        case 1:
          if (!e1 && changed) {
            co_await announce();
          } else if (!e1 && changes_.is_closed()) {
            co_return;
          }
          break;
        case 2:
          if (!e2 && answer) {
            if (start_.ending() || start_.newest->newest_find() != answer->first) break;
            co_await announce();
            event::HistoryFound hits;
            hits.history = start_.id;
            hits.request = answer->first;
            hits.generation = answer->second.generation;
            hits.found = std::move(answer->second.found);
            hits.more = answer->second.more;
            hits.elsewhere = answer->second.elsewhere;
            hits.walked = answer->second.walked;
            hits.complete = answer->second.complete;
            hits.width = answer->second.width;
            co_await send(std::move(hits));
          }
          break;
        default:
          if (!e3 && counted) {
            co_await announce();
            co_await send_counts();
          } else if (wip_ && !e3 && counts_.is_closed()) {
            co_return;
          }
          break;
        }
      }
    }
  }

private:
  asio::awaitable<void> send_counts() {
    event::HistoryWip counts;
    counts.history = start_.id;
    counts.worktrees = *counts_.get_and_update();
    co_await send(std::move(counts));
  }

  // Tells the window of a change past the announced generation, or of a walk that stopped or
  // went on again since it was last told.
  asio::awaitable<void> announce() {
    auto [standing, delta] = index_->since(announced_, worktree_, wip_);
    if (standing.generation <= announced_ && standing.error == told_stop_) co_return;
    event::HistoryChanged changed;
    changed.history = start_.id;
    changed.generation = standing.generation;
    changed.dropped = delta.dropped;
    changed.added = delta.added;
    changed.rebuilt = delta.rebuilt;
    changed.gone = !standing.worktree;
    changed.walked = standing.walked;
    changed.complete = standing.complete;
    changed.width = standing.width;
    set_head(standing, changed.branch, changed.head);
    changed.wip = narrow(standing.wip);
    changed.error = standing.error;
    announced_ = standing.generation;
    told_stop_ = std::move(standing.error);
    co_await send(std::move(changed));
  }

  asio::awaitable<void> handle(ClientCommand c, const core::async::QueueSender<std::pair<std::uint32_t, hx::Matched>>& answers) {
    if (std::holds_alternative<command::ReadHistoryRefs>(c.value)) {
      start_.newest->take_refs(); // a ref list asked from now on reads the refs again
      hx::RefNames names = index_->refs();
      event::HistoryRefs refs;
      refs.history = start_.id;
      for (auto& name : names.refs) refs.refs.push_back({std::move(name)});
      refs.more = names.more;
      co_await send(std::move(refs));
    } else if (std::holds_alternative<command::FindHistory>(c.value)) {
      // The find queued stands for the newest one the window asked for; a find already started
      // is not started again.
      auto [request, query, stored] = start_.newest->take_find();
      if (stored == started_find_) co_return;
      started_find_ = stored;
      const auto executor = co_await asio::this_coro::executor;
      asio::co_spawn(executor,
                     run_find(index_, std::move(query), wip_, request, start_.stop, start_.owner,
                              start_.newest, answers, start_.member.share()),
                     asio::detached);
    } else if (auto* read = std::get_if<command::ReadHistory>(&c.value)) {
      co_await read_page(std::move(*read));
    }
  }

  asio::awaitable<void> read_page(command::ReadHistory read) {
    hx::PageAsk ask{read.from, std::min(read.count, kHistoryPageRows), std::move(read.anchor),
                    read.last};
    if (ask.anchors.size() > kHistoryAnchors) ask.anchors.resize(kHistoryAnchors);
    // A page nobody will be shown walks no further once the history closes.
    auto paging = index_->page(std::move(ask), wip_, start_.asker());
    hx::Page page = co_await std::move(paging);
    event::HistoryRows rows;
    rows.history = start_.id;
    rows.generation = page.generation;
    rows.from = page.from;
    rows.rows = std::move(page.rows);
    rows.walked = page.standing.walked;
    rows.complete = page.standing.complete;
    rows.width = page.standing.width;
    co_await announce();
    co_await send(std::move(rows));
  }

  ViewStart& start_;
  hx::Viewer viewer_;
  std::shared_ptr<hx::Index> index_;
  fs::path worktree_;
  bool wip_;
  core::async::WatchReceiver<std::uint64_t> changes_;
  core::async::WatchReceiver<hx::SharedCounts> counts_;
  std::uint64_t announced_ = 0;
  std::optional<std::string> told_stop_; // the stopped-walk text the window was last told
  std::uint64_t started_find_ = 0; // the store number of the newest find started
};

git::wip::Terminals terminals_of(const std::shared_ptr<SessionHost>& host) {
  git::wip::Terminals out;
  out.folders = [host] { return host->terminal_folders(); };
  auto catalog = std::make_shared<core::async::WatchReceiver<sessions::PublishedCatalogRef>>(
      host->watch_catalog());
  out.moved = [catalog] { return catalog->changed(); };
  return out;
}

// Waits until the tracking has published once, for at most a second.
asio::awaitable<void> first_pass(git::wip::Tracking& tracking) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, kFirstCounts);
  co_await asio::experimental::make_parallel_group(
      asio::co_spawn(executor, tracking.passes().changed(), asio::deferred),
      timer.async_wait(asio::deferred))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

asio::awaitable<void> serve_history(ViewStart start, asio::any_io_executor blocking,
                                    std::shared_ptr<hx::Clock> clock,
                                    std::chrono::milliseconds first_walk) {
  const std::uint32_t id = start.id;
  auto open = std::get<command::OpenHistory>(start.opening.value);
  const bool wip = open.wip;
  std::vector<std::string> scope = open.scope;
  auto finding = history_find(start, blocking, std::move(open));
  core::Result<HistoryPlace> place = co_await std::move(finding);
  // A history closed while its repository was looked for (or a stopping host) opens nothing.
  if (start.ending()) co_return;
  if (!place.ok()) {
    co_await history_send(start, refused(id, repository::for_a_person(place.error())));
    co_return;
  }
  if (auto* outside = std::get_if<HistoryOutside>(&*place)) {
    event::HistoryOpened out;
    out.history = id;
    out.complete = true;
    out.folder = core::lossy_utf8(outside->folder.native());
    co_await history_send(start, std::move(out));
    co_return;
  }
  HistoryRepository& found = std::get<HistoryRepository>(*place);
  const auto executor = co_await asio::this_coro::executor;
  const hx::Loop loop{executor, blocking, std::move(clock), start.owner};
  // With the host's indexes full, a window over its share is refused at once.
  core::Result<hx::Viewer> viewer =
      hx::view(loop, found.repository, std::move(scope), std::move(found.git_folder));
  if (!viewer.ok()) {
    co_await history_send(start, refused(id, repository::for_a_person(viewer.error())));
    co_return;
  }
  const std::shared_ptr<hx::Index> shared = viewer->shared();
  // The history opens once its refs are read and its first 4096 commits walked (the index
  // brought up to date first when its refs were read before this open), and HistoryOpened tells
  // of those rows. A stopping host cuts the reading short after the job under way; a closed
  // history stops it, unless another window waits for it too.
  const bool was_ready = shared->is_ready();
  using namespace asio::experimental::awaitable_operators;
  auto readying = shared->ready(start.asker()) || start.member.ended();
  std::variant<std::optional<std::string>, bool> readied = co_await std::move(readying);
  if (readied.index() == 1 || start.ending()) co_return;
  std::optional<std::string> failed = std::get<0>(std::move(readied));
  if (failed) {
    co_await history_send(start, refused(id, std::move(*failed)));
    co_return;
  }
  // A crowd holding the walk back past `first_walk` does not hold the open: it goes with what is
  // walked by then, the walk going on for the pages asked.
  co_await first_rows_within(start, shared, was_ready, first_walk);
  if (start.ending()) co_return;
  std::optional<git::wip::Tracking> tracking;
  if (wip) {
    tracking.emplace(git::wip::Tracking::start(shared, terminals_of(start.host)));
    co_await first_pass(*tracking);
  }
  Serving serving(start, std::move(*viewer), found.worktree, wip);
  co_await serving.serve(found, std::move(tracking));
}

asio::awaitable<void> read_commit(CommitAsk ask, ViewSender<ServerEvent> events,
                                  core::async::TaskGroup::Member member) {
  if (member.ending()) co_return;
  const std::uint32_t request = ask.read.request;
  auto reading = git::read_commit(std::move(ask.read.worktree), std::move(ask.read.commit),
                                  repository::worker::Asker{ask.owner, ask.gone.get()});
  core::Result<core::history::CommitDetail> detail = co_await std::move(reading);
  event::Commit answer;
  answer.request = request;
  if (!detail.ok()) {
    answer.error = repository::for_a_person(detail.error());
  } else {
    answer.detail = std::move(*detail);
  }
  // The read counts against the window's bound until its answer is queued (`ask` goes last).
  co_await events.send(std::move(answer));
}

} // namespace

ViewStarter histories(asio::any_io_executor executor, asio::any_io_executor blocking,
                      std::shared_ptr<hx::Clock> clock, std::chrono::milliseconds first_walk) {
  return [executor, blocking, clock, first_walk](ViewStart start) {
    asio::co_spawn(executor, serve_history(std::move(start), blocking, clock, first_walk),
                   asio::detached);
  };
}

CommitReader commit_reader(asio::any_io_executor executor) {
  return [executor](CommitAsk ask, ViewSender<ServerEvent> events) {
    asio::co_spawn(executor, read_commit(std::move(ask), std::move(events), join_view_tasks()),
                   asio::detached);
  };
}

} // namespace terminal_host::shared_server
