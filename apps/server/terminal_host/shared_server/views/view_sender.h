#pragma once
// The sending end of one of a window's view queues. Every send also wakes the window's one wait
// over all its queues, so that wait only ever looks at queues without waiting on them (a wait on
// several queues at once could take an event from one and lose it when another wins).

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "core/async/notify.h"
#include "core/async/queue.h"

namespace terminal_host::shared_server {

template <class T> class ViewSender {
public:
  ViewSender(core::async::QueueSender<T> queue, std::shared_ptr<core::async::Notify> wake)
      : queue_(std::move(queue)), wake_(std::move(wake)) {}

  // Waits for room; false (the item dropped) once the window's views are gone.
  boost::asio::awaitable<bool> send(T item) const {
    const bool sent = co_await queue_.send(std::move(item));
    if (sent) wake_->notify_one();
    co_return sent;
  }
  // The same from a blocking thread.
  bool blocking_send(T item) const {
    const bool sent = queue_.blocking_send(std::move(item));
    if (sent) wake_->notify_one();
    return sent;
  }
  // Never waits: on a full or closed queue the item stays with the caller (an rvalue is dropped).
  core::async::SendStatus try_send(T &item) const {
    const auto status = queue_.try_send(item);
    if (status == core::async::SendStatus::Sent) wake_->notify_one();
    return status;
  }
  core::async::SendStatus try_send(T &&item) const { return try_send(item); }

private:
  core::async::QueueSender<T> queue_;
  std::shared_ptr<core::async::Notify> wake_;
};

// A queue of a window's views: the receiving end and the sender that the views keep, so the queue
// never closes while the views exist.
template <class T> struct ViewQueue {
  ViewQueue(std::size_t capacity, const std::shared_ptr<core::async::Notify> &wake)
      : ViewQueue(core::async::make_bounded<T>(capacity), wake) {}
  ViewSender<T> sender;
  core::async::QueueReceiver<T> receiver;

private:
  ViewQueue(std::pair<core::async::QueueSender<T>, core::async::QueueReceiver<T>> ends,
            const std::shared_ptr<core::async::Notify> &wake)
      : sender(std::move(ends.first), wake), receiver(std::move(ends.second)) {}
};

} // namespace terminal_host::shared_server
