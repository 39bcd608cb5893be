#pragma once
// Counts live tasks so that a stop can wait until none is left: a task holds an `Entry` for its
// life; `idle` completes once no entry is held.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

#include "core/async/signal.h"

namespace gateway::http {

class TaskTracker {
  struct State {
    core::async::detail::Signal signal;
    std::size_t live = 0;
  };

public:
  class Entry {
  public:
    explicit Entry(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Entry(Entry &&) = default;
    Entry &operator=(Entry &&) = default;
    ~Entry() {
      if (!state_) return;
      {
        std::lock_guard lock(state_->signal.mutex());
        --state_->live;
      }
      state_->signal.wake_all();
    }

  private:
    std::shared_ptr<State> state_;
  };

  Entry enter() const {
    std::lock_guard lock(state_->signal.mutex());
    ++state_->live;
    return Entry(state_);
  }

  std::size_t live() const {
    std::lock_guard lock(state_->signal.mutex());
    return state_->live;
  }

  // Completes once no task is live (at once when none is), or when this wait is cancelled. A
  // wake only says "look again": one task of several ending wakes it too.
  boost::asio::awaitable<void> idle() const {
    auto state = state_;
    const auto none = [&] { return state->live == 0; };
    for (;;) {
      {
        std::lock_guard lock(state->signal.mutex());
        if (none()) co_return;
      }
      if (!co_await state->signal.wait_async(none)) co_return;
    }
  }

private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace gateway::http
