/*
 * Queues chunks for a stream that may take only part of them at a time, and tracks how long it has
 * gone without progress. Writing appends a chunk and offers the queue in order until it is empty
 * or the stream has no room; an emptied queue is then flushed. Draining repeats this until nothing
 * is pending or the stall limit passes. All of it shares one progress time, which the stall
 * deadline is measured against.
 */
#include "apps/server/terminal_host/shared_server/unsent.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "core/async/notify.h"

namespace terminal_host::shared_server {

namespace asio = boost::asio;

Unsent::Unsent(std::string_view message, Clock::duration stall)
    : last_progress_(Clock::now()), message_(message), stall_(stall) {}

// Bytes taken but not yet flushed still count as unfinished work: an empty queue with a flush owed
// gives 1, while 300 queued bytes give 300 either way.
std::uint64_t Unsent::outstanding() const {
  return std::max<std::uint64_t>(queued_bytes_, flush_pending_ ? 1 : 0);
}

core::Status Unsent::check_stall() const {
  if (pending() && Clock::now() >= stall_deadline()) return core::Error(std::string(message_));
  return core::ok();
}

// n must not exceed the front chunk, or the byte count would wrap below zero. Taking 400 of a
// 1000-byte chunk lowers the count by 400 and leaves the last 600 bytes at the front for the next
// offer.
void Unsent::taken(std::size_t n) {
  queued_bytes_ -= n;
  flush_pending_ = true;
  last_progress_ = Clock::now();
  Chunk &front = frames_.front();
  if (n == front.bytes.size())
    frames_.pop_front();
  else
    front.bytes = front.bytes.subspan(n);
}

asio::awaitable<core::Status> Unsent::write(Takes &stream, Chunk frame) {
  // An empty chunk is never queued: a take of 0 bytes from it would read as a stream without room
  // and hold up everything behind it.
  if (frame.bytes.empty()) co_return core::ok();
  // The stall clock starts with the first unwritten frame, never earlier.
  if (!pending()) last_progress_ = Clock::now();
  queued_bytes_ += frame.bytes.size();
  frames_.push_back(std::move(frame));
  co_return co_await poll_write(stream);
}

asio::awaitable<core::Status> Unsent::poll_write(Takes &stream) {
  // Bytes the stream has passed on count as progress too, but the clock only moves forward, and
  // only while something is pending.
  if (const auto passed = stream.passed_on(); passed && pending() && *passed > last_progress_) {
    last_progress_ = *passed;
  }
  while (!frames_.empty()) {
    const auto n = co_await stream.take_shared(frames_.front());
    if (!n) co_return std::move(n).error();
    if (*n == 0) co_return core::ok(); // no room: the rest stays queued
    taken(*n);
  }
  // Reached only with the queue empty, so one flush covers all the chunks taken. If it fails, the
  // flag stays set and the flush is still owed.
  if (flush_pending_) {
    CO_TRY_AWAIT(stream.flush());
    flush_pending_ = false;
    last_progress_ = Clock::now();
  }
  co_return core::ok();
}

asio::awaitable<core::Status> Unsent::drain(Takes &stream) {
  // Woken by the stream's room or by the stall deadline, whichever comes first; nothing is raced
  // or cancelled.
  auto wake = std::make_shared<core::async::Notify>();
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  while (true) {
    auto written = co_await poll_write(stream);
    if (!written.ok()) co_return written;
    if (!pending()) co_return core::ok();
    // Checked after another write attempt, so progress made just before the deadline counts and a
    // late wake alone does not end the drain.
    if (auto stalled = check_stall(); !stalled.ok()) co_return stalled;
    // The callback shares ownership of the wake, so it may still run after the drain has returned.
    stream.when_ready([wake] { wake->notify_one(); });
    // Set anew each round because progress moves the deadline. Resetting the timer cancels the
    // earlier wait, whose handler then gets an error and wakes nobody.
    deadline.expires_at(stall_deadline());
    deadline.async_wait([wake](boost::system::error_code ec) {
      if (!ec) wake->notify_one();
    });
    co_await wake->notified();
  }
}

} // namespace terminal_host::shared_server
