/*
 * Keeps terminal replicas on a few detached threads and passes requests to them through bounded
 * queues. While a terminal stays routed to one thread, its requests run there one at a time, and a
 * Replicas object is used by its own thread alone. Callers pick the queue under the pool's mutex
 * and do not wait for room in it; results come back over one-shot channels. The threads hold only
 * a weak pointer to the pool, so its end closes the queues and stops them.
 */
#include "terminal-engine/replica_worker.h"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "core/async/queue.h"

namespace terminal_engine {

namespace {

namespace event = core::shared::event;
using core::shared::ServerEvent;
using Sender = core::async::QueueSender<ReplicaRequest>;
using Receiver = core::async::QueueReceiver<ReplicaRequest>;

constexpr std::size_t kQueuedRequests = 32;
constexpr std::size_t kMaxThreads = 4;
constexpr std::size_t kStackBytes = 2u << 20;
constexpr std::string_view kStoppedOrFull = "Ghostty replica worker stopped or full";

std::uint64_t saturating_next(std::uint64_t v) {
  return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

// Starts a detached thread with its own name and a 2 MiB stack.
core::Status start_thread(std::string name, std::function<void()> body) {
  struct Start {
    std::string name;
    std::function<void()> body;
  };
  // Lives on the heap because the caller may return before the new thread runs. Once
  // pthread_create() succeeds, the thread owns it.
  auto* start = new Start{std::move(name), std::move(body)};
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, kStackBytes);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t id;
  const int err = ::pthread_create(
      &id, &attr,
      [](void* raw) -> void* {
        std::unique_ptr<Start> self(static_cast<Start*>(raw));
        ::pthread_setname_np(::pthread_self(), self->name.c_str());
        self->body();
        return nullptr;
      },
      start);
  ::pthread_attr_destroy(&attr);
  // pthread_create() returns its error number and does not set errno. No thread took the start
  // data, so it is freed here.
  if (err != 0) {
    delete start;
    return core::Error::from_errno(err).context("start a replica worker thread");
  }
  return core::ok();
}

void handle(Replicas& replicas, ReplicaRequest& request) {
  std::visit(
      [&](auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, ReplicaRequest::SetTheme>) {
          r.reply.send(replicas.set_theme(r.theme));
        } else if constexpr (std::is_same_v<R, ReplicaRequest::Event>) {
          r.reply.send(replicas.process(std::move(*r.event)));
        } else if constexpr (std::is_same_v<R, ReplicaRequest::Input>) {
          r.reply.send(replicas.input(r.terminal_id, r.event));
        } else if constexpr (std::is_same_v<R, ReplicaRequest::Forget>) {
          replicas.forget(r.terminal_id);
          r.done.send(true);
        } else {
          // Takes every remaining alternative, so a new request type needs its own branch above.
          r.reply.send(replicas.set_view_size(r.terminal_id, r.size));
        }
      },
      request.value);
}

} // namespace

// Has to live in a shared_ptr before spawn() is called, because the threads get their weak pointer
// from weak_from_this(). The limits have shared ownership of their own, so a thread can still use
// them after the pool is gone.
struct ReplicaWorker::Pool : std::enable_shared_from_this<Pool> {
  std::shared_ptr<LimitCounts> limits = std::make_shared<LimitCounts>();
  std::mutex mutex;
  // Guarded by the mutex.
  std::optional<std::pair<TerminalTheme, std::uint64_t>> theme;
  std::vector<Sender> senders;
  // Maps a terminal id to its index in senders.
  std::map<std::uint64_t, std::size_t> routes;
  std::uint64_t next = 0;

  // Starts the thread of an index, in place of one that ended.
  core::Result<Sender> spawn(std::size_t index);
  core::Result<Sender> sender_for(std::uint64_t terminal_id);
  // A thread that ended gives its terminals back: they are routed afresh.
  void thread_ended(std::size_t index);
};

