#include "core/async/signal.h"

#include <boost/asio/error.hpp>

#include <optional>

namespace core::async::detail {

void Signal::enqueue_locked(WaitHandler handler, asio::any_io_executor executor) {
  const std::uint64_t id = ++next_id_;
  auto slot = handler.get_cancellation_slot();
  if (slot.is_connected()) {
    slot.assign([this, id](asio::cancellation_type) { cancel_waiter(id); });
  }
  waiters_.push_back(Waiter{id, std::move(handler), std::move(executor)});
}

void Signal::cancel_waiter(std::uint64_t id) {
  std::optional<Waiter> found;
  {
    // The others are moved into a new list rather than shifted over the gap: assigning over a
    // type-erased handler that carries a cancellation slot recurses without end in this Asio
    // version, while moving one into new storage is sound.
    std::lock_guard lock(mutex_);
    std::deque<Waiter> kept;
    for (auto &waiter : waiters_) {
      if (waiter.id == id) {
        found.emplace(std::move(waiter));
      } else {
        kept.push_back(std::move(waiter));
      }
    }
    waiters_.swap(kept);
  }
  if (found) {
    complete(std::move(found->handler), std::move(found->executor),
             asio::error::operation_aborted);
  }
}

void Signal::complete(WaitHandler handler, asio::any_io_executor executor,
                      boost::system::error_code ec) {
  // Posted, never run inline inside the waker's call, to the waiter's own executor. The
  // cancellation slot is cleared there, since a slot may only be touched from its operation's
  // context.
  asio::post(executor, [handler = std::move(handler), ec]() mutable {
    handler.get_cancellation_slot().clear();
    std::move(handler)(ec);
  });
}

void Signal::wake_all() {
  std::deque<Waiter> woken;
  {
    std::lock_guard lock(mutex_);
    woken.swap(waiters_);
  }
  cv_.notify_all();
  for (auto& w : woken) complete(std::move(w.handler), std::move(w.executor), {});
}

} // namespace core::async::detail
