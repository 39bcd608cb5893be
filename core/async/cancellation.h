#pragma once
// Cancellation tokens: a cheap, copyable flag that tasks and threads can check or wait on.
// A child token is cancelled with its parent, and can also be cancelled alone.
//
//   core::async::CancellationToken stop;
//   co_await (work() || stop.cancelled());   // with awaitable operators
//   stop.cancel();                           // any thread

#include <memory>
#include <vector>

#include "core/async/signal.h"

namespace core::async {

class CancellationToken {
public:
  CancellationToken() : state_(std::make_shared<State>()) {}

  void cancel() const { cancel_state(state_); }

  // The same token: copies of one token are equal, a child is not its parent.
  bool operator==(const CancellationToken &other) const = default;

  bool is_cancelled() const {
    std::lock_guard lock(state_->signal.mutex());
    return state_->cancelled;
  }

  // Completes once cancelled (or when this wait itself is cancelled).
  asio::awaitable<void> cancelled() const {
    auto state = state_;
    co_await state->signal.wait_async([&] { return state->cancelled; });
  }

  // Blocks until cancelled or the time passes; true when cancelled.
  template <class Rep, class Period> bool wait_for(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lock(state_->signal.mutex());
    return state_->signal.wait_until(lock, std::chrono::steady_clock::now() + d,
                                     [&] { return state_->cancelled; });
  }

  CancellationToken child() const {
    CancellationToken child;
    bool cancelled;
    {
      std::lock_guard lock(state_->signal.mutex());
      cancelled = state_->cancelled;
      if (!cancelled) {
        // Children that died uncancelled would otherwise pile up under a long-lived parent.
        auto& children = state_->children;
        if (children.size() % 64 == 63) {
          std::erase_if(children, [](const auto& weak) { return weak.expired(); });
        }
        children.push_back(child.state_);
      }
    }
    if (cancelled) child.cancel();
    return child;
  }

private:
  struct State {
    detail::Signal signal;
    bool cancelled = false;
    std::vector<std::weak_ptr<State>> children;
  };

  static void cancel_state(const std::shared_ptr<State>& state) {
    std::vector<std::weak_ptr<State>> children;
    {
      std::lock_guard lock(state->signal.mutex());
      if (state->cancelled) return;
      state->cancelled = true;
      children.swap(state->children);
    }
    state->signal.wake_all();
    for (auto& weak : children) {
      if (auto child = weak.lock()) cancel_state(child);
    }
  }

  std::shared_ptr<State> state_;
};

} // namespace core::async
