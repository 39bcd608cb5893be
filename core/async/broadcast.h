#pragma once
// Broadcast: every receiver sees every value sent after it subscribed, from a ring of `capacity`
// values. A receiver that falls further behind is told how many values it missed and continues
// with the oldest one still kept.
//
//   auto tx = core::async::Broadcast<Event>(64);
//   auto rx = tx.subscribe();
//   tx.send(e);
//   auto r = co_await rx.recv();   // r.kind: Value (r.value), Lagged (r.missed), Closed

#include <deque>
#include <memory>
#include <optional>

#include "core/async/signal.h"

namespace core::async {

template <class T> struct BroadcastResult {
  enum class Kind { Value, Lagged, Closed };
  Kind kind;
  std::optional<T> value;   // with Value
  std::uint64_t missed = 0; // with Lagged
};

namespace detail {
template <class T> struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  Signal signal;
  std::deque<T> ring;
  std::uint64_t head = 0; // sequence number of ring.front()
  std::uint64_t next = 0; // sequence number of the next value sent
  std::size_t capacity;
  bool closed = false;
};
} // namespace detail

template <class T> class BroadcastReceiver {
  using State = detail::BroadcastState<T>;
  using Result = BroadcastResult<T>;

public:
  // Never waits; nullopt when nothing new is there yet.
  std::optional<Result> try_recv() {
    std::lock_guard lock(state_->signal.mutex());
    return take_locked();
  }

  asio::awaitable<Result> recv() {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->signal.mutex());
        if (auto r = take_locked()) co_return std::move(*r);
      }
      if (!co_await state->signal.wait_async(
              [&] { return state->closed || state->next != position_; }))
        co_return Result{Result::Kind::Closed, std::nullopt, 0};
    }
  }

  Result blocking_recv() {
    std::unique_lock lock(state_->signal.mutex());
    state_->signal.wait(lock, [&] { return state_->closed || state_->next != position_; });
    return *take_locked();
  }

private:
  template <class U> friend class Broadcast;
  explicit BroadcastReceiver(std::shared_ptr<State> state) : state_(std::move(state)) {
    position_ = state_->next;
  }

  std::optional<Result> take_locked() {
    if (position_ < state_->head) {
      const std::uint64_t missed = state_->head - position_;
      position_ = state_->head;
      return Result{Result::Kind::Lagged, std::nullopt, missed};
    }
    if (position_ < state_->next) {
      const T& value = state_->ring[position_ - state_->head];
      ++position_;
      return Result{Result::Kind::Value, value, 0};
    }
    if (state_->closed) return Result{Result::Kind::Closed, std::nullopt, 0};
    return std::nullopt;
  }

  std::shared_ptr<State> state_;
  std::uint64_t position_ = 0;
};

// The sending side; receivers come from subscribe(). Destroying it (or close()) ends the stream
// once receivers have drained what was sent.
template <class T> class Broadcast {
  using State = detail::BroadcastState<T>;

public:
  explicit Broadcast(std::size_t capacity) : state_(std::make_shared<State>(capacity)) {}
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  ~Broadcast() { close(); }

  void send(T value) {
    {
      std::lock_guard lock(state_->signal.mutex());
      state_->ring.push_back(std::move(value));
      ++state_->next;
      if (state_->ring.size() > state_->capacity) {
        state_->ring.pop_front();
        ++state_->head;
      }
    }
    state_->signal.wake_all();
  }

  BroadcastReceiver<T> subscribe() {
    std::lock_guard lock(state_->signal.mutex());
    return BroadcastReceiver<T>(state_);
  }

  void close() {
    if (!state_) return;
    {
      std::lock_guard lock(state_->signal.mutex());
      state_->closed = true;
    }
    state_->signal.wake_all();
  }

private:
  std::shared_ptr<State> state_;
};

} // namespace core::async
