#pragma once
// The write-behind queue under every event writer. Sending appends an encoded frame and gives the
// stream what it takes at that moment, never waiting for the peer; `drain` waits until the stream
// has taken everything, and fails with the queue's message when the stream took nothing for the
// stall limit. The limit counts from the queue's last progress (a frame queued into an empty
// queue, bytes taken, a flush done, bytes the stream passed on to the peer), so a drain given up
// and started again does not extend it, and a peer that reads slowly but steadily is never
// dropped.
//
//   Unsent unsent("slow snapshot consumer");
//   CO_TRY_AWAIT(unsent.write(stream, chunk));  // queued, written as far as it goes
//   if (unsent.pending()) CO_TRY_AWAIT(unsent.drain(stream));
//
// The queue has no bound of its own: the connection writer stops producing while it is pending
// and stops taking commands while it is heavy.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/error/result.h"

namespace terminal_host::shared_server {

// The stall limit of every event writer: a client that takes nothing for this long is dropped.
inline constexpr std::chrono::seconds kSlowConsumer{5};
// Unwritten bytes from which the connection writer stops taking commands.
inline constexpr std::uint64_t kHeavyOutput = 4u << 20;

// An encoded frame: immutable bytes and what keeps them alive. Copies share the bytes, so a frame
// encoded once is queued on many connections without a copy.
struct Chunk {
  std::shared_ptr<const void> owner;
  std::span<const std::uint8_t> bytes;
};

// The stream side of the queue.
class Takes {
public:
  virtual ~Takes() = default;
  // Gives the stream as much of `bytes` as it takes now, without waiting for the peer: the
  // number of bytes taken, 0 when it has no room.
  virtual boost::asio::awaitable<core::Result<std::size_t>>
  take(std::span<const std::uint8_t> bytes) = 0;
  // The same for the bytes of a queued frame, which stay alive and unchanged while its owner is
  // held: a stream that keeps sent bytes until they are acknowledged may hold the owner rather
  // than copy them. By default the bytes are taken as any others.
  virtual boost::asio::awaitable<core::Result<std::size_t>> take_shared(const Chunk &frame) {
    return take(frame.bytes);
  }
  // Calls `wake` once take() can make progress or the stream has failed; never waits itself.
  // (A wait raced against others with Asio's `||` on every turn piles up cancellation handlers.)
  virtual void when_ready(std::function<void()> wake) = 0;
  // Pushes out what the stream buffers (nothing to do for a QUIC stream).
  virtual boost::asio::awaitable<core::Status> flush() { co_return core::ok(); }
  // When the stream last passed bytes it had taken on to the peer, for a stream that holds what
  // it takes for a while (a WebSocket message being written, QUIC bytes until the peer
  // acknowledges them), as far as it has seen by now: progress for the queue too. None when only
  // taking counts.
  virtual std::optional<std::chrono::steady_clock::time_point> passed_on() { return std::nullopt; }
};

class Unsent {
public:
  using Clock = std::chrono::steady_clock;

  explicit Unsent(std::string_view message, Clock::duration stall = kSlowConsumer);

  // Queues the frame and writes what the stream takes now; only the stream's error fails it.
  boost::asio::awaitable<core::Status> write(Takes &stream, Chunk frame);
  // One attempt to empty the queue without waiting for the peer.
  boost::asio::awaitable<core::Status> poll_write(Takes &stream);
  // Waits until the queue is idle: the stream's error, or the queue's message once the stream
  // has taken nothing for the stall limit.
  boost::asio::awaitable<core::Status> drain(Takes &stream);
  // The queue's message once it has been pending for the stall limit without progress.
  core::Status check_stall() const;
  // When check_stall() fails unless progress comes first.
  Clock::time_point stall_deadline() const { return last_progress_ + stall_; }
  Clock::duration stall() const { return stall_; }
  // Bytes queued, or 1 while only a flush is owed: what progress changes.
  std::uint64_t outstanding() const;

  std::uint64_t queued_bytes() const { return queued_bytes_; }
  bool flush_pending() const { return flush_pending_; }
  bool pending() const { return queued_bytes_ > 0 || flush_pending_; }
  bool heavy() const { return queued_bytes_ >= kHeavyOutput; }

private:
  // Counts `n` bytes of the front frame as taken.
  void taken(std::size_t n);

  std::deque<Chunk> frames_;
  Clock::time_point last_progress_;
  std::string_view message_;
  Clock::duration stall_;
  std::uint64_t queued_bytes_ = 0;
  bool flush_pending_ = false;
};

} // namespace terminal_host::shared_server
