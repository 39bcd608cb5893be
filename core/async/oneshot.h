#pragma once
// One-shot: a single value from one side to the other, e.g. the reply to one command.
//
//   auto [tx, rx] = core::async::make_oneshot<Reply>();
//   tx.send(reply);                     // false when the receiver is gone
//   std::optional<Reply> r = co_await rx.recv();   // nullopt when the sender went away unsent

#include <memory>
#include <optional>

#include "core/async/signal.h"

namespace core::async {

namespace detail {
template <class T> struct OneshotState {
  Signal signal;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
};
} // namespace detail

template <class T> class OneshotReceiver;

template <class T> class OneshotSender {
  using State = detail::OneshotState<T>;

public:
  OneshotSender(OneshotSender&&) = default;
  OneshotSender& operator=(OneshotSender&& other) {
    release();
    state_ = std::move(other.state_);
    return *this;
  }
  ~OneshotSender() { release(); }

  // Delivers the value; false when the receiver is already gone (the value is dropped).
  bool send(T value) {
    if (!state_) return false;
    bool delivered;
    {
      std::lock_guard lock(state_->signal.mutex());
      delivered = !state_->receiver_gone;
      if (delivered) state_->value.emplace(std::move(value));
      state_->sender_gone = true;
    }
    state_->signal.wake_all();
    state_.reset();
    return delivered;
  }
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->signal.mutex());
    return state_->receiver_gone;
  }

private:
  template <class U> friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotSender(std::shared_ptr<State> s) : state_(std::move(s)) {}
  void release() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->signal.mutex());
      state_->sender_gone = true;
    }
    state_->signal.wake_all();
    state_.reset();
  }
  std::shared_ptr<State> state_;
};

template <class T> class OneshotReceiver {
  using State = detail::OneshotState<T>;

public:
  OneshotReceiver(OneshotReceiver&&) = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) {
    release();
    state_ = std::move(other.state_);
    return *this;
  }
  ~OneshotReceiver() { release(); }

  asio::awaitable<std::optional<T>> recv() {
    auto state = state_;
    if (!state) co_return std::nullopt;
    if (!co_await state->signal.wait_async([&] { return state->sender_gone; }))
      co_return std::nullopt;
    std::lock_guard lock(state->signal.mutex());
    co_return std::exchange(state->value, std::nullopt);
  }
  // Waits until the value came or the sender went unsent, taking nothing (see recv_unless).
  // False when cancelled.
  asio::awaitable<bool> ready() {
    auto state = state_;
    if (!state) co_return true;
    co_return co_await state->signal.wait_async([&] { return state->sender_gone; });
  }
  // Whether nothing is left to receive: the sender went, and its value (if any) was taken.
  bool ended() const {
    if (!state_) return true;
    std::lock_guard lock(state_->signal.mutex());
    return state_->sender_gone && !state_->value;
  }
  std::optional<T> try_recv() {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->signal.mutex());
    return std::exchange(state_->value, std::nullopt);
  }
  std::optional<T> blocking_recv() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->signal.mutex());
    state_->signal.wait(lock, [&] { return state_->sender_gone; });
    return std::exchange(state_->value, std::nullopt);
  }

private:
  template <class U> friend std::pair<OneshotSender<U>, OneshotReceiver<U>> make_oneshot();
  explicit OneshotReceiver(std::shared_ptr<State> s) : state_(std::move(s)) {}
  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->signal.mutex());
    state_->receiver_gone = true;
  }
  std::shared_ptr<State> state_;
};

template <class T> std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

} // namespace core::async
