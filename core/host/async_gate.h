#pragma once
// A counting gate for tasks: at most `permits` holders at once, waiters resume as permits come
// back. Holding is a `Pass`, returned when it is dropped (also when the holder is abandoned).

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <utility>

#include "core/async/queue.h"

namespace core::host {

class AsyncGate {
public:
  explicit AsyncGate(std::size_t permits) : tokens_(core::async::make_bounded<char>(permits)) {}

  class Pass {
  public:
    Pass(Pass &&other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Pass &operator=(Pass &&) = delete;
    ~Pass() {
      if (gate_ != nullptr) gate_->tokens_.second.try_recv();
    }

  private:
    friend class AsyncGate;
    explicit Pass(AsyncGate *gate) : gate_(gate) {}
    AsyncGate *gate_;
  };

  // Waits for a permit; none only when the wait was cancelled.
  boost::asio::awaitable<std::optional<Pass>> enter() {
    // A token in the queue is a permit held: the queue's room is the gate's room.
    if (!co_await tokens_.first.send('p')) co_return std::nullopt;
    co_return Pass(this);
  }

private:
  std::pair<core::async::QueueSender<char>, core::async::QueueReceiver<char>> tokens_;
};

} // namespace core::host
