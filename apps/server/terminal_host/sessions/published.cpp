/*
 * Shares lazily made frames and one history tail among callers that want the same publication,
 * under two separate mutexes. A lookup hands out shared pointers, so forgetting or releasing an
 * entry only drops the cache's own reference, and the next request makes a new one. Release runs
 * at once or about a second later on an executor.
 */
#include "apps/server/terminal_host/sessions/published.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "apps/server/terminal_host/sessions/session_shared.h"

namespace terminal_host::sessions {

namespace asio = boost::asio;

namespace published {

std::shared_ptr<FramedOnce> Caches::frame_for(std::optional<std::uint64_t> base, bool flag) const {
  // Without a base the flag has no meaning: (none, true) and (none, false) both get the full
  // frame.
  const bool effective = base && flag;
  std::lock_guard lock(frames_mutex_);
  if (!base) {
    if (!full_.frame) full_.frame = std::make_shared<FramedOnce>();
    return full_.frame;
  }
  for (Slot &slot : keyed_) {
    if (slot.frame && slot.base == base && slot.flag == effective) return slot.frame;
  }
  // Forgetting leaves holes, so a free slot is taken only after every slot was checked for a
  // match; otherwise one key could fill two.
  for (Slot &slot : keyed_) {
    if (!slot.frame) {
      slot = Slot{base, effective, std::make_shared<FramedOnce>()};
      return slot.frame;
    }
  }
  return nullptr; // a fifth base goes unshared rather than evicting one
}

void Caches::forget_frame(std::optional<std::uint64_t> base, bool flag) const {
  std::lock_guard lock(frames_mutex_);
  if (!base) {
    full_ = Slot{};
    return;
  }
  for (Slot &slot : keyed_) {
    if (slot.frame && slot.base == base && slot.flag == flag) slot = Slot{};
  }
}

std::optional<Tail> Caches::tail(const core::terminal::TerminalSnapshot &snapshot) const {
  const auto &cut = snapshot.history_cut;
  // Ruling out tail < rows first keeps the subtraction from going below zero.
  if (!cut || !snapshot.checkpoint || cut->tail < cut->rows ||
      cut->tail - cut->rows < kTailThreshold) {
    return std::nullopt;
  }
  std::lock_guard lock(tail_mutex_);
  // The snapshot is not compared with a tail already held, so callers must pass the same one until
  // forget_tail.
  if (!tail_) {
    tail_ = Tail{std::make_shared<const std::string>(cut->tail_of(*snapshot.checkpoint)),
                 {std::make_shared<FramedOnce>(), std::make_shared<FramedOnce>()}};
  }
  return tail_;
}

void Caches::forget_tail() const {
  std::lock_guard lock(tail_mutex_);
  tail_.reset();
}

void release_now(const Caches &caches) {
  {
    std::lock_guard lock(caches.frames_mutex_);
    caches.keyed_ = {};
    caches.full_ = {};
  }
  caches.forget_tail();
}

void release_later(const std::shared_ptr<const Published> &published, asio::any_io_executor executor) {
  // Calls made while a release is pending return here, so a burst starts one timer.
  if (published->caches.release_pending.exchange(true)) return;
  std::weak_ptr<const Published> weak = published;
  asio::co_spawn(
      executor,
      [](std::weak_ptr<const Published> weak) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(1));
        co_await timer.async_wait(asio::use_awaitable);
        // A weak reference only: the delayed release never keeps a publication alive.
        if (auto alive = weak.lock()) {
          release_now(alive->caches);
          alive->caches.release_pending.store(false);
        }
      }(std::move(weak)),
      asio::detached);
}

} // namespace published
} // namespace terminal_host::sessions