// Must be called with the mutex held, as it reads the theme.
core::Result<Sender> ReplicaWorker::Pool::spawn(std::size_t index) {
  auto [tx, rx] = core::async::make_bounded<ReplicaRequest>(kQueuedRequests);
  std::optional<TerminalTheme> start_theme;
  std::uint64_t generation = 0;
  if (theme) std::tie(start_theme, generation) = *theme;
  // A shared pointer to the pool captured here would keep its senders alive, and the thread would
  // never see its queue close.
  auto body = [index, rx = std::move(rx), weak = weak_from_this(), limits = limits, start_theme,
               generation]() mutable {
    {
      // The replicas live in this inner block, so they are destroyed before thread_ended() gives
      // their terminals back.
      Replicas replicas(limits, start_theme, generation);
      while (true) {
        auto wait = replicas.idle_maintenance();
        if (!wait.ok()) {
          std::fprintf(stderr, "terminal replica maintenance failed: %s\n",
                       wait.error().joined(": ").c_str());
          break;
        }
        // Without a time limit the thread sleeps until a request comes or the senders are gone;
        // with one it also wakes to run idle_maintenance() again.
        std::optional<ReplicaRequest> request =
            *wait ? rx.blocking_recv_for(**wait) : rx.blocking_recv();
        if (!request) {
          // Timed out, or every sender went with the pool.
          if (!*wait || weak.expired()) break;
          continue;
        }
        handle(replicas, *request);
      }
      // No more sends from here on; what is still queued is dropped, so its replies fail.
      rx.close();
      while (rx.try_recv()) {
      }
    }
    if (auto pool = weak.lock()) pool->thread_ended(index);
  };
  TRY(start_thread("ghostty-copy-" + std::to_string(index), std::move(body)));
  return tx;
}

// Takes the mutex itself, so it must not be called with the mutex held.
void ReplicaWorker::Pool::thread_ended(std::size_t index) {
  std::lock_guard lock(mutex);
  std::erase_if(routes, [&](const auto& route) { return route.second == index; });
}

// Needs the mutex held. It returns a copy of the sender, so the caller can queue after unlocking.
core::Result<Sender> ReplicaWorker::Pool::sender_for(std::uint64_t terminal_id) {
  std::size_t index = 0;
  if (auto it = routes.find(terminal_id); it != routes.end()) {
    index = it->second;
  } else {
    // With four threads, new terminals get 0, 1, 2, 3 and then 0 again.
    if (next > 0) index = next % ReplicaWorker::size();
    next = saturating_next(next);
    routes.emplace(terminal_id, index);
  }
  // Threads start in index order as the round robin first reaches them; a thread that ended is
  // replaced (its terminals were given back).
  while (senders.size() <= index)
    senders.push_back(TRY(spawn(senders.size())));
  if (senders[index].is_closed()) senders[index] = TRY(spawn(index));
  return senders[index];
}

core::Result<ReplicaWorker> ReplicaWorker::create() {
  auto pool = std::make_shared<Pool>();
  std::lock_guard lock(pool->mutex);
  // The first thread starts now, so a failure to start it shows at creation; the others start on
  // demand.
  pool->senders.push_back(TRY(pool->spawn(0)));
  return ReplicaWorker(std::move(pool));
}

std::size_t ReplicaWorker::size() {
  static const std::size_t threads = [] {
    const unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency() may return 0 when the count is unknown, which gives 1 thread; 16
    // gives 4.
    return std::clamp<std::size_t>(n == 0 ? 1 : n, 1, kMaxThreads);
  }();
  return threads;
}

std::size_t ReplicaWorker::threads_started() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->senders.size();
}

const LimitCounts& ReplicaWorker::limits() const { return *pool_->limits; }

