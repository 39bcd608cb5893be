// The connection writer's terminal output: when the terminals a client follows are turned into
// replica frames, and how fast. Ordinary output is batched into at most one flush per kFlushPace;
// the echo of the client's own typing and terminals awaiting their first snapshot are flushed at
// once; deferred history rests wait until commands have been quiet for kRestsQuiet.

#include <utility>
#include <vector>

#include "apps/server/terminal_host/shared_server/writer_loop.h"
#include "core/events/session_events.h"

namespace terminal_host::shared_server {

namespace asio = boost::asio;
namespace event = core::shared::event;

void WriterLoop::after_command(std::optional<std::uint64_t> typed) {
  if (!subscriptions_.awaiting.empty() && flush_at_) flush_at_ = Clock::now();
  if (typed) {
    echo_.reset();
    if (const auto *replica = subscriptions_.replica(*typed)) {
      echo_ = Echo::after_input(*replica, host_.input_counts(*typed), *typed);
    }
  }
  if (echo_ && !subscriptions_.contains(echo_->terminal())) echo_.reset();
}

void WriterLoop::report_subscriptions() {
  host_.registry().set_blocks(setup_.client_id, subscriptions_.ids());
}

// --- activity

bool WriterLoop::activity_enabled() const { return !flush_at_; }

asio::awaitable<core::Result<bool>> WriterLoop::poll_activity() {
  if (!subscriptions_.has_activity()) co_return false;
  subscriptions_.gather();
  // Clipboard writes go out at once; changes wait for the next flush.
  const auto writes = std::exchange(subscriptions_.clipboard, {});
  for (const auto &[terminal, write] : writes)
    CO_TRY_AWAIT(send_clipboard(terminal, write));
  if (!subscriptions_.changed.empty()) {
    const auto now = Clock::now();
    flush_at_ = subscriptions_.awaiting.empty() ? std::max(now, next_flush_) : now;
  }
  co_return true;
}

// --- the echo of typed input

bool WriterLoop::echo_enabled() const { return echo_.has_value(); }

asio::awaitable<core::Result<bool>> WriterLoop::poll_echo() {
  if (!echo_->published()) co_return false;
  // The echo's terminal goes out with this flush even when its watcher has not yet reported the
  // change: found by a later report, it would wait for the flush pace.
  subscriptions_.changed.insert(echo_->terminal());
  echo_.reset();
  flush_at_ = Clock::now();
  co_return true;
}

// --- flushes

bool WriterLoop::flush_enabled() const { return flush_at_ && !pending(); }

asio::awaitable<core::Result<bool>> WriterLoop::poll_flush() {
  if (Clock::now() < *flush_at_) co_return false;
  CO_TRY_AWAIT(flush_snapshots());
  co_return true;
}

asio::awaitable<core::Status> WriterLoop::flush_snapshots() {
  const auto started = Clock::now();
  flush_at_.reset();
  next_flush_ = started + kFlushPace;
  subscriptions_.gather();
  std::vector<std::uint64_t> closed;
  for (const std::uint64_t id : std::exchange(subscriptions_.changed, {})) {
    auto *replica = subscriptions_.replica(id);
    // A terminal just subscribed gets its first frames after its command's answers.
    if (!replica || subscriptions_.is_new(id)) continue;
    if (replica->is_closed()) {
      // The owner is gone: its last state when it exited with one, then Closed, once.
      const auto last = replica->get_and_update();
      if (has_snapshot(last) && last->snapshot->exited) {
        CO_TRY_AWAIT(writer_.send_snapshot(last));
      }
      closed.push_back(id);
      continue;
    }
    if (!replica->has_changed()) continue;
    const auto published = replica->get_and_update();
    if (!has_snapshot(published)) continue;
    CO_TRY_AWAIT(writer_.send_snapshot(published));
    subscriptions_.awaiting.erase(id);
  }
  for (const std::uint64_t id : closed) {
    subscriptions_.remove(id);
    if (echo_ && echo_->terminal() == id) echo_.reset();
    const ServerEvent gone(event::Closed{id});
    CO_TRY_AWAIT(writer_.send(gone));
  }
  const auto writes = std::exchange(subscriptions_.clipboard, {});
  for (const auto &[terminal, write] : writes)
    CO_TRY_AWAIT(send_clipboard(terminal, write));
  if (!closed.empty()) report_subscriptions();
  co_return co_await send_workspace_after_frames();
}

asio::awaitable<core::Status> WriterLoop::send_first_frames() {
  for (const std::uint64_t id : subscriptions_.take_new()) {
    auto *replica = subscriptions_.replica(id);
    if (!replica) continue;
    const auto published = replica->get_and_update();
    // Without a snapshot yet, its first publication is flushed at once.
    if (!has_snapshot(published)) {
      subscriptions_.awaiting.insert(id);
      continue;
    }
    CO_TRY_AWAIT(writer_.send_snapshot(published));
  }
  co_return core::ok();
}

asio::awaitable<core::Status> WriterLoop::send_workspace_after_frames() {
  if (!workspace_after_frames_ || !subscriptions_.awaiting.empty()) co_return core::ok();
  const bool always = *std::exchange(workspace_after_frames_, std::nullopt);
  for (const auto &e : host_state_.workspace_if_newer(always))
    CO_TRY_AWAIT(send_out(e));
  co_return core::ok();
}

asio::awaitable<core::Status> WriterLoop::send_clipboard(std::uint64_t terminal,
                                                         const ClipboardRef &write) {
  if (!setup_.hello.clipboard) co_return core::ok();
  // Only the window that typed there last (or any, when nobody did) gets the terminal's writes.
  if (!host_.clipboard_belongs_to(terminal, setup_.client_id)) co_return core::ok();
  const ServerEvent written(event::Clipboard{terminal, write->location, write->text});
  co_return co_await writer_.send(written);
}

// --- deferred history rests

bool WriterLoop::rests_enabled() const {
  return writer_.has_rests() && owner_.command_queue_.second.size() == 0 && !pending();
}

asio::awaitable<core::Result<bool>> WriterLoop::poll_rests() {
  if (Clock::now() < rests_after_) co_return false;
  CO_TRY_AWAIT(writer_.send_next_rest());
  co_return true;
}

} // namespace terminal_host::shared_server
