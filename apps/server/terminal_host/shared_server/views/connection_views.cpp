/*
 * Joins a window's views into one command entry and one event stream. A command goes through
 * `handle` to the `serve` overload of its type, which may reply at once or start work that sends
 * to a bounded queue. `try_next` looks over the sources from a random start, and `next` repeats
 * that look each time the shared `wake_` fires. The queues are built around the same `wake_`, so
 * one wait covers them together.
 */
#include "apps/server/terminal_host/shared_server/views/connection_views.h"

#include <random>

#include "apps/server/terminal_host/shared_server/session_host.h"
#include "apps/server/terminal_host/shared_server/views/files_blocks.h"
#include "apps/server/terminal_host/shared_server/views/worktree_diffs.h"

namespace terminal_host::shared_server {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kSearchQueue = 8;
constexpr std::size_t kDiffsQueue = 8;
constexpr std::size_t kHistoriesQueue = 8;
constexpr std::size_t kFilesQueue = 8;
constexpr std::size_t kSavesQueue = 4;
constexpr std::size_t kKamalQueue = 32;
constexpr std::size_t kSources = 8;

// The generator is per thread, so concurrent windows draw without a lock. The distribution
// includes both ends, hence `kSources - 1`: the draws are 0 to 7.
std::size_t random_source() {
  thread_local std::minstd_rand draw(std::random_device{}());
  return std::uniform_int_distribution<std::size_t>(0, kSources - 1)(draw);
}

} // namespace

ViewServices served_views(const boost::asio::any_io_executor &executor,
                          const boost::asio::any_io_executor &blocking, SessionHost &host) {
  ViewServices services;
  // Without a blocking executor the services stay default, searches included, even though those do
  // not run on it.
  if (!blocking) return services;
  services.files = files_blocks(executor, blocking);
  services.diffs = worktree_diffs(executor, blocking);
  services.histories = histories(executor, blocking);
  services.commits = commit_reader(executor);
  services.saves = SaveService{host.file_writes(), executor, blocking};
  services.searches = true;
  services.sources = SourcesService{executor, blocking};
  services.kamal = std::make_shared<KamalService>(KamalService{executor, blocking, {}});
  return services;
}

// `wake_` and `owner_` are declared before the queues and tables that are built from them, and
// that order must stay. `services_.saves` is moved into `writes_`, so nothing may read it from
// `services_` afterwards.
ConnectionViews::ConnectionViews(std::shared_ptr<SessionHost> host, ViewServices services,
                                 std::shared_ptr<core::async::Notify> wake,
                                 std::optional<repository::worker::Owner> owner)
    : host_(std::move(host)), services_(std::move(services)),
      wake_(wake ? std::move(wake) : std::make_shared<core::async::Notify>()),
      owner_(owner ? *owner : repository::worker::new_owner()), search_(kSearchQueue, wake_),
      diffs_queue_(kDiffsQueue, wake_), histories_queue_(kHistoriesQueue, wake_),
      files_queue_(kFilesQueue, wake_), saves_(kSavesQueue, wake_),
      writes_(std::move(services_.saves), saves_.sender, wake_),
      workflow_sources_(services_.sources, wake_, owner_),
      terraform_sources_(services_.sources, wake_, owner_), kamal_(kKamalQueue, wake_),
      kamal_blocks_(services_.kamal, kamal_.sender) {
  if (services_.searches) searches_.emplace(host_, search_.sender, wake_);
}

std::optional<ServerEvent>
ConnectionViews::open_limited(ViewTable &table, const ViewStarter &starter, std::uint32_t id,
                              ClientCommand opening, ViewSender<ServerEvent> &queue,
                              ServerEvent refusal, ServerEvent not_served) {
  table.close(id);
  if (!table.has_room()) return queued_or_reply(queue, std::move(refusal));
  // The slot is taken before the starter is looked at. With four diffs open, a fifth id is
  // refused, while reopening one of the four passes because its close came first.
  auto start = table.open(id, std::move(opening), queue, host_);
  if (!starter) return queued_or_reply(queue, std::move(not_served));
  starter(std::move(start));
  return std::nullopt;
}

std::optional<ServerEvent> ConnectionViews::queued_or_reply(const ViewSender<ServerEvent> &queue,
                                                            ServerEvent e) {
  // `e` is passed without a move, so that it can still be returned when the queue is full.
  if (queue.try_send(e) == core::async::SendStatus::Full) return e;
  return std::nullopt;
}

std::optional<ServerEvent> ConnectionViews::handle(ClientCommand c) {
  return std::visit(
      [this]<class C>(C &v) -> Reply {
        // The route is a compile-time constant, so the untaken branch is never instantiated and
        // commands routed elsewhere need no `serve` overload.
        if constexpr (core::shared::is_view_route(C::kRoute)) {
          return serve(std::move(v));
        } else {
          return std::nullopt;
        }
      },
      c.value);
}

std::optional<ServerEvent> ConnectionViews::take_kamal() {
  // Loops past stale events: stopping at the first would make this source look empty while a
  // current event waits behind it.
  while (auto pair = kamal_.receiver.try_recv()) {
    auto &[generation, e] = *pair;
    // Probes of a watch that was replaced or ended are stale.
    if (!kamal_blocks_.passes(generation, e)) continue;
    return std::move(e);
  }
  return std::nullopt;
}

std::optional<ServerEvent> ConnectionViews::take(std::size_t source) {
  switch (source) {
  case 0:
    if (auto e = search_.receiver.try_recv()) return e;
    return searches_ ? searches_->try_next() : std::nullopt;
  case 1: return diffs_queue_.receiver.try_recv();
  case 2: return histories_queue_.receiver.try_recv();
  case 3: return files_queue_.receiver.try_recv();
  case 4:
    // An overdue save is dropped here, on the window's own look, and its refusal goes ahead of the
    // save answers already queued.
    if (auto dropped = writes_.expired()) return std::move(*dropped);
    return saves_.receiver.try_recv();
  case 5: return workflow_sources_.try_next();
  case 6: return terraform_sources_.try_next();
  default: return take_kamal();
  }
}

std::optional<ServerEvent> ConnectionViews::try_next() {
  const std::size_t start = random_source();
  // Each source is looked at once, wrapping round: a start of 6 gives 6, 7, 0, 1 and on to 5.
  for (std::size_t i = 0; i < kSources; ++i) {
    if (auto e = take((start + i) % kSources)) return e;
  }
  return std::nullopt;
}

asio::awaitable<std::optional<ServerEvent>> ConnectionViews::next() {
  while (true) {
    // Looks before it waits, and again after each wake, since a wake may leave nothing to return,
    // as when the queued Kamal events were stale.
    if (auto e = try_next()) co_return e;
    if (!co_await wake_->notified()) co_return std::nullopt;
  }
}

} // namespace terminal_host::shared_server
