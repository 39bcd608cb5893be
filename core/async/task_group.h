#pragma once
// TaskGroup: host-wide tasks of one kind that outlive whoever started them, ended together when
// the host stops. Ending tells every member task made so far (a task made later runs as usual);
// a host waits until every member's frame is gone before it lets go of the executors they post
// their work to.
//
//   static const core::async::TaskGroup TASKS;
//   asio::co_spawn(ex, task(args, TASKS.join()), asio::detached);  // the member lives in the frame
//   ... in the task: wait on `member.ended()` beside its other waits; before every post to the
//   ... blocking executor, `if (member.ending()) co_return;`
//   TASKS.end_all(); co_await TASKS.all_ended();
//
// A member handed to the coroutine as an argument is let go with its frame, also when the frame is
// destroyed before it ever ran.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/async/watch.h"

namespace core::async {

namespace detail {
// Waits until the group's end count moves past `joined_at`; false when the wait is cancelled.
// (A free coroutine taking its arguments by value: GCC 12 traps in the member form.)
inline asio::awaitable<bool> group_ended(WatchReceiver<std::uint64_t> ends, std::uint64_t joined_at) {
  while (ends.get_and_update() == joined_at) {
    const bool changed = co_await ends.changed();
    if (!changed) co_return false;
  }
  co_return true;
}

inline asio::awaitable<void> group_drained(WatchReceiver<std::size_t> running) {
  while (running.get_and_update() > 0) {
    const bool changed = co_await running.changed();
    if (!changed) co_return;
  }
}
} // namespace detail

class TaskGroup {
  struct State {
    WatchSender<std::uint64_t> ends = make_watch<std::uint64_t>(0).first;
    WatchSender<std::size_t> running = make_watch<std::size_t>(0).first;
  };

public:
  class Member {
  public:
    // True once the group was ended after this member joined.
    bool ending() const { return ends_.get() != joined_at_; }
    // Completes when the group is ended (true), or when the wait is cancelled (false).
    asio::awaitable<bool> ended() const { return detail::group_ended(ends_, joined_at_); }
    // A member for a helper task of this one: counted on its own, ended with this one.
    Member share() const { return Member(state_, ends_, joined_at_); }

  private:
    friend class TaskGroup;
    Member(std::shared_ptr<State> state, WatchReceiver<std::uint64_t> ends, std::uint64_t joined_at)
        : state_(std::move(state)), ends_(std::move(ends)), joined_at_(joined_at),
          count_(state_.get(), [state = state_](State*) {
            state->running.send_if_modified([](std::size_t& n) { return --n, true; });
          }) {
      state_->running.send_if_modified([](std::size_t& n) { return ++n, true; });
    }
    std::shared_ptr<State> state_;
    WatchReceiver<std::uint64_t> ends_;
    std::uint64_t joined_at_;
    std::shared_ptr<State> count_; // its last copy going counts the task out
  };

  Member join() const {
    auto ends = state_->ends.subscribe();
    const std::uint64_t at = ends.get();
    return Member(state_, std::move(ends), at);
  }

  // Ends every member task made so far.
  void end_all() const {
    state_->ends.send_if_modified([](std::uint64_t& n) { return ++n, true; });
  }

  // Member tasks whose frame has not gone.
  std::size_t running() const { return state_->running.get(); }

  // Completes once no member task's frame is left.
  asio::awaitable<void> all_ended() const { return detail::group_drained(state_->running.subscribe()); }

private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace core::async
