#include "apps/server/terminal_host/sessions/activity.h"

#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace terminal_host::sessions {

namespace asio = boost::asio;

namespace {

bool coin() {
  thread_local std::minstd_rand generator(std::random_device{}());
  return (generator() & 1u) != 0;
}

} // namespace

ActivityStream::ActivityStream(std::uint64_t id, Viewer viewing,
                               std::optional<ClipboardReceiver> clipboard)
    : id_(id), viewing_(std::move(viewing)), clipboard_(std::move(clipboard)) {}

std::optional<Activity> ActivityStream::take_replica() {
  ReplicaReceiver &replica = viewing_->replica();
  if (pending_change_ || replica.has_changed()) {
    pending_change_ = false;
    replica.get_and_update();
    return Activity{Activity::Kind::Changed, nullptr};
  }
  if (replica.is_closed()) {
    finished_ = true; // the owner's replica ended: one last Changed
    return Activity{Activity::Kind::Changed, nullptr};
  }
  return std::nullopt;
}

std::optional<Activity> ActivityStream::take_clipboard() {
  if (pending_clipboard_) return std::exchange(pending_clipboard_, std::nullopt);
  while (clipboard_) {
    auto got = clipboard_->try_recv();
    if (!got) return std::nullopt;
    switch (got->kind) {
    case ClipboardResult::Kind::Value:
      return Activity{Activity::Kind::Clipboard, std::move(*got->value)};
    case ClipboardResult::Kind::Lagged:
      continue; // lost writes are skipped
    case ClipboardResult::Kind::Closed:
      clipboard_.reset();
    }
  }
  return std::nullopt;
}

std::optional<Activity> ActivityStream::ready() {
  if (coin()) {
    if (auto item = take_clipboard()) return item;
    return take_replica();
  }
  if (auto item = take_replica()) return item;
  return take_clipboard();
}

asio::awaitable<std::optional<std::pair<std::uint64_t, Activity>>> ActivityStream::next() {
  for (;;) {
    if (finished_) {
      viewing_.reset();
      clipboard_.reset();
      co_return std::nullopt;
    }
    if (auto item = ready()) co_return std::pair{id_, std::move(*item)};

    ReplicaReceiver &replica = viewing_->replica();
    if (!clipboard_) {
      if (co_await replica.changed()) pending_change_ = true;
      continue; // a false answer is the replica's end, seen by take_replica
    }
    // Both sources are waited for; the results of both are kept, so a clipboard write that
    // arrives together with a change is not lost with the cancelled wait.
    auto executor = co_await asio::this_coro::executor;
    auto waiting = asio::experimental::make_parallel_group(
                       asio::co_spawn(executor, replica.changed(), asio::deferred),
                       asio::co_spawn(executor, clipboard_->recv(), asio::deferred))
                       .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto results = co_await std::move(waiting);
    if (std::get<2>(results)) pending_change_ = true;
    auto &got = std::get<4>(results);
    if (got.kind == ClipboardResult::Kind::Value) {
      pending_clipboard_ = Activity{Activity::Kind::Clipboard, std::move(*got.value)};
    }
    // Lagged: skipped. Closed (or the cancelled wait): the next try_recv tells.
  }
}

} // namespace terminal_host::sessions
