#include "core/async/signal.h"

#include <boost/asio/error.hpp>

#include <utility>

namespace core::async::detail {

void Signal::enqueue_locked(WaitHandler handler, asio::any_io_executor executor) {
  const std::uint64_t id = ++next_id_;
  auto slot = handler.get_cancellation_slot();
  if (slot.is_connected()) {
    slot.assign([this, id](asio::cancellation_type) { cancel_waiter(id); });
  }
  waiters_.emplace(id, Waiter{std::move(handler), std::move(executor)});
}

void Signal::cancel_waiter(std::uint64_t id) {
  decltype(waiters_)::node_type found;
  {
    std::lock_guard lock(mutex_);
    found = waiters_.extract(id);
  }
  // Already woken (or never queued): its completion is on its way.
  if (found.empty()) return;
  complete(std::move(found.mapped().handler), std::move(found.mapped().executor),
           asio::error::operation_aborted);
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
  decltype(waiters_) woken;
  {
    std::lock_guard lock(mutex_);
    woken.swap(waiters_);
  }
  cv_.notify_all();
  for (auto &[id, w] : woken) complete(std::move(w.handler), std::move(w.executor), {});
}

} // namespace core::async::detail