core::Status ReplicaWorker::send(std::uint64_t terminal_id, ReplicaRequest request) {
  core::Result<Sender> sender = [&] {
    // Only the routing, which may start a thread, needs the lock; the request is queued after it
    // is released.
    std::lock_guard lock(pool_->mutex);
    return pool_->sender_for(terminal_id);
  }();
  if (!sender.ok()) return std::move(sender).error();
  // Dropped on failure: its reply channel then reads as failed.
  if (sender->try_send(request) != core::async::SendStatus::Sent)
    return core::Error(std::string(kStoppedOrFull));
  return core::ok();
}

core::Status
ReplicaWorker::dispatch(ServerEvent e,
                        core::async::OneshotSender<core::Result<ServerEvent>> reply) {
  // The id is read before the event is moved into the request. An event of another type is refused
  // before it is routed.
  std::uint64_t id = 0;
  const bool closed = std::holds_alternative<event::Closed>(e.value);
  if (const auto* replica = std::get_if<event::Replica>(&e.value)) {
    id = (*replica->value).metadata.session_id;
  } else if (const auto* detached = std::get_if<event::Detached>(&e.value)) {
    id = detached->session_id;
  } else if (closed) {
    id = std::get<event::Closed>(e.value).session_id;
  } else {
    return core::Error("the event changes no copy");
  }
  core::Result<Sender> sender = [&] {
    std::lock_guard lock(pool_->mutex);
    // The sender copied here still takes the Closed event to the old thread after the route is
    // erased.
    auto routed = pool_->sender_for(id);
    // A later terminal with the same id is routed afresh.
    if (routed.ok() && closed) pool_->routes.erase(id);
    return routed;
  }();
  if (!sender.ok()) return std::move(sender).error();
  ReplicaRequest request{
      ReplicaRequest::Event{std::make_unique<ServerEvent>(std::move(e)), std::move(reply)}};
  if (sender->try_send(request) != core::async::SendStatus::Sent)
    return core::Error(std::string(kStoppedOrFull));
  return core::ok();
}

boost::asio::awaitable<core::Result<std::vector<TerminalSnapshot>>>
ReplicaWorker::set_theme(TerminalTheme theme) {
  using Reply = core::Result<std::vector<TerminalSnapshot>>;
  std::vector<core::async::OneshotReceiver<Reply>> replies;
  {
    // Queued under the lock, so that two theme changes reach every thread in the same order.
    std::lock_guard lock(pool_->mutex);
    auto& stored = pool_->theme;
    // Setting the current theme again queues nothing and returns no snapshots.
    if (stored && stored->first == theme) co_return std::vector<TerminalSnapshot>();
    // The first theme gets generation 1, as a thread started without a theme has 0; the next
    // change gets 2.
    stored = std::pair{theme, stored ? saturating_next(stored->second) : 1};
    // Threads not started yet are left out, as spawn() hands them the stored theme.
    for (const Sender& sender : pool_->senders) {
      auto [tx, rx] = core::async::make_oneshot<Reply>();
      ReplicaRequest request{ReplicaRequest::SetTheme{theme, std::move(tx)}};
      const auto status = sender.try_send(request);
      // A thread that ended holds no replicas; its successor starts with the stored theme.
      if (status == core::async::SendStatus::Closed) continue;
      if (status != core::async::SendStatus::Sent) co_return core::Error(std::string(kStoppedOrFull));
      replies.push_back(std::move(rx));
    }
  }
  std::vector<TerminalSnapshot> out;
  for (auto& rx : replies) {
    // The lock's block has ended by now: the coroutine may resume on another thread, and a
    // std::mutex must be unlocked by the thread that locked it.
    std::optional<Reply> reply = co_await rx.recv();
    if (!reply) co_return core::Error("Ghostty replica worker stopped");
    if (!reply->ok()) co_return std::move(*reply).error();
    std::move((*reply)->begin(), (*reply)->end(), std::back_inserter(out));
  }
  // The replies were joined in thread order; sorting by session id hides how the terminals were
  // spread over the threads.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.session_id < b.session_id;
  });
  co_return out;
}

} // namespace terminal_engine
