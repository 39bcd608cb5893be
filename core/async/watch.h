#pragma once
// Latest-value channel: a watched value with change notification. Receivers see the newest value,
// never a backlog: many quick updates while a receiver is busy arrive as one change.
//
//   auto [tx, rx] = core::async::make_watch<Catalog>(Catalog{});
//   tx.send(new_catalog);                  // any thread
//   while (co_await rx.changed()) use(rx.get());   // false once every sender is gone

#include <memory>
#include <utility>

#include "core/async/signal.h"

namespace core::async {

namespace detail {
template <class T> struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  Signal signal;
  T value;
  std::uint64_t version = 0;
  bool closed = false; // every sender is gone
};
} // namespace detail

template <class T> class WatchReceiver;

template <class T> class WatchSender {
public:
  // Replaces the value and notifies every receiver.
  void send(T value) const {
    {
      std::lock_guard lock(state_->signal.mutex());
      state_->value = std::move(value);
      ++state_->version;
    }
    state_->signal.wake_all();
  }
  // Calls `modify(T&)` under the lock; it returns whether it changed the value, and only then are
  // receivers notified.
  template <class F> bool send_if_modified(F&& modify) const {
    bool changed;
    {
      std::lock_guard lock(state_->signal.mutex());
      changed = modify(state_->value);
      if (changed) ++state_->version;
    }
    if (changed) state_->signal.wake_all();
    return changed;
  }
  T get() const {
    std::lock_guard lock(state_->signal.mutex());
    return state_->value;
  }
  // Calls `read(const T&)` under the lock: for large values, without a copy. Keep it short.
  template <class F> decltype(auto) borrow(F&& read) const {
    std::lock_guard lock(state_->signal.mutex());
    return read(static_cast<const T&>(state_->value));
  }
  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(state_); }

private:
  template <class U> friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state)
      : state_(std::move(state)), life_(new int(0), Closer{state_}) {}

  struct Closer {
    std::shared_ptr<detail::WatchState<T>> state;
    void operator()(int* p) const {
      delete p;
      {
        std::lock_guard lock(state->signal.mutex());
        state->closed = true;
      }
      state->signal.wake_all();
    }
  };

  std::shared_ptr<detail::WatchState<T>> state_;
  std::shared_ptr<int> life_; // shared by copies; the last one closes the channel
};

template <class T> class WatchReceiver {
public:
  // The newest value; does not mark it seen.
  T get() const {
    std::lock_guard lock(state_->signal.mutex());
    return state_->value;
  }
  // The newest value, marked seen.
  T get_and_update() {
    std::lock_guard lock(state_->signal.mutex());
    seen_ = state_->version;
    return state_->value;
  }
  template <class F> decltype(auto) borrow(F&& read) const {
    std::lock_guard lock(state_->signal.mutex());
    return read(static_cast<const T&>(state_->value));
  }
  bool has_changed() const {
    std::lock_guard lock(state_->signal.mutex());
    return state_->version != seen_;
  }
  bool is_closed() const {
    std::lock_guard lock(state_->signal.mutex());
    return state_->closed;
  }

  // Waits for a value newer than the last seen one and marks it seen. False when the senders are
  // gone with nothing newer, or when the wait was cancelled.
  asio::awaitable<bool> changed() {
    auto state = state_;
    const std::uint64_t seen = seen_;
    for (;;) {
      {
        std::lock_guard lock(state->signal.mutex());
        if (state->version != seen) {
          seen_ = state->version;
          co_return true;
        }
        if (state->closed) co_return false;
      }
      if (!co_await state->signal.wait_async(
              [&] { return state->version != seen || state->closed; }))
        co_return false;
    }
  }

  // Blocking form of changed() for plain threads.
  bool wait_changed() {
    std::unique_lock lock(state_->signal.mutex());
    state_->signal.wait(lock, [&] { return state_->version != seen_ || state_->closed; });
    if (state_->version == seen_) return false;
    seen_ = state_->version;
    return true;
  }
  template <class Rep, class Period> bool wait_changed_for(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lock(state_->signal.mutex());
    state_->signal.wait_until(lock, std::chrono::steady_clock::now() + d,
                              [&] { return state_->version != seen_ || state_->closed; });
    if (state_->version == seen_) return false;
    seen_ = state_->version;
    return true;
  }

private:
  friend class WatchSender<T>;
  template <class U> friend std::pair<WatchSender<U>, WatchReceiver<U>> make_watch(U);
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->signal.mutex());
    seen_ = state_->version;
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T> std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchSender<T> sender(state);
  WatchReceiver<T> receiver(state);
  return {std::move(sender), std::move(receiver)};
}

} // namespace core::async
