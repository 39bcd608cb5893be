#pragma once
// Multi-producer, multi-consumer queues. A bounded queue applies back-pressure: send() waits
// for room. Use bounded queues wherever a client or a terminal can fill them, unbounded ones for
// internal jobs.
//
//   auto [tx, rx] = core::async::make_bounded<Command>(128);
//   co_await tx.send(cmd);                 // false once every receiver is gone or closed
//   while (auto cmd = co_await rx.recv())  // nullopt once every sender is gone and it is empty
//
// Every operation also has a try_ form and a blocking_ form for plain threads.

#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/async/signal.h"

namespace core::async {

enum class SendStatus { Sent, Full, Closed };

namespace detail {
template <class T> struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}
  Signal signal;
  std::deque<T> items;
  std::size_t capacity;
  bool receivers_gone = false; // or closed by a receiver: no more sends
  bool senders_gone = false;

  bool can_send() const { return receivers_gone || items.size() < capacity; }
  bool can_recv() const { return !items.empty() || senders_gone; }
};

// Runs `on_last` when the last copy of a handle goes away.
template <class State, bool State::*Flag> struct LastHandle {
  std::shared_ptr<State> state;
  void operator()(int* p) const {
    delete p;
    {
      std::lock_guard lock(state->signal.mutex());
      (*state).*Flag = true;
    }
    state->signal.wake_all();
  }
};
} // namespace detail

template <class T> class QueueReceiver;

template <class T> class QueueSender {
  using State = detail::QueueState<T>;

public:
  // Waits for room; false (the value dropped) when the queue is closed or the wait cancelled.
  asio::awaitable<bool> send(T value) const {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->signal.mutex());
        if (state->receivers_gone) co_return false;
        if (state->items.size() < state->capacity) {
          state->items.push_back(std::move(value));
          break;
        }
      }
      if (!co_await state->signal.wait_async([&] { return state->can_send(); })) co_return false;
    }
    state->signal.wake_all();
    co_return true;
  }

  // Never waits. On Full or Closed the value is left in `value`.
  SendStatus try_send(T& value) const {
    {
      std::lock_guard lock(state_->signal.mutex());
      if (state_->receivers_gone) return SendStatus::Closed;
      if (state_->items.size() >= state_->capacity) return SendStatus::Full;
      state_->items.push_back(std::move(value));
    }
    state_->signal.wake_all();
    return SendStatus::Sent;
  }
  SendStatus try_send(T&& value) const { return try_send(value); }

  bool blocking_send(T value) const {
    {
      std::unique_lock lock(state_->signal.mutex());
      state_->signal.wait(lock, [&] { return state_->can_send(); });
      if (state_->receivers_gone) return false;
      state_->items.push_back(std::move(value));
    }
    state_->signal.wake_all();
    return true;
  }

  bool is_closed() const {
    std::lock_guard lock(state_->signal.mutex());
    return state_->receivers_gone;
  }

private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(std::size_t);
  explicit QueueSender(std::shared_ptr<State> state)
      : state_(state), life_(new int(0), detail::LastHandle<State, &State::senders_gone>{state}) {}

  std::shared_ptr<State> state_;
  std::shared_ptr<int> life_;
};

template <class T> class QueueReceiver {
  using State = detail::QueueState<T>;

public:
  // The next item; nullopt when every sender is gone and the queue is empty, or when cancelled.
  asio::awaitable<std::optional<T>> recv() {
    auto state = state_;
    for (;;) {
      if (auto item = try_recv()) co_return item;
      {
        std::lock_guard lock(state->signal.mutex());
        if (state->senders_gone && state->items.empty()) co_return std::nullopt;
      }
      if (!co_await state->signal.wait_async([&] { return state->can_recv(); }))
        co_return std::nullopt;
    }
  }

  // Waits until an item is queued or every sender is gone, taking nothing. False when cancelled.
  // A receive raced against a stop is recv_unless (recv_unless.h), which is built on it.
  asio::awaitable<bool> ready() {
    auto state = state_;
    co_return co_await state->signal.wait_async([&] { return state->can_recv(); });
  }

  // Whether every sender is gone and nothing is left to receive.
  bool ended() const {
    std::lock_guard lock(state_->signal.mutex());
    return state_->senders_gone && state_->items.empty();
  }

  std::optional<T> try_recv() {
    std::optional<T> item;
    {
      std::lock_guard lock(state_->signal.mutex());
      if (state_->items.empty()) return std::nullopt;
      item.emplace(std::move(state_->items.front()));
      state_->items.pop_front();
    }
    state_->signal.wake_all(); // room for a waiting sender
    return item;
  }

  std::optional<T> blocking_recv() {
    {
      std::unique_lock lock(state_->signal.mutex());
      state_->signal.wait(lock, [&] { return state_->can_recv(); });
    }
    return try_recv();
  }
  template <class Rep, class Period>
  std::optional<T> blocking_recv_for(std::chrono::duration<Rep, Period> d) {
    {
      std::unique_lock lock(state_->signal.mutex());
      state_->signal.wait_until(lock, std::chrono::steady_clock::now() + d,
                                [&] { return state_->can_recv(); });
    }
    return try_recv();
  }

  // Refuses further sends; items already queued can still be received.
  void close() {
    {
      std::lock_guard lock(state_->signal.mutex());
      state_->receivers_gone = true;
    }
    state_->signal.wake_all();
  }

  std::size_t size() const {
    std::lock_guard lock(state_->signal.mutex());
    return state_->items.size();
  }

  // Copies of the items queued now, oldest first; the queue keeps them.
  std::vector<T> peek_all() const {
    std::lock_guard lock(state_->signal.mutex());
    return std::vector<T>(state_->items.begin(), state_->items.end());
  }

private:
  template <class U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(std::size_t);
  explicit QueueReceiver(std::shared_ptr<State> state)
      : state_(state),
        life_(new int(0), detail::LastHandle<State, &State::receivers_gone>{state}) {}

  std::shared_ptr<State> state_;
  std::shared_ptr<int> life_;
};

template <class T> std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}
template <class T> std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded(std::size_t capacity) {
  return make_queue<T>(capacity == 0 ? 1 : capacity);
}
template <class T> std::pair<QueueSender<T>, QueueReceiver<T>> make_unbounded() {
  return make_queue<T>(std::numeric_limits<std::size_t>::max());
}

} // namespace core::async
